// The module entry and the two catalogue-driven exports.
#include "combase.h"
#include <new>

// Ties the module's load, unload and class lookup to the g_Templates catalogue. Loading records
// the module handle and platform, then runs the templates' init routines; unloading runs them
// again with FALSE. In between, DllGetClassObject finds a template by class ID and wraps it in a
// new CClassFactory, and DllCanUnloadNow refuses while locks or live objects remain.
HINSTANCE g_hInst = nullptr;
DWORD g_amPlatform = VER_PLATFORM_WIN32_WINDOWS;

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID)
{
    switch (ulReason) {
    case DLL_PROCESS_ATTACH: {
        DisableThreadLibraryCalls(hInstance);
        OSVERSIONINFOA osver = {};
        osver.dwOSVersionInfoSize = sizeof(osver);
        g_amPlatform = GetVersionEx(&osver) ? osver.dwPlatformId : VER_PLATFORM_WIN32_WINDOWS;
        g_hInst = hInstance;
        // Runs after g_hInst and g_amPlatform are set, so an init routine can already read both.
        for (int i = 0; i < g_cTemplates; i++) {
            const CFactoryTemplate *pT = &g_Templates[i];
            if (pT->m_lpfnInit != nullptr)
                (*pT->m_lpfnInit)(TRUE, pT->m_ClsID);
        }
        break;
    }
    case DLL_PROCESS_DETACH:
        for (int i = 0; i < g_cTemplates; i++) {
            const CFactoryTemplate *pT = &g_Templates[i];
            if (pT->m_lpfnInit != nullptr)
                (*pT->m_lpfnInit)(FALSE, pT->m_ClsID);
        }
        break;
    default:
        break;
    }
    return TRUE;
}

NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv)
{
    if (pv == nullptr)
        return E_POINTER;
    *pv = nullptr;
    if (!(IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)))
        return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate *pT = &g_Templates[i];
        if (pT->IsClassID(rClsID)) {
            CClassFactory *pFactory = new (std::nothrow) CClassFactory(pT);
            if (pFactory == nullptr)
                return E_OUTOFMEMORY;
            *pv = static_cast<IClassFactory *>(pFactory);
            // A new factory has a count of 0; this brings it to 1, the reference the caller must
            // release.
            pFactory->AddRef();
            return NOERROR;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    if (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0)
        return S_FALSE;
    return S_OK;
}
