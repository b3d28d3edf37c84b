// Start-up object linked into every module that holds an application
// object (see nv_mfc_module in NvMfc.cmake). It is linked after the
// module's own code, so its constructor runs once every static constructor
// of the module has run: it starts the application object
// (InitInstance). The matching stop (ExitInstance) is registered with the
// C++ runtime for this module only after that, so it runs before every
// static destructor of the module, at dlclose and at process exit alike.
// Everything here is hidden: the module exports nothing new.
#include "afx.h"

extern "C" int __cxa_atexit(void (*func)(void *), void *arg, void *dso);
extern "C" void *__dso_handle;

// Named by the linker (--undefined) so that the archive member is taken.
extern "C" __attribute__((visibility("hidden"), used)) const char nv_mfc_module_start = 0;

namespace {

void StopModule(void *)
{
    NvMfcModuleDetach((const void *)&StopModule);
}

__attribute__((constructor)) void StartModule()
{
    NvMfcModuleAttach((const void *)&StartModule);
    __cxa_atexit(&StopModule, nullptr, &__dso_handle);
}

} // namespace
