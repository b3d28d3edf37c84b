// A loadable module for the module tests: one exported function and its
// own instance handle.
#include <winbase.h>

extern "C" __attribute__((visibility("default"))) int NvTestModuleAnswer() { return 42; }

extern "C" __attribute__((visibility("default"))) HMODULE NvTestModuleSelf()
{
    return NvGetModuleFromAddress(reinterpret_cast<const void *>(&NvTestModuleAnswer));
}
