/* The version stamp of a COM module: the project's version and the commit
 * it was built from, kept in the module's file as plain text so that a tool
 * can tell which build a registered module comes from without loading it
 * (nvhost::ModuleVersion reads it). Compiled into every module by
 * nv_add_com_module; nothing refers to it. */
#include <NvVersion.h>

__attribute__((used)) static const char kNvModuleVersion[] =
    "norvane module version: " NV_PROJECT_VERSION " (commit " NV_BUILD_COMMIT ")";
