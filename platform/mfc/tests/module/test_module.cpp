// The test module's own code: one static object, constructed before the
// application object (which comes from a static library linked later).
#include "recorder.h"

namespace {
struct FirstObject {
    FirstObject() { MfcTestEvent("first-ctor"); }
    ~FirstObject() { MfcTestEvent("first-dtor"); }
} g_first;
} // namespace
