// The COM runtime: per-thread initialisation, class objects and instances
// of in-process servers (built-in table first, then the registry), the
// process-wide table of loaded server modules, OleRun and CoCreateGuid.
//
// Server modules are loaded once per process (keyed by their real path) and
// stay loaded until CoFreeUnusedLibraries finds that DllCanUnloadNow answers
// S_OK. The module table has its own mutex; it is not held while a module
// is loaded or its DllGetClassObject runs (a pin count keeps the module in
// place meanwhile), only while DllCanUnloadNow is asked.
#include <objbase.h>
#include <winbase.h>
#include <winreg.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- per-thread initialisation ----

thread_local unsigned t_initCount = 0;
thread_local DWORD t_initModel = 0;

bool ComInitialized() { return t_initCount > 0; }

// ---- loaded modules ----

struct CServerModule {
    std::string m_path; // real path
    dev_t m_dev = 0;    // the file loaded, as the loader tells files apart
    ino_t m_ino = 0;
    void *m_handle = nullptr;
    LPFNGETCLASSOBJECT m_pfnGetClassObject = nullptr;
    LPFNCANUNLOADNOW m_pfnCanUnloadNow = nullptr;
    unsigned m_pins = 0; // calls into DllGetClassObject in progress
};

std::mutex g_modulesLock;
std::list<std::unique_ptr<CServerModule>> g_modules;

void Debug(const char *fmt, const char *a, const char *b)
{
    static const bool on = getenv("NV_COM_DEBUG") != nullptr;
    if (on)
        fprintf(stderr, fmt, a, b);
}

// Finds or loads the module and pins it; the caller unpins with Unpin.
HRESULT PinModule(const std::string &file, CServerModule **ppModule)
{
    *ppModule = nullptr;
    // A module already loaded from this very file (the same device and
    // inode, as dlopen itself tells them apart) is found without resolving
    // the path: one stat in place of a readlink for every part of it.
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        for (auto &m : g_modules) {
            if (m->m_dev == st.st_dev && m->m_ino == st.st_ino) {
                ++m->m_pins;
                *ppModule = m.get();
                return S_OK;
            }
        }
    }
    char real[PATH_MAX];
    if (realpath(file.c_str(), real) == nullptr) {
        Debug("nvplatform: in-process server %s not found%s\n", file.c_str(), "");
        return CO_E_DLLNOTFOUND;
    }
    {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        for (auto &m : g_modules) {
            if (m->m_path == real) {
                ++m->m_pins;
                *ppModule = m.get();
                return S_OK;
            }
        }
    }
    // Load without the lock: the module's start-up code may call into COM.
    void *h = dlopen(real, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *err = dlerror();
        Debug("nvplatform: cannot load in-process server %s: %s\n", real, err ? err : "");
        return CO_E_DLLNOTFOUND;
    }
    auto pfnGet = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(h, "DllGetClassObject"));
    auto pfnCan = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"));
    if (pfnGet == nullptr) {
        Debug("nvplatform: %s exports no DllGetClassObject%s\n", real, "");
        dlclose(h);
        return CO_E_ERRORINDLL;
    }
    std::lock_guard<std::mutex> lock(g_modulesLock);
    for (auto &m : g_modules) {
        if (m->m_path == real) { // another thread loaded it meanwhile
            dlclose(h);          // drops only our own reference
            ++m->m_pins;
            *ppModule = m.get();
            return S_OK;
        }
    }
    auto m = std::make_unique<CServerModule>();
    m->m_path = real;
    if (stat(real, &st) == 0) {
        m->m_dev = st.st_dev;
        m->m_ino = st.st_ino;
    }
    m->m_handle = h;
    m->m_pfnGetClassObject = pfnGet;
    m->m_pfnCanUnloadNow = pfnCan;
    m->m_pins = 1;
    *ppModule = m.get();
    g_modules.push_back(std::move(m));
    return S_OK;
}

void Unpin(CServerModule *m)
{
    std::lock_guard<std::mutex> lock(g_modulesLock);
    --m->m_pins;
}

// ---- built-in classes ----

struct CBuiltin {
    CLSID m_clsid;
    LPFNGETCLASSOBJECT m_pfn;
};

std::mutex g_builtinLock;
std::vector<CBuiltin> g_programBuiltins;

// The system components, served by nvdshow.so beside libnvplatform.so.
const CLSID g_systemBuiltins[] = {
    {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, // filter graph
    {0xE436EBB2, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, // filter mapper
    {0xCDA42200, 0xBD88, 0x11D0, {0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}}, // filter mapper 2
    {0x1E651CC0, 0xB199, 0x11D0, {0x82, 0x12, 0x00, 0xC0, 0x4F, 0xC3, 0x2C, 0x45}}, // memory allocator
    {0xE436EBB1, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}}, // system clock
    {0x5B0C2E8A, 0x7D31, 0x4F6B, {0x9A, 0x52, 0x3E, 0x8D, 0x1C, 0x4F, 0x7A, 0x10}}, // filter enumerator
};

// Found once per process: this library stays where it was loaded from.
std::string SystemComponentsPath()
{
    static const std::string path = [] {
        // An object private to this library, so the lookup cannot land on a
        // program's copy or stub of an exported name.
        static const char s_anchor = 0;
        Dl_info info;
        if (dladdr(&s_anchor, &info) == 0 || info.dli_fname == nullptr)
            return std::string();
        std::string self = info.dli_fname;
        char real[PATH_MAX];
        if (realpath(self.c_str(), real) != nullptr)
            self = real;
        size_t slash = self.rfind('/');
        std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
        return dir + "/nvdshow.so";
    }();
    return path;
}

// ---- the registry ----

void FormatClsid(REFCLSID rclsid, char out[39])
{
    snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", rclsid.Data1, rclsid.Data2,
             rclsid.Data3, rclsid.Data4[0], rclsid.Data4[1], rclsid.Data4[2], rclsid.Data4[3], rclsid.Data4[4],
             rclsid.Data4[5], rclsid.Data4[6], rclsid.Data4[7]);
}

HRESULT FindInprocServer(REFCLSID rclsid, std::string &file)
{
    char clsid[39];
    FormatClsid(rclsid, clsid);
    std::string sub = std::string("CLSID\\") + clsid + "\\InprocServer32";
    HKEY hKey = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_QUERY_VALUE, &hKey);
    if (st == ERROR_FILE_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;
    if (st != ERROR_SUCCESS)
        return REGDB_E_READREGDB;
    DWORD type = 0, cb = 0;
    st = RegQueryValueExA(hKey, nullptr, nullptr, &type, nullptr, &cb);
    std::vector<char> buf(cb + 1, '\0');
    if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ))
        st = RegQueryValueExA(hKey, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &cb);
    else if (st == ERROR_SUCCESS)
        st = ERROR_INVALID_DATA;
    RegCloseKey(hKey);
    if (st == ERROR_FILE_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;
    if (st != ERROR_SUCCESS)
        return REGDB_E_READREGDB;
    file = buf.data();
    if (file.empty())
        return CO_E_DLLNOTFOUND;
    return S_OK;
}

// Asks the module for a class object; the module stays pinned (loaded)
// until the caller passes *ppPin to Unpin.
HRESULT GetClassObjectFromModule(const std::string &file, REFCLSID rclsid, REFIID riid, LPVOID *ppv,
                                 CServerModule **ppPin)
{
    CServerModule *m = nullptr;
    HRESULT hr = PinModule(file, &m);
    if (FAILED(hr))
        return hr;
    hr = m->m_pfnGetClassObject(rclsid, riid, ppv);
    *ppPin = m;
    return hr;
}

HRESULT FindClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID *ppv, CServerModule **ppPin);

// CoGetClassObject's work; *ppPin receives the pinned module, if any. No
// exception leaves it: the callers are C functions.
HRESULT GetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID *ppv, CServerModule **ppPin)
{
    try {
        return FindClassObject(rclsid, dwClsContext, riid, ppv, ppPin);
    } catch (const std::bad_alloc &) {
        if (ppv)
            *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

HRESULT FindClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID *ppv, CServerModule **ppPin)
{
    *ppPin = nullptr;
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!ComInitialized())
        return CO_E_NOTINITIALIZED;
    if (dwClsContext == 0)
        return E_INVALIDARG;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG; // no local, remote or handler servers here

    LPFNGETCLASSOBJECT pfn = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_builtinLock);
        for (const auto &b : g_programBuiltins)
            if (IsEqualGUID(b.m_clsid, rclsid))
                pfn = b.m_pfn;
    }
    HRESULT hr;
    if (pfn) {
        hr = pfn(rclsid, riid, ppv);
    } else {
        bool system = false;
        for (const CLSID &c : g_systemBuiltins)
            system = system || IsEqualGUID(c, rclsid);
        if (system) {
            std::string file = SystemComponentsPath();
            struct stat st;
            if (file.empty() || stat(file.c_str(), &st) != 0)
                return REGDB_E_CLASSNOTREG;
            hr = GetClassObjectFromModule(file, rclsid, riid, ppv, ppPin);
        } else {
            std::string file;
            hr = FindInprocServer(rclsid, file);
            if (SUCCEEDED(hr))
                hr = GetClassObjectFromModule(file, rclsid, riid, ppv, ppPin);
        }
    }
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

} // namespace

extern "C" {

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit)
{
    const DWORD known = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
    if (dwCoInit & ~known)
        return E_INVALIDARG;
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_initCount > 0) {
        if (model != t_initModel)
            return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_initModel = model;
    t_initCount = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize(void)
{
    if (t_initCount > 0)
        --t_initCount;
}

HRESULT OleInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void OleUninitialize(void) { CoUninitialize(); }

HRESULT NvCoRegisterBuiltinClass(REFCLSID rclsid, LPFNGETCLASSOBJECT pfnGetClassObject)
{
    std::lock_guard<std::mutex> lock(g_builtinLock);
    for (auto it = g_programBuiltins.begin(); it != g_programBuiltins.end(); ++it) {
        if (IsEqualGUID(it->m_clsid, rclsid)) {
            if (pfnGetClassObject)
                it->m_pfn = pfnGetClassObject;
            else
                g_programBuiltins.erase(it);
            return S_OK;
        }
    }
    if (pfnGetClassObject == nullptr)
        return S_FALSE;
    try {
        g_programBuiltins.push_back({rclsid, pfnGetClassObject});
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID *ppv)
{
    CServerModule *pin = nullptr;
    HRESULT hr = GetClassObject(rclsid, dwClsContext, riid, ppv, &pin);
    if (pin)
        Unpin(pin);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The module stays pinned until the new object exists (and counts
    // itself in the module), so a concurrent CoFreeUnusedLibraries cannot
    // unload it between the factory and the object.
    CServerModule *pin = nullptr;
    IClassFactory *pFactory = nullptr;
    HRESULT hr = GetClassObject(rclsid, dwClsContext, IID_IClassFactory, reinterpret_cast<void **>(&pFactory), &pin);
    if (SUCCEEDED(hr) && pFactory == nullptr)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
        pFactory->Release();
        if (FAILED(hr))
            *ppv = nullptr;
        else if (*ppv == nullptr)
            hr = E_UNEXPECTED;
    }
    if (pin)
        Unpin(pin);
    return hr;
}

// How long an unused module stays mapped after its last object went away.
constexpr DWORD kUnloadGraceMs = 2;

void CoFreeUnusedLibraries(void)
{
    std::vector<void *> unload;
    {
        std::lock_guard<std::mutex> lock(g_modulesLock);
        for (auto it = g_modules.begin(); it != g_modules.end();) {
            CServerModule &m = **it;
            if (m.m_pins == 0 && m.m_pfnCanUnloadNow && m.m_pfnCanUnloadNow() == S_OK) {
                unload.push_back(m.m_handle);
                it = g_modules.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (unload.empty())
        return;
    // A thread whose Release has just let the module's count reach zero may
    // still be running the last instructions of that Release inside the
    // module: give it a moment to leave before the code is unmapped.
    Sleep(kUnloadGraceMs);
    // Outside the lock: a module's clean-up code may call into COM. A thread
    // that loads the module again meanwhile holds a reference of its own.
    for (void *h : unload)
        dlclose(h);
}

void CoFreeUnusedLibrariesEx(DWORD, DWORD) { CoFreeUnusedLibraries(); }

HRESULT CoCreateGuid(GUID *pguid)
{
    if (pguid == nullptr)
        return E_INVALIDARG;
    BYTE b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
        }
        got += static_cast<size_t>(n);
    }
    b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80); // variant 1
    memcpy(&pguid->Data1, b, 4);
    memcpy(&pguid->Data2, b + 4, 2);
    memcpy(&pguid->Data3, b + 6, 2);
    pguid->Data3 = static_cast<uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000); // version 4 (random)
    memcpy(pguid->Data4, b + 8, 8);
    return S_OK;
}

HRESULT OleRun(LPUNKNOWN pUnknown)
{
    if (pUnknown == nullptr)
        return E_INVALIDARG;
    IRunnableObject *pRunnable = nullptr;
    HRESULT hr = pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void **>(&pRunnable));
    if (FAILED(hr) || pRunnable == nullptr)
        return S_OK; // an object that cannot be run is running already
    hr = pRunnable->Run(nullptr);
    pRunnable->Release();
    return hr;
}

} // extern "C"
