// The test module's application object, followed by a static object that
// is constructed after it: InitInstance must run after both.
#include "recorder.h"

#include <afxwin.h>
#include <dlfcn.h>

// Leaves a trace of start-up and shutdown in the recorder: constructors and destructors append
// event names, and InitInstance also stores the handles and pointers that the test compares.
// Without a recorder in the environment, nothing is written.
int MfcTestDepLinked();

namespace {

void *OwnBase()
{
    // The function's own address lies inside this module, so dladdr reports this module's base; a
    // failed lookup gives null.
    Dl_info info;
    return dladdr((void *)&OwnBase, &info) != 0 ? info.dli_fbase : nullptr;
}

class CTestApp : public CWinApp {
public:
    CTestApp() { MfcTestEvent("app-ctor"); }
    ~CTestApp() override { MfcTestEvent("app-dtor"); }

    BOOL InitInstance() override
    {
        // Must come before the Afx calls below, which read the module state current at that
        // moment.
        AFX_MANAGE_STATE(AfxGetStaticModuleState());
        MfcTestEvent("init");
        (void)MfcTestDepLinked();
        if (MfcTestRecorder *r = MfcTestGetRecorder()) {
            ++r->initCalls;
            r->hInstanceAtInit = m_hInstance;
            r->moduleBase = OwnBase();
            r->appAtInit = this;
            r->afxAppAtInit = AfxGetApp();
            r->afxInstanceAtInit = AfxGetInstanceHandle();
            snprintf(r->appName, sizeof r->appName, "%s", m_pszAppName ? m_pszAppName : "(null)");
        }
        return TRUE;
    }

    int ExitInstance() override
    {
        MfcTestEvent("exit");
        if (MfcTestRecorder *r = MfcTestGetRecorder())
            ++r->exitCalls;
        return 1;
    }
};

CTestApp theApp;

struct TailObject {
    TailObject() { MfcTestEvent("tail-ctor"); }
    ~TailObject() { MfcTestEvent("tail-dtor"); }
} g_tail;

} // namespace
