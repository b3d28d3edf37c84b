/* OLE Automation basics: BSTR (length-prefixed 16-bit strings, the 32-bit
 * byte length stored just before the characters, always NUL-terminated) and
 * VARIANT. Exported from libnvplatform.so with C linkage; any thread. */
#ifndef NV_OLEAUTO_H
#define NV_OLEAUTO_H

#include "unknwn.h"

typedef unsigned short VARTYPE;

enum VARENUM {
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
    VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
    VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
    VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_LPSTR = 30,
    VT_LPWSTR = 31, VT_ARRAY = 0x2000, VT_BYREF = 0x4000
};

/* 24 bytes on a 64-bit host, as on 64-bit Windows. */
typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown *punkVal;
        void *pdispVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void *byref;
        struct {
            void *pvRecord;
            void *pRecInfo;
        } brecord;
    } u;
} VARIANT, VARIANTARG, *LPVARIANT;
#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->u.lVal)
#define V_R8(v) ((v)->u.dblVal)
#define V_BSTR(v) ((v)->u.bstrVal)
#define V_UNKNOWN(v) ((v)->u.punkVal)
#define V_BOOL(v) ((v)->u.boolVal)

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
