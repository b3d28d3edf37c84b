// The filter mapper: categories and filter instances kept in the registry
// (layout in docs/filter-registry.md). Serves CLSID_FilterMapper2
// (IFilterMapper2) and CLSID_FilterMapper (IFilterMapper); one object
// answers both. Registry calls only; any thread.
#include "regutil.h"
#include "system.h"
#include "../src/wstr.h"
#include <new>

using namespace nvkit;
using namespace nvreg;

namespace {

const HRESULT HR_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

bool ValidInstanceName(const std::string &s)
{
    return !s.empty() && s.find('\\') == std::string::npos;
}

class CFilterMapper : public CUnknown, public IFilterMapper2, public IFilterMapper {
    std::mutex m_mutex; // serialises read-modify-write of one entry

    static std::string InstanceKey(REFCLSID category, const std::string &instance)
    {
        return InstanceRoot(category) + "\\" + instance;
    }

    static HRESULT WriteInstance(const std::string &key, REFCLSID clsidFilter, const std::string &name, DWORD dwMerit,
                                 const std::vector<BYTE> &filterData)
    {
        CHeldKey hk;
        LONG rc = RegCreateKeyA(HKEY_CLASSES_ROOT, key.c_str(), hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        rc = SetString(hk, "FriendlyName", name);
        if (rc == ERROR_SUCCESS)
            rc = SetString(hk, "CLSID", GuidToAnsi(clsidFilter));
        if (rc == ERROR_SUCCESS)
            rc = SetDword(hk, "Merit", dwMerit);
        if (rc == ERROR_SUCCESS)
            rc = SetBinary(hk, "FilterData", filterData);
        hk.Close();
        return HRESULT_FROM_WIN32(rc);
    }

    // Old mapper: FilterData is rebuilt from the Pins subkeys.
    static HRESULT RebuildOldFilterData(const std::string &key)
    {
        CHeldKey hk;
        LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        DWORD dwMerit = 0;
        GetDword(hk, "Merit", &dwMerit);
        std::vector<PinData> pins;
        CHeldKey hPins;
        if (RegOpenKeyExA(hk, "Pins", 0, KEY_READ, hPins.Out()) == ERROR_SUCCESS) {
            for (const std::string &pinName : SubKeys(hPins)) {
                CHeldKey hPin;
                if (RegOpenKeyExA(hPins, pinName.c_str(), 0, KEY_READ, hPin.Out()) != ERROR_SUCCESS)
                    continue;
                PinData pin;
                pin.name = FromAnsi(pinName.c_str());
                DWORD v = 0;
                if (GetDword(hPin, "IsRendered", &v) && v)
                    pin.flags |= REG_PINFLAG_B_RENDERER;
                if (GetDword(hPin, "Direction", &v) && v)
                    pin.flags |= REG_PINFLAG_B_OUTPUT;
                if (GetDword(hPin, "AllowedZero", &v) && v)
                    pin.flags |= REG_PINFLAG_B_ZERO;
                if (GetDword(hPin, "AllowedMany", &v) && v)
                    pin.flags |= REG_PINFLAG_B_MANY;
                std::string s;
                if (GetString(hPin, "ConnectsToFilter", &s))
                    GuidFromAnsi(s.c_str(), &pin.connectsToFilter);
                if (GetString(hPin, "ConnectsToPin", &s)) {
                    pin.hasConnectsToPin = true;
                    pin.connectsToPin = FromAnsi(s.c_str());
                }
                CHeldKey hTypes;
                if (RegOpenKeyExA(hPin, "Types", 0, KEY_READ, hTypes.Out()) == ERROR_SUCCESS) {
                    for (const std::string &major : SubKeys(hTypes)) {
                        CHeldKey hMajor;
                        if (RegOpenKeyExA(hTypes, major.c_str(), 0, KEY_READ, hMajor.Out()) != ERROR_SUCCESS)
                            continue;
                        GUID gMajor = {};
                        GuidFromAnsi(major.c_str(), &gMajor);
                        for (const std::string &minor : SubKeys(hMajor)) {
                            GUID gMinor = {};
                            GuidFromAnsi(minor.c_str(), &gMinor);
                            pin.types.emplace_back(gMajor, gMinor);
                        }
                        hMajor.Close();
                    }
                    hTypes.Close();
                }
                hPin.Close();
                pins.push_back(std::move(pin));
            }
            hPins.Close();
        }
        rc = SetBinary(hk, "FilterData", SerialiseFilterData(1, dwMerit, pins));
        hk.Close();
        return HRESULT_FROM_WIN32(rc);
    }

    static std::string OldFilterKey(REFCLSID clsid) { return InstanceKey(CLSID_LegacyAmFilterCategory, GuidToAnsi(clsid)); }

public:
    CFilterMapper(LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(NAME("Filter mapper"), pUnk, phr) {}

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IFilterMapper2))
            return GetInterface(static_cast<IFilterMapper2 *>(this), ppv);
        if (IsEqualIID(riid, IID_IFilterMapper))
            return GetInterface(static_cast<IFilterMapper *>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // ---- IFilterMapper2

    HRESULT CreateCategoryImpl(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description)
    {
        if (Description == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        CHeldKey hk;
        LONG rc = RegCreateKeyA(HKEY_CLASSES_ROOT, CategoryKey(clsidCategory).c_str(), hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        rc = SetString(hk, "FriendlyName", ToAnsi(Description));
        if (rc == ERROR_SUCCESS)
            rc = SetString(hk, "CLSID", GuidToAnsi(clsidCategory));
        if (rc == ERROR_SUCCESS)
            rc = SetDword(hk, "Merit", dwCategoryMerit);
        hk.Close();
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        // The category's own instance list, empty until filters arrive.
        rc = RegCreateKeyA(HKEY_CLASSES_ROOT, InstanceRoot(clsidCategory).c_str(), hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        hk.Close();
        return S_OK;
    }

    HRESULT UnregisterFilterImpl(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter)
    {
        const CLSID &category = pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
        std::string instance = szInstance != nullptr ? ToAnsi(szInstance) : GuidToAnsi(Filter);
        if (!ValidInstanceName(instance))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = InstanceKey(category, instance);
        if (!KeyExists(HKEY_CLASSES_ROOT, key))
            return HR_NOT_FOUND;
        LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        return HRESULT_FROM_WIN32(rc);
    }

    HRESULT RegisterFilterImpl(REFCLSID clsidFilter, LPCWSTR Name, IMoniker **ppMoniker, const CLSID *pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2 *prf2)
    {
        if (ppMoniker != nullptr)
            *ppMoniker = nullptr; // no monikers here: the entry is the registry key
        if (Name == nullptr || prf2 == nullptr)
            return E_POINTER;
        std::vector<PinData> pins;
        if (!PinsFromRegFilter2(prf2, &pins))
            return E_INVALIDARG;
        const CLSID &category = pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory;
        std::string instance = szInstance != nullptr ? ToAnsi(szInstance) : GuidToAnsi(clsidFilter);
        if (!ValidInstanceName(instance))
            return E_INVALIDARG;
        std::vector<BYTE> data;
        try {
            data = SerialiseFilterData(prf2->dwVersion, prf2->dwMerit, pins);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = InstanceKey(category, instance);
        // Registering again replaces the entry.
        if (KeyExists(HKEY_CLASSES_ROOT, key))
            RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
        return WriteInstance(key, clsidFilter, ToAnsi(Name), prf2->dwMerit, data);
    }

    STDMETHODIMP EnumMatchingFilters(IEnumMoniker **ppEnum, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID *,
                                     const REGPINMEDIUM *, const CLSID *, BOOL, BOOL, DWORD, const GUID *,
                                     const REGPINMEDIUM *, const CLSID *) override
    {
        if (ppEnum != nullptr)
            *ppEnum = nullptr;
        return E_NOTIMPL; // INvFilterEnumerator lists a category instead
    }

    // ---- IFilterMapper (entries under the default category)

    HRESULT RegisterFilterImpl(CLSID clsid, LPCWSTR Name, DWORD dwMerit)
    {
        if (Name == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = OldFilterKey(clsid);
        HRESULT hr = WriteInstance(key, clsid, ToAnsi(Name), dwMerit, SerialiseFilterData(1, dwMerit, {}));
        if (FAILED(hr))
            return hr;
        return RebuildOldFilterData(key);
    }

    STDMETHODIMP RegisterFilterInstance(CLSID, LPCWSTR, CLSID *MRId) override
    {
        if (MRId != nullptr)
            *MRId = GUID_NULL;
        return E_NOTIMPL;
    }

    HRESULT RegisterPinImpl(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                             CLSID ConnectsToFilter, LPCWSTR ConnectsToPin)
    {
        if (Name == nullptr)
            return E_POINTER;
        std::string pinName = ToAnsi(Name);
        if (!ValidInstanceName(pinName))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = OldFilterKey(Filter);
        if (!KeyExists(HKEY_CLASSES_ROOT, key))
            return HR_NOT_FOUND;
        std::string pinKey = key + "\\Pins\\" + pinName;
        CHeldKey hk;
        LONG rc = RegCreateKeyA(HKEY_CLASSES_ROOT, pinKey.c_str(), hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        rc = SetDword(hk, "IsRendered", bRendered ? 1 : 0);
        if (rc == ERROR_SUCCESS)
            rc = SetDword(hk, "Direction", bOutput ? 1 : 0);
        if (rc == ERROR_SUCCESS)
            rc = SetDword(hk, "AllowedZero", bZero ? 1 : 0);
        if (rc == ERROR_SUCCESS)
            rc = SetDword(hk, "AllowedMany", bMany ? 1 : 0);
        if (rc == ERROR_SUCCESS)
            rc = SetString(hk, "ConnectsToFilter", GuidToAnsi(ConnectsToFilter));
        if (rc == ERROR_SUCCESS) {
            if (ConnectsToPin != nullptr)
                rc = SetString(hk, "ConnectsToPin", ToAnsi(ConnectsToPin));
            else
                RegDeleteValueA(hk, "ConnectsToPin");
        }
        hk.Close();
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        return RebuildOldFilterData(key);
    }

    HRESULT RegisterPinTypeImpl(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType)
    {
        if (strName == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = OldFilterKey(clsFilter);
        std::string pinKey = key + "\\Pins\\" + ToAnsi(strName);
        if (!KeyExists(HKEY_CLASSES_ROOT, pinKey))
            return HR_NOT_FOUND;
        std::string typeKey = pinKey + "\\Types\\" + GuidToAnsi(clsMajorType) + "\\" + GuidToAnsi(clsSubType);
        CHeldKey hk;
        LONG rc = RegCreateKeyA(HKEY_CLASSES_ROOT, typeKey.c_str(), hk.Out());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        hk.Close();
        return RebuildOldFilterData(key);
    }

    HRESULT UnregisterFilterImpl(CLSID Filter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = OldFilterKey(Filter);
        if (!KeyExists(HKEY_CLASSES_ROOT, key))
            return HR_NOT_FOUND;
        return HRESULT_FROM_WIN32(RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str()));
    }

    STDMETHODIMP UnregisterFilterInstance(CLSID) override { return E_NOTIMPL; }

    HRESULT UnregisterPinImpl(CLSID Filter, LPCWSTR Name)
    {
        if (Name == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string key = OldFilterKey(Filter);
        std::string pinKey = key + "\\Pins\\" + ToAnsi(Name);
        if (!KeyExists(HKEY_CLASSES_ROOT, pinKey))
            return HR_NOT_FOUND;
        LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, pinKey.c_str());
        if (rc != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(rc);
        return RebuildOldFilterData(key);
    }

    STDMETHODIMP EnumMatchingFilters(IEnumRegFilters **ppEnum, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL, CLSID,
                                     CLSID) override
    {
        if (ppEnum != nullptr)
            *ppEnum = nullptr;
        return E_NOTIMPL;
    }

    // ---- The COM entry points: an allocation that fails inside is E_OUTOFMEMORY, never an exception.

    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override
    {
        return NvNoThrow([&] { return CreateCategoryImpl(clsidCategory, dwCategoryMerit, Description); });
    }

    STDMETHODIMP UnregisterFilter(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override
    {
        return NvNoThrow([&] { return UnregisterFilterImpl(pclsidCategory, szInstance, Filter); });
    }

    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker **ppMoniker, const CLSID *pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2 *prf2) override
    {
        return NvNoThrow(
            [&] { return RegisterFilterImpl(clsidFilter, Name, ppMoniker, pclsidCategory, szInstance, prf2); });
    }

    STDMETHODIMP RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override
    {
        return NvNoThrow([&] { return RegisterFilterImpl(clsid, Name, dwMerit); });
    }

    STDMETHODIMP RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                             CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) override
    {
        return NvNoThrow([&] {
            return RegisterPinImpl(Filter, Name, bRendered, bOutput, bZero, bMany, ConnectsToFilter, ConnectsToPin);
        });
    }

    STDMETHODIMP RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) override
    {
        return NvNoThrow([&] { return RegisterPinTypeImpl(clsFilter, strName, clsMajorType, clsSubType); });
    }

    STDMETHODIMP UnregisterFilter(CLSID Filter) override
    {
        return NvNoThrow([&] { return UnregisterFilterImpl(Filter); });
    }

    STDMETHODIMP UnregisterPin(CLSID Filter, LPCWSTR Name) override
    {
        return NvNoThrow([&] { return UnregisterPinImpl(Filter, Name); });
    }
};

} // namespace

CUnknown *CreateFilterMapper(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *p = new (std::nothrow) CFilterMapper(pUnk, phr);
    if (p == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return p;
}
