/* INvFilterEnumerator: lists the filters registered under one filter
 * category (by the filter mapper), with CLSID, friendly name and merit.
 * Served by CLSID_NvFilterEnumerator from the system components module.
 * Reads the registry at each call; any thread. */
#ifndef NV_FILTERENUM_H
#define NV_FILTERENUM_H

#include "strmif.h"

/* {5B0C2E8A-7D31-4F6B-9A52-3E8D1C4F7A10} */
DEFINE_GUID(CLSID_NvFilterEnumerator, 0x5b0c2e8a, 0x7d31, 0x4f6b, 0x9a, 0x52, 0x3e, 0x8d, 0x1c, 0x4f, 0x7a, 0x10);
/* {C3A1F6D2-48B7-4E05-9D1C-7A2E5B8F0C34} */
DEFINE_GUID(IID_INvFilterEnumerator, 0xc3a1f6d2, 0x48b7, 0x4e05, 0x9d, 0x1c, 0x7a, 0x2e, 0x5b, 0x8f, 0x0c, 0x34);

struct INvFilterEnumerator : public IUnknown {
    /* Number of filter instances registered under the category (0 when the
     * category has none or does not exist). */
    STDMETHOD(GetCount)(REFCLSID clsidCategory, ULONG *pcFilters) = 0;
    /* Instance number iFilter (0-based, in registry order) of the category:
     * its filter CLSID, friendly name (a BSTR the caller frees with
     * SysFreeString; pbstrName may be null) and merit (may be null).
     * S_FALSE past the last instance; E_POINTER for a null pclsidFilter. */
    STDMETHOD(GetFilter)(REFCLSID clsidCategory, ULONG iFilter, CLSID *pclsidFilter, BSTR *pbstrName,
                         DWORD *pdwMerit) = 0;
};

#endif /* NV_FILTERENUM_H */
