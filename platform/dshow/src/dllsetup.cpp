// Self-registration of the whole catalogue (g_Templates), for a module's
// DllRegisterServer and DllUnregisterServer.
#include "dllsetup.h"
#include "wstr.h"

using namespace nvkit;

// Writes or removes the catalogue's class entries and its filter entries. RegisterAllServers
// handles the classes and stops at the first failure, while NvDllRegisterServer2 adds the filter
// mapper step around it. The AMovieDll functions are thin entries that pass a null category.
HRESULT RegisterAllServers(LPCWSTR szFileName, BOOL bRegister)
{
    HRESULT hr = S_OK;
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate *pT = &g_Templates[i];
        if (bRegister)
            hr = AMovieSetupRegisterServer(*pT->m_ClsID, pT->m_Name, szFileName, u"Both", u"InprocServer32");
        else
            hr = AMovieSetupUnregisterServer(*pT->m_ClsID);
        if (FAILED(hr))
            break;
    }
    return hr;
}

// The order mirrors itself: registering writes the classes before the filters, and unregistering
// removes the filters before the classes. On removal, a failure in the filter step returns before
// any class entry is touched.
HRESULT NvDllRegisterServer2(BOOL bRegister, const CLSID *pclsidCategory)
{
    char achFileName[MAX_PATH];
    DWORD cch = GetModuleFileNameA(g_hInst, achFileName, MAX_PATH);
    // A truncated path comes back with a length equal to the buffer size, so cch == MAX_PATH is
    // rejected along with 0.
    if (cch == 0 || cch >= MAX_PATH) {
        DWORD dwErr = GetLastError();
        return dwErr != 0 ? HRESULT_FROM_WIN32(dwErr) : E_FAIL;
    }
    achFileName[cch] = 0;
    std::u16string fileName = FromAnsi(achFileName);

    HRESULT hr = S_OK;
    if (bRegister) {
        hr = RegisterAllServers(fileName.c_str(), TRUE);
        if (FAILED(hr))
            return hr;
    }

    HRESULT hrInit = CoInitialize(nullptr);
    IFilterMapper2 *pIFM2 = nullptr;
    IFilterMapper *pIFM = nullptr;
    // Prefers IFilterMapper2 and falls back to the older IFilterMapper. Just one of the two
    // pointers ends up set, which is how the loop picks its call; the category reaches only the
    // newer one.
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, (void **)&pIFM2);
    if (FAILED(hr)) {
        pIFM2 = nullptr;
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, (void **)&pIFM);
        if (FAILED(hr))
            pIFM = nullptr;
    }
    if (SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; i++) {
            const CFactoryTemplate *pT = &g_Templates[i];
            if (pT->m_pAMovieSetup_Filter == nullptr)
                continue;
            if (pIFM2 != nullptr)
                hr = NvSetupRegisterFilter2(pT->m_pAMovieSetup_Filter, pIFM2, bRegister, pclsidCategory);
            else
                hr = AMovieSetupRegisterFilter(pT->m_pAMovieSetup_Filter, pIFM, bRegister);
            if (FAILED(hr))
                break;
        }
        if (pIFM2 != nullptr)
            pIFM2->Release();
        if (pIFM != nullptr)
            pIFM->Release();
    }
    CoFreeUnusedLibraries();
    // CoUninitialize must pair with a successful CoInitialize, and S_FALSE, meaning already
    // initialised, counts as success.
    if (SUCCEEDED(hrInit))
        CoUninitialize();

    if (SUCCEEDED(hr) && !bRegister)
        hr = RegisterAllServers(fileName.c_str(), FALSE);
    return hr;
}

HRESULT AMovieDllRegisterServer2(BOOL bRegister) { return NvDllRegisterServer2(bRegister, nullptr); }
HRESULT AMovieDllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
HRESULT AMovieDllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
