// CWinApp and the per-module start-up: each application object is recorded
// under the module that holds it; the start-up object linked into that
// module calls NvMfcModuleAttach after the module's static constructors and
// NvMfcModuleDetach before its static destructors.
#include "afx.h"

#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <vector>

namespace {

// One record per module, keyed by load address. Either side may create it: the CWinApp constructor
// with no start-up yet, or NvMfcModuleAttach with no application yet. pApp is a borrowed pointer
// that the destructor of CWinApp clears.
struct ModuleEntry {
    HINSTANCE hModule;
    CWinApp *pApp;
    bool bStarted;     // the module's start-up has run
    bool bInitialised; // InitInstance was called and ExitInstance is due
};

// A function-local static is built on first use, which matters because CWinApp constructors can
// run before this file's own globals are set up. The mutex is not recursive: Find and
// RefreshModuleState expect the caller to hold it, while AppForCaller takes it itself.
std::mutex &Lock()
{
    static std::mutex m;
    return m;
}

// Adding or erasing an entry can move the others, so a ModuleEntry pointer must not be kept once
// the lock is released.
std::vector<ModuleEntry> &Modules()
{
    static std::vector<ModuleEntry> v;
    return v;
}

AFX_MODULE_STATE g_moduleState = {nullptr, nullptr, nullptr, nullptr};
HINSTANCE g_hResource = nullptr;

// dladdr maps any address inside a loaded module, code or static data, to that module's base.
// Stack and heap addresses belong to no module and give null.
HINSTANCE ModuleOf(const void *p)
{
    Dl_info info;
    if (p == nullptr || dladdr(p, &info) == 0)
        return nullptr;
    return (HINSTANCE)info.dli_fbase;
}

// For "/opt/app/libdemo.so.1" this yields "libdemo". Without a slash ReverseFind returns -1, so
// Mid starts at 0 and keeps the whole name; a name that begins with a dot is not cut.
CString ModuleTitle(const void *p)
{
    Dl_info info;
    if (p == nullptr || dladdr(p, &info) == 0 || info.dli_fname == nullptr)
        return CString();
    CString name(info.dli_fname);
    name = name.Mid(name.ReverseFind('/') + 1);
    int dot = name.Find('.');
    return dot > 0 ? name.Left(dot) : name;
}

ModuleEntry *Find(HINSTANCE h)
{
    for (ModuleEntry &e : Modules())
        if (e.hModule == h)
            return &e;
    return nullptr;
}

// Rebuilds the state from nothing, so it must run after each change to an entry's application, its
// bInitialised flag or g_hResource. With no initialised application all fields stay null.
void RefreshModuleState()
{
    // The shared state names the first application object that started.
    g_moduleState = {nullptr, nullptr, nullptr, nullptr};
    for (ModuleEntry &e : Modules()) {
        if (e.pApp != nullptr && e.bInitialised) {
            g_moduleState.m_pCurrentWinApp = e.pApp;
            g_moduleState.m_hCurrentInstanceHandle = e.pApp->m_hInstance;
            g_moduleState.m_hCurrentResourceHandle = g_hResource ? g_hResource : e.pApp->m_hInstance;
            g_moduleState.m_lpszCurrentAppName = e.pApp->m_pszAppName;
            return;
        }
    }
}

// Prefers the application of the calling module, even one not yet initialised, then the first
// initialised one, then any recorded one. A module without its own application thus shares
// another's.
CWinApp *AppForCaller(const void *caller)
{
    HINSTANCE h = ModuleOf(caller);
    std::lock_guard<std::mutex> g(Lock());
    if (ModuleEntry *e = Find(h); e != nullptr && e->pApp != nullptr)
        return e->pApp;
    for (ModuleEntry &e : Modules())
        if (e.pApp != nullptr && e.bInitialised)
            return e.pApp;
    for (ModuleEntry &e : Modules())
        if (e.pApp != nullptr)
            return e.pApp;
    return nullptr;
}

} // namespace

struct CNvMfcModuleAccess {
    // Runs under the lock before InitInstance. The name pointers refer to the buffers of the
    // CString members, so changing those strings later requires setting the pointers again. A name
    // given to the constructor is kept.
    static void SetNames(CWinApp *app, const void *where)
    {
        CString title = ModuleTitle(where);
        app->m_strExeName = title;
        app->m_pszExeName = app->m_strExeName;
        if (app->m_pszAppName == nullptr) {
            app->m_strAppName = title;
            app->m_pszAppName = app->m_strAppName;
        }
    }
};

// ---- class bodies ----

CCmdTarget::~CCmdTarget() = default;
CWinThread::~CWinThread() = default;
// The base class reports failure by default, whereas CWinApp overrides this to report success.
BOOL CWinThread::InitInstance() { return FALSE; }
int CWinThread::ExitInstance() { return 0; }

CWinApp::CWinApp(LPCTSTR lpszAppName)
    : m_hInstance(nullptr), m_pszAppName(nullptr), m_pszExeName(nullptr), m_pszRegistryKey(nullptr),
      m_pszProfileName(nullptr), m_lpCmdLine(const_cast<LPTSTR>("")), m_nCmdShow(1), m_strAppName(lpszAppName)
{
    // With no name given the pointer stays null, which tells SetNames to use the module's title
    // instead.
    if (lpszAppName != nullptr)
        m_pszAppName = m_strAppName;

    // The object's own address identifies its module, which works for a global object because its
    // storage lies in the module's image.
    HINSTANCE h = ModuleOf(this);
    std::lock_guard<std::mutex> g(Lock());
    ModuleEntry *e = Find(h);
    if (e == nullptr) {
        Modules().push_back({h, this, false, false});
        return;
    }
    if (e->pApp != nullptr) {
        // Objects outside any module (stack, heap) share one entry quietly.
        if (h != nullptr)
            fprintf(stderr, "CWinApp: a second application object in one module is ignored\n");
        return;
    }
    // The entry exists without an application when start-up ran first or an earlier object was
    // destroyed.
    e->pApp = this;
    if (e->bStarted && h != nullptr)
        fprintf(stderr, "CWinApp: application object made after its module started; "
                        "InitInstance is not called (link the start-up last)\n");
}

CWinApp::~CWinApp()
{
    // Only the links are cleared; the entry and its bStarted flag remain, and ExitInstance is not
    // called from here. An ignored second object matches no entry.
    std::lock_guard<std::mutex> g(Lock());
    for (ModuleEntry &e : Modules()) {
        if (e.pApp == this) {
            e.pApp = nullptr;
            e.bInitialised = false;
        }
    }
    RefreshModuleState();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

// ---- start-up hooks ----

BOOL NvMfcModuleAttach(const void *pAddressInModule)
{
    HINSTANCE h = ModuleOf(pAddressInModule);
    if (h == nullptr)
        return FALSE;
    CWinApp *app = nullptr;
    {
        std::lock_guard<std::mutex> g(Lock());
        ModuleEntry *e = Find(h);
        if (e == nullptr) {
            // Recording the start even without an application lets a constructor that runs later
            // detect that it came too late.
            Modules().push_back({h, nullptr, true, false});
            return TRUE;
        }
        if (e->bStarted)
            return TRUE; // started once already
        // Set under the lock before InitInstance runs, so a repeated or nested attach returns at
        // once and the application is not initialised twice.
        e->bStarted = true;
        app = e->pApp;
        if (app == nullptr)
            return TRUE;
        app->m_hInstance = h;
        CNvMfcModuleAccess::SetNames(app, pAddressInModule);
        // ExitInstance is due at unload whatever InitInstance reports: a
        // module cannot refuse to load here, so its clean-up still runs.
        e->bInitialised = true;
        RefreshModuleState();
    }
    // The lock is not held while the application runs its own code.
    BOOL ok = FALSE;
    // No exception may leave this hook; ok stays FALSE if one is caught. Only app is used from
    // here on, since e may have moved.
    try {
        ok = app->InitInstance();
    } catch (CException *ex) {
        char text[256];
        if (!ex->GetErrorMessage(text, sizeof text))
            snprintf(text, sizeof text, "framework exception");
        fprintf(stderr, "CWinApp::InitInstance failed: %s\n", text);
        ex->Delete();
    } catch (...) {
        fprintf(stderr, "CWinApp::InitInstance failed with an exception\n");
    }
    return ok;
}

void NvMfcModuleDetach(const void *pAddressInModule)
{
    HINSTANCE h = ModuleOf(pAddressInModule);
    CWinApp *app = nullptr;
    {
        std::lock_guard<std::mutex> g(Lock());
        ModuleEntry *e = Find(h);
        if (e == nullptr)
            return;
        if (e->bInitialised)
            app = e->pApp;
        // Cleared before ExitInstance is called, so a second detach cannot call it again. The
        // entry itself stays until afterwards, so AfxGetApp still finds the application during its
        // clean-up.
        e->bInitialised = false;
    }
    if (app != nullptr) {
        try {
            app->ExitInstance();
        } catch (CException *ex) {
            ex->Delete();
            fprintf(stderr, "CWinApp::ExitInstance failed with an exception\n");
        } catch (...) {
            fprintf(stderr, "CWinApp::ExitInstance failed with an exception\n");
        }
    }
    std::lock_guard<std::mutex> g(Lock());
    // The entry is searched for again by handle because the vector may have changed while the lock
    // was released. A later load at the same address starts with a fresh entry.
    std::vector<ModuleEntry> &v = Modules();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].hModule == h) {
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    RefreshModuleState();
}

// ---- framework globals ----

AFX_MODULE_STATE *AfxGetStaticModuleState()
{
    // All three accessors return this one process-wide object, not a state per module.
    std::lock_guard<std::mutex> g(Lock());
    return &g_moduleState;
}

AFX_MODULE_STATE *AfxGetModuleState() { return AfxGetStaticModuleState(); }
AFX_MODULE_STATE *AfxGetAppModuleState() { return AfxGetStaticModuleState(); }

// The return address tells which module is asking. Inlining would yield an address further up the
// stack, so each of these functions stays out of line and reads it directly.
__attribute__((noinline)) CWinApp *AfxGetApp() { return AppForCaller(__builtin_return_address(0)); }

__attribute__((noinline)) HINSTANCE AfxGetInstanceHandle()
{
    const void *caller = __builtin_return_address(0);
    CWinApp *app = AppForCaller(caller);
    // m_hInstance is null until the application's module is attached; until then the caller's own
    // module is the answer.
    if (app != nullptr && app->m_hInstance != nullptr)
        return app->m_hInstance;
    return ModuleOf(caller);
}

__attribute__((noinline)) HINSTANCE AfxGetResourceHandle()
{
    {
        // A handle set by AfxSetResourceHandle wins for every module. The inner scope must end
        // before AppForCaller, which locks the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> g(Lock());
        if (g_hResource != nullptr)
            return g_hResource;
    }
    const void *caller = __builtin_return_address(0);
    CWinApp *app = AppForCaller(caller);
    if (app != nullptr && app->m_hInstance != nullptr)
        return app->m_hInstance;
    return ModuleOf(caller);
}

void AfxSetResourceHandle(HINSTANCE hInstResource)
{
    std::lock_guard<std::mutex> g(Lock());
    // Null removes the override, and the refresh then puts the application's own instance back
    // into the shared state.
    g_hResource = hInstResource;
    RefreshModuleState();
}

__attribute__((noinline)) LPCTSTR AfxGetAppName()
{
    // Null when no application is recorded, or when it was built without a name and is not
    // attached yet.
    CWinApp *app = AppForCaller(__builtin_return_address(0));
    return app != nullptr ? app->m_pszAppName : nullptr;
}
