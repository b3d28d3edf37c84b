/* OLE Automation basics: BSTR (length-prefixed 16-bit strings, the 32-bit
 * byte length stored just before the characters, always NUL-terminated) and
 * VARIANT (declared in oaidl.h). Exported from libnvplatform.so with C linkage; any thread. */
#ifndef NV_OLEAUTO_H
#define NV_OLEAUTO_H

#include "unknwn.h"
#include "oaidl.h"

WINOLEAUTAPI_(BSTR) SysAllocString(const OLECHAR *psz);
WINOLEAUTAPI_(BSTR) SysAllocStringLen(const OLECHAR *strIn, UINT ui);
WINOLEAUTAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len);
WINOLEAUTAPI_(INT) SysReAllocString(BSTR *pbstr, const OLECHAR *psz);
WINOLEAUTAPI_(INT) SysReAllocStringLen(BSTR *pbstr, const OLECHAR *psz, UINT len);
WINOLEAUTAPI_(void) SysFreeString(BSTR bstrString);
WINOLEAUTAPI_(UINT) SysStringLen(BSTR bstr);
WINOLEAUTAPI_(UINT) SysStringByteLen(BSTR bstr);

WINOLEAUTAPI_(void) VariantInit(VARIANTARG *pvarg);
WINOLEAUTAPI VariantClear(VARIANTARG *pvarg);
WINOLEAUTAPI VariantCopy(VARIANTARG *pvargDest, const VARIANTARG *pvargSrc);

/* DATE: days since 30 December 1899, fraction of a day as time of day. */
WINOLEAUTAPI_(INT) SystemTimeToVariantTime(const SYSTEMTIME *lpSystemTime, DOUBLE *pvtime);
WINOLEAUTAPI_(INT) VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME *lpSystemTime);

#endif /* NV_OLEAUTO_H */
