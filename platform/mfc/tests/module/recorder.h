// Shared between the module test and its test module: what the module's
// application object and static objects saw. The test hands the module a
// recorder through the environment (NV_MFC_TEST_RECORDER, its address).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct MfcTestRecorder {
    char events[512];        // "name;" for each event, in order
    int initCalls;
    int exitCalls;
    void *hInstanceAtInit;   // the application's m_hInstance in InitInstance
    void *moduleBase;        // the module's load base, found inside it
    void *appAtInit;         // the application object
    void *afxAppAtInit;      // AfxGetApp() called from the module
    void *afxInstanceAtInit; // AfxGetInstanceHandle() called from the module
    char appName[64];
};

inline MfcTestRecorder *MfcTestGetRecorder()
{
    const char *v = getenv("NV_MFC_TEST_RECORDER");
    return v != nullptr ? (MfcTestRecorder *)strtoull(v, nullptr, 16) : nullptr;
}

inline void MfcTestEvent(const char *name)
{
    if (MfcTestRecorder *r = MfcTestGetRecorder()) {
        strncat(r->events, name, sizeof r->events - strlen(r->events) - 1);
        strncat(r->events, ";", sizeof r->events - strlen(r->events) - 1);
    }
}
