// The module's application object and its hand-over to the filter kit.

#include "DSApp.h"

#include <streams.h>

CDSApp::CDSApp() : CWinApp(nullptr) {}

BOOL CDSApp::InitInstance()
{
    DllEntryPoint(m_hInstance, DLL_PROCESS_ATTACH, nullptr);
    return TRUE;
}

int CDSApp::ExitInstance()
{
    DllEntryPoint(m_hInstance, DLL_PROCESS_DETACH, nullptr);
    return 1;
}

CDSApp theApp;
