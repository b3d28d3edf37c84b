// A library that the test module gets only through its application's
// library: its static object must still be built before InitInstance.
#include "recorder.h"

namespace {
struct DepObject {
    DepObject() { MfcTestEvent("dep-ctor"); }
    ~DepObject() { MfcTestEvent("dep-dtor"); }
} g_dep;
} // namespace

int MfcTestDepLinked() { return 1; }
