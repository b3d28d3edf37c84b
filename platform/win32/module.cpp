// Modules: instance handles, file names, loading and symbol lookup, plus
// the version query and the no-op thread-library switch.
//
// An instance handle is the address where the module's image starts, the
// dladdr() dli_fbase of any address inside it, as the base address is on
// Windows. LoadLibraryA keeps the host's library handle per instance handle
// (under a lock) so that FreeLibrary can give it back; GetProcAddress finds
// only symbols that the module itself defines, not its dependencies'.
#include "win32_internal.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

struct ModuleInfo {
    std::string path; // empty for the main program
    bool found = false;
};

// The image start of a loaded object: its load bias plus its lowest
// loadable segment, rounded down to a page, as the loader maps it.
uintptr_t ImageStart(const dl_phdr_info *info)
{
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    if (lowest == UINTPTR_MAX) return info->dlpi_addr;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return (info->dlpi_addr + lowest) & ~(page - 1);
}

struct FindContext {
    uintptr_t handle;
    ModuleInfo *out;
    bool first = true;
};

ModuleInfo FindModule(HMODULE hModule)
{
    ModuleInfo info;
    FindContext ctx{reinterpret_cast<uintptr_t>(hModule), &info};
    dl_iterate_phdr(
        [](dl_phdr_info *pi, size_t, void *data) -> int {
            auto *c = static_cast<FindContext *>(data);
            bool isMain = c->first;
            c->first = false;
            if (ImageStart(pi) != c->handle) return 0;
            c->out->found = true;
            if (!isMain && pi->dlpi_name && *pi->dlpi_name) c->out->path = pi->dlpi_name;
            return 1;
        },
        &ctx);
    return info;
}

std::string MainProgramPath()
{
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

HMODULE MainProgramHandle()
{
    HMODULE h = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info *pi, size_t, void *data) -> int {
            *static_cast<HMODULE *>(data) = reinterpret_cast<HMODULE>(ImageStart(pi));
            return 1; // the first object is the main program
        },
        &h);
    return h;
}

// The instance handle of the object behind a host library handle.
HMODULE HandleFromLibrary(void *lib)
{
    link_map *lm = nullptr;
    if (!lib || dlinfo(lib, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    Dl_info di{};
    if (lm->l_ld && dladdr(lm->l_ld, &di) && di.dli_fbase) return static_cast<HMODULE>(di.dli_fbase);
    return nullptr;
}

struct Loaded {
    void *lib;
    unsigned count;
};
struct CLoadTable {
    std::mutex lock;
    std::map<HMODULE, Loaded> loaded;
};
CLoadTable &Loads()
{
    static CLoadTable *table = new CLoadTable; // never destroyed: used at exit
    return *table;
}

void TraceDl(const char *what, const char *name)
{
    if (!nvwin32::TraceEnabled()) return;
    const char *err = dlerror();
    std::fprintf(stderr, "%s(%s): %s\n", what, name ? name : "(null)", err ? err : "failed");
}

} // namespace

namespace {

DWORD ModuleFileName(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (!hModule || hModule == MainProgramHandle()) {
        path = MainProgramPath();
    } else {
        ModuleInfo info = FindModule(hModule);
        if (!info.found) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = info.path;
        if (!path.empty() && path[0] != '/') {
            char full[PATH_MAX];
            if (realpath(path.c_str(), full)) path = full;
        }
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= nSize) {
        // Cut and terminated, as Windows does; the result is the buffer size.
        std::memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

} // namespace

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (!lpFilename && nSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        return ModuleFileName(hModule, lpFilename, nSize);
    } catch (...) {
        // Out of memory while finding the module: a C caller gets an error code.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    if (!lpModuleName) return MainProgramHandle();
    void *lib = dlopen(lpModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE h = HandleFromLibrary(lib);
    dlclose(lib); // drops the reference RTLD_NOLOAD took
    if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
    return h;
}

HMODULE NvGetModuleFromAddress(const void *address)
{
    Dl_info di{};
    if (!address || !dladdr(address, &di) || !di.dli_fbase) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(di.dli_fbase);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *lib = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        TraceDl("LoadLibraryA", lpLibFileName);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE h = HandleFromLibrary(lib);
    if (!h) {
        dlclose(lib);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(Loads().lock);
    auto it = Loads().loaded.find(h);
    if (it == Loads().loaded.end()) {
        Loads().loaded.emplace(h, Loaded{lib, 1});
    } else {
        // The host counts every dlopen; keep one library handle, one count.
        dlclose(lib);
        ++it->second.count;
    }
    return h;
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    void *lib = nullptr;
    {
        std::lock_guard<std::mutex> lock(Loads().lock);
        auto it = Loads().loaded.find(hLibModule);
        if (it == Loads().loaded.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.count == 0) {
            lib = it->second.lib;
            Loads().loaded.erase(it);
        }
    }
    if (lib) dlclose(lib);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    // Ordinals (values below 0x10000 in place of a name) do not exist here.
    if (!lpProcName || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    HMODULE target = hModule ? hModule : MainProgramHandle();
    void *lib = nullptr;
    if (target == MainProgramHandle()) {
        lib = dlopen(nullptr, RTLD_LAZY);
    } else {
        ModuleInfo info = FindModule(target);
        if (!info.found || info.path.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        lib = dlopen(info.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    if (!lib) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *sym = dlsym(lib, lpProcName);
    dlclose(lib);
    Dl_info di{};
    if (!sym || !dladdr(sym, &di) || di.dli_fbase != static_cast<void *>(target)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (!lpVersionInformation || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    lpVersionInformation->dwMajorVersion = 10;
    lpVersionInformation->dwMinorVersion = 0;
    lpVersionInformation->dwBuildNumber = 0;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    lpVersionInformation->szCSDVersion[0] = '\0';
    return TRUE;
}
