// Self-registration of one filter: its server keys and its filter mapper entry.
#include "dllsetup.h"
#include "wstr.h"

using namespace nvkit;

// Registers and unregisters a COM filter in two places: the class keys in the registry, and the
// entry in the filter mapper. The server functions write or delete the tree below the class id.
// The mapper functions first remove the old entry and then add the new one if asked, so
// registering twice replaces the entry. The two halves share no state. This constant is what both
// mapper functions turn into S_OK, so removing a filter that is absent succeeds.
static const HRESULT HR_NOT_REGISTERED = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// REG_SZ data must include its terminating zero, hence size() + 1: "abc" is stored as 4 bytes. A
// null name sets the key's default value.
static LONG SetString(HKEY hkey, const char *name, const std::string &value)
{
    return RegSetValueExA(hkey, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)(value.size() + 1));
}

// Builds CLSID\{guid} with the description as default value, then a subkey named by szServerType
// whose default value is the file name, plus ThreadingModel. The first failing step skips the
// later ones and its code is returned; keys created by then stay.
HRESULT AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                  LPCWSTR szThreadingModel, LPCWSTR szServerType)
{
    std::string key = "CLSID\\" + GuidToAnsi(clsServer);
    HKEY hkey = nullptr;
    // Opens the key if it exists already, so registering again overwrites the old values.
    LONG rc = RegCreateKeyA(HKEY_CLASSES_ROOT, key.c_str(), &hkey);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    rc = SetString(hkey, nullptr, ToAnsi(szDescription));
    if (rc == ERROR_SUCCESS) {
        HKEY hsubkey = nullptr;
        rc = RegCreateKeyA(hkey, ToAnsi(szServerType).c_str(), &hsubkey);
        if (rc == ERROR_SUCCESS) {
            rc = SetString(hsubkey, nullptr, ToAnsi(szFileName));
            if (rc == ERROR_SUCCESS)
                rc = SetString(hsubkey, "ThreadingModel", ToAnsi(szThreadingModel));
            RegCloseKey(hsubkey);
        }
    }
    RegCloseKey(hkey);
    return HRESULT_FROM_WIN32(rc);
}

// Deletes hkey\subkey and everything below it, deepest keys first.
static void EliminateSubKey(HKEY hkey, const char *subkey)
{
    HKEY hk = nullptr;
    if (RegOpenKeyExA(hkey, subkey, 0, KEY_ALL_ACCESS, &hk) != ERROR_SUCCESS)
        return; // not there: already removed
    // Always take the first child: each pass deletes it.
    for (int guard = 0; guard < 100000; guard++) {
        char name[MAX_PATH + 1];
        // The enumeration call overwrites cch with the name's length, so it has to be set to the
        // full buffer size again on each pass.
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(hk, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        EliminateSubKey(hk, name);
        // A child that cannot be deleted would make this loop endless.
        HKEY hcheck = nullptr;
        // If the child still opens, its deletion failed and index 0 would return it again, so the
        // walk gives up here.
        if (RegOpenKeyExA(hk, name, 0, KEY_READ, &hcheck) == ERROR_SUCCESS) {
            RegCloseKey(hcheck);
            break;
        }
    }
    RegCloseKey(hk);
    // RegDeleteKeyA refuses a key that still has subkeys, which is why the children go first.
    RegDeleteKeyA(hkey, subkey);
}

HRESULT AMovieSetupUnregisterServer(CLSID clsServer)
{
    std::string key = "CLSID\\" + GuidToAnsi(clsServer);
    EliminateSubKey(HKEY_CLASSES_ROOT, key.c_str());
    return S_OK;
}

// A null pclsidCategory selects the legacy category. Null setup data gives S_FALSE, meaning there
// was nothing to register.
HRESULT NvSetupRegisterFilter2(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper2 *pIFM2, BOOL bRegister,
                               const CLSID *pclsidCategory)
{
    if (psetupdata == nullptr)
        return S_FALSE;
    if (pIFM2 == nullptr)
        return E_POINTER;
    // Runs even when registering under another category, so that no legacy entry is left beside
    // the new one. When registering, this result is overwritten by that of RegisterFilter.
    HRESULT hr = pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
    if (bRegister) {
        REGFILTER2 rf2 = {};
        // Version 1 tells the mapper to read the cPins and rgPins members of the structure.
        rf2.dwVersion = 1;
        rf2.dwMerit = psetupdata->dwMerit;
        rf2.cPins = psetupdata->nPins;
        rf2.rgPins = psetupdata->lpPin;
        hr = pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr,
                                   pclsidCategory != nullptr ? pclsidCategory : &CLSID_LegacyAmFilterCategory,
                                   nullptr, &rf2);
    } else if (pclsidCategory != nullptr && !IsEqualCLSID(*pclsidCategory, CLSID_LegacyAmFilterCategory)) {
        hr = pIFM2->UnregisterFilter(pclsidCategory, nullptr, *psetupdata->clsID);
    }
    // A filter that was not registered is not an error.
    if (hr == HR_NOT_REGISTERED)
        hr = S_OK;
    return hr;
}

HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper2 *pIFM2,
                                   BOOL bRegister)
{
    return NvSetupRegisterFilter2(psetupdata, pIFM2, bRegister, nullptr);
}

// The older mapper has no single call for a whole filter, so the filter, its pins and their types
// are added one by one. Two pins with three types each take 1 + 2 + 6 = 9 calls.
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper *pIFM, BOOL bRegister)
{
    if (psetupdata == nullptr)
        return S_FALSE;
    if (pIFM == nullptr)
        return E_POINTER;
    HRESULT hr = pIFM->UnregisterFilter(*psetupdata->clsID);
    if (bRegister) {
        hr = pIFM->RegisterFilter(*psetupdata->clsID, psetupdata->strName, psetupdata->dwMerit);
        // The SUCCEEDED test in both loop conditions ends the registration at the first failure
        // and keeps its code for the return.
        for (UINT m1 = 0; SUCCEEDED(hr) && m1 < psetupdata->nPins; m1++) {
            const AMOVIESETUP_PIN &pin = psetupdata->lpPin[m1];
            hr = pIFM->RegisterPin(*psetupdata->clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                   pin.clsConnectsToFilter != nullptr ? *pin.clsConnectsToFilter : CLSID_NULL,
                                   pin.strConnectsToPin);
            for (UINT m2 = 0; SUCCEEDED(hr) && m2 < pin.nMediaTypes; m2++) {
                const AMOVIESETUP_MEDIATYPE &mt = pin.lpMediaType[m2];
                // The type is attached to the pin by class id and pin name, so its pin has to be
                // registered first. Missing GUID pointers are passed as GUID_NULL.
                hr = pIFM->RegisterPinType(*psetupdata->clsID, pin.strName,
                                           mt.clsMajorType != nullptr ? *mt.clsMajorType : GUID_NULL,
                                           mt.clsMinorType != nullptr ? *mt.clsMinorType : GUID_NULL);
            }
        }
    }
    if (hr == HR_NOT_REGISTERED)
        hr = S_OK;
    return hr;
}

