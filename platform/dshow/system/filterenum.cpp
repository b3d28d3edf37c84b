// INvFilterEnumerator: the instances of one category, read from the
// registry entries that the filter mapper writes.
#include "regutil.h"
#include "../src/wstr.h"
#include <new>

using namespace nvkit;
using namespace nvreg;

namespace {

class CFilterEnumerator : public CUnknown, public INvFilterEnumerator {
public:
    CFilterEnumerator(LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(NAME("Filter enumerator"), pUnk, phr) {}

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_INvFilterEnumerator))
            return GetInterface(static_cast<INvFilterEnumerator *>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP GetCount(REFCLSID clsidCategory, ULONG *pcFilters) override
    {
        if (pcFilters == nullptr)
            return E_POINTER;
        *pcFilters = 0;
        HKEY hk = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, InstanceRoot(clsidCategory).c_str(), 0, KEY_READ, &hk) != ERROR_SUCCESS)
            return S_OK;
        *pcFilters = (ULONG)SubKeys(hk).size();
        RegCloseKey(hk);
        return S_OK;
    }

    STDMETHODIMP GetFilter(REFCLSID clsidCategory, ULONG iFilter, CLSID *pclsidFilter, BSTR *pbstrName,
                           DWORD *pdwMerit) override
    {
        if (pclsidFilter == nullptr)
            return E_POINTER;
        *pclsidFilter = GUID_NULL;
        if (pbstrName != nullptr)
            *pbstrName = nullptr;
        if (pdwMerit != nullptr)
            *pdwMerit = 0;
        HKEY hRoot = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, InstanceRoot(clsidCategory).c_str(), 0, KEY_READ, &hRoot) !=
            ERROR_SUCCESS)
            return S_FALSE;
        std::vector<std::string> names = SubKeys(hRoot);
        if (iFilter >= names.size()) {
            RegCloseKey(hRoot);
            return S_FALSE;
        }
        HKEY hk = nullptr;
        LONG rc = RegOpenKeyExA(hRoot, names[iFilter].c_str(), 0, KEY_READ, &hk);
        RegCloseKey(hRoot);
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);

        std::string s;
        if (!(GetString(hk, "CLSID", &s) && GuidFromAnsi(s.c_str(), pclsidFilter)))
            GuidFromAnsi(names[iFilter].c_str(), pclsidFilter);
        DWORD dwMerit = 0;
        if (!GetDword(hk, "Merit", &dwMerit)) {
            std::vector<BYTE> data;
            if (GetBinary(hk, "FilterData", &data))
                ParseFilterData(data, nullptr, &dwMerit, nullptr);
        }
        if (pdwMerit != nullptr)
            *pdwMerit = dwMerit;
        HRESULT hr = S_OK;
        if (pbstrName != nullptr) {
            std::string name;
            GetString(hk, "FriendlyName", &name);
            std::u16string wide = FromAnsi(name.c_str());
            *pbstrName = SysAllocString(wide.c_str());
            if (*pbstrName == nullptr)
                hr = E_OUTOFMEMORY;
        }
        RegCloseKey(hk);
        return hr;
    }
};

} // namespace

CUnknown *CreateFilterEnumerator(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *p = new (std::nothrow) CFilterEnumerator(pUnk, phr);
    if (p == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return p;
}
