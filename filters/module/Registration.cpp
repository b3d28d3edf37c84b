// DllRegisterServer / DllUnregisterServer and the registration routine: the
// kit's setup walk over the catalogue, with the filters listed under the
// module's analysis category instead of the default one.

#include "Registration.h"

#include "NvGuids.h"

#include <winreg.h>
#include <objbase.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

constexpr HRESULT kNotRegistered = static_cast<HRESULT>(0x80070002); // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)

// The HRESULT of the calling thread's last Win32 error; never a success.
HRESULT LastErrorResult()
{
    DWORD err = GetLastError();
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// A registry status as an HRESULT.
HRESULT RegResult(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// An open key, closed when it goes out of scope (also when running out of
// memory throws past it).
struct CKeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using CHeldKey = std::unique_ptr<std::remove_pointer_t<HKEY>, CKeyCloser>;

// The wide string in the ANSI code page.
std::string Narrow(LPCWSTR text)
{
    if (!text)
        return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// "CLSID\{...}" for the class id, as the registry names its key.
std::string ClsidKeyName(REFCLSID clsid)
{
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return "CLSID\\" + Narrow(text);
}

LSTATUS SetString(HKEY key, const char *valueName, const std::string &data)
{
    return RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                          static_cast<DWORD>(data.size() + 1));
}

// One filter with the filter mapper of the IFilterMapper2 kind.
HRESULT RegisterWithMapper2(IFilterMapper2 *pMapper, const AMOVIESETUP_FILTER *pSetup, BOOL bRegister)
{
    HRESULT hr = pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *pSetup->clsID);
    if (bRegister) {
        REGFILTER2 rf2 = {};
        rf2.dwVersion = 1;
        rf2.dwMerit = pSetup->dwMerit;
        rf2.cPins = pSetup->nPins;
        rf2.rgPins = pSetup->lpPin;
        hr = pMapper->RegisterFilter(*pSetup->clsID, pSetup->strName, nullptr, &CLSID_NvAnalysisFilterCategory,
                                     nullptr, &rf2);
    } else {
        hr = pMapper->UnregisterFilter(&CLSID_NvAnalysisFilterCategory, nullptr, *pSetup->clsID);
    }
    return hr == kNotRegistered ? S_OK : hr;
}

HRESULT RegisterAllServers(BOOL bRegister);

} // namespace

HRESULT NvWriteServerKeys(REFCLSID clsid, LPCWSTR friendlyName, LPCWSTR modulePath)
{
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyA(HKEY_CLASSES_ROOT, ClsidKeyName(clsid).c_str(), &opened);
    if (status != ERROR_SUCCESS)
        return RegResult(status);
    CHeldKey clsidKey(opened);
    CHeldKey serverKey;
    status = SetString(clsidKey.get(), nullptr, Narrow(friendlyName));
    if (status == ERROR_SUCCESS) {
        opened = nullptr;
        status = RegCreateKeyA(clsidKey.get(), "InprocServer32", &opened);
        serverKey.reset(opened);
    }
    if (status == ERROR_SUCCESS)
        status = SetString(serverKey.get(), nullptr, Narrow(modulePath));
    if (status == ERROR_SUCCESS)
        status = SetString(serverKey.get(), "ThreadingModel", "Both");
    return RegResult(status);
}

HRESULT NvRemoveServerKeys(REFCLSID clsid)
{
    // A key that is not there counts as gone; any other failure (the hive
    // unreadable, memory running out) is returned, so that keys left behind
    // are never reported as removed.
    const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ClsidKeyName(clsid).c_str());
    return RegResult(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status);
}

HRESULT NvRegisterAllServers(BOOL bRegister)
{
    // Key names and paths are built in memory: running out of it is an error
    // result, never an exception through the module's exports.
    try {
        return RegisterAllServers(bRegister);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

namespace {

HRESULT RegisterAllServers(BOOL bRegister)
{
    // The module's own path, from the instance handle the module entry kept.
    char pathA[MAX_PATH + 1] = {};
    DWORD cch = GetModuleFileNameA(g_hInst, pathA, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return cch == 0 ? LastErrorResult() : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    // A path that is not text in the code page would be registered as a name
    // that no loader finds: refuse it.
    WCHAR pathW[MAX_PATH + 1] = {};
    if (!MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, pathA, -1, pathW, MAX_PATH + 1))
        return LastErrorResult();

    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; i < g_cTemplates; ++i) {
            hr = NvWriteServerKeys(*g_Templates[i].m_ClsID, g_Templates[i].m_Name, pathW);
            if (FAILED(hr))
                return hr;
        }
    }

    HRESULT hrInit = CoInitialize(nullptr);
    IFilterMapper2 *pMapper2 = nullptr;
    IFilterMapper *pMapper = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void **>(&pMapper2));
    if (FAILED(hr))
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void **>(&pMapper));
    if (SUCCEEDED(hr)) {
        try {
            for (int i = 0; i < g_cTemplates; ++i) {
                const AMOVIESETUP_FILTER *pSetup = g_Templates[i].m_pAMovieSetup_Filter;
                if (!pSetup)
                    continue;
                if (pMapper2)
                    hr = RegisterWithMapper2(pMapper2, pSetup, bRegister);
                else
                    hr = AMovieSetupRegisterFilter(pSetup, pMapper, bRegister);
                if (FAILED(hr))
                    break;
            }
        } catch (...) {
            hr = E_OUTOFMEMORY; // the mapper is released and COM balanced below
        }
        if (pMapper2)
            pMapper2->Release();
        if (pMapper)
            pMapper->Release();
    }
    CoFreeUnusedLibraries();
    if (SUCCEEDED(hrInit))
        CoUninitialize();

    if (!bRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates; ++i) {
            hr = NvRemoveServerKeys(*g_Templates[i].m_ClsID);
            if (FAILED(hr))
                break;
        }
    }
    return hr;
}

} // namespace

NV_EXTERN_C NVAPI_EXPORT HRESULT DllRegisterServer()
{
    IFilterMapper2 *pMapper = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void **>(&pMapper));
    if (FAILED(hr))
        return hr;
    hr = pMapper->CreateCategory(CLSID_NvAnalysisFilterCategory, MERIT_DO_NOT_USE, NV_ANALYSIS_CATEGORY_NAME);
    if (SUCCEEDED(hr))
        hr = NvRegisterAllServers(TRUE);
    pMapper->Release();
    return hr;
}

NV_EXTERN_C NVAPI_EXPORT HRESULT DllUnregisterServer()
{
    return NvRegisterAllServers(FALSE);
}
