/* Automation types: VARIANT, DISPPARAMS, EXCEPINFO and the IDispatch
 * interface, laid out as on 64-bit Windows. Type information is opaque here
 * (ITypeInfo is only named, never implemented by the runtime). C and C++;
 * no state. */
#ifndef NV_OAIDL_H
#define NV_OAIDL_H

#include "windef.h"
#include "unknwn.h"

/* A late-bound call passes its values as tagged unions: vt says which member of the value union is
   live, and the accessor macros pick a member without checking that tag. A caller turns names into
   numbers with GetIDsOfNames, packs the arguments into a DISPPARAMS and hands both to Invoke,
   which answers through a result VARIANT, an EXCEPINFO or an argument index. C++ sees the
   interface as a class with virtual methods and C as a table of function pointers, so the method
   order must stay the same in both. */
typedef unsigned short VARTYPE;
typedef LONG DISPID;
typedef DISPID MEMBERID;

/* The low 12 bits hold the base type and the high bits are flags: VT_BYREF | VT_I4 is 0x4003, and
   masking with VT_TYPEMASK gives back 3. */
enum VARENUM {
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
    VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
    VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
    VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_LPSTR = 30,
    VT_LPWSTR = 31, VT_RECORD = 36, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_RESERVED = 0x8000,
    VT_TYPEMASK = 0xfff
};

#ifdef __cplusplus
struct IDispatch;
struct ITypeInfo; /* opaque */
#else
typedef struct IDispatch IDispatch;
typedef struct ITypeInfo ITypeInfo; /* opaque */
#endif

/* Currency: a 64-bit integer scaled by 10000. */
typedef union tagCY {
    /* Lo comes first to overlay the low half of int64 on a little-endian host: 1.5 is stored as
       15000, so Lo is 15000 and Hi is 0. */
    struct {
        ULONG Lo;
        LONG Hi;
    } s;
    LONGLONG int64;
} CY;

/* 24 bytes on a 64-bit host, as on 64-bit Windows. The value union is
 * anonymous, so members are reached as v.lVal, v.bstrVal, ... */
typedef struct tagVARIANT {
    VARTYPE vt;
    /* With vt, the three reserved words fill 8 bytes, so the union starts on a pointer-aligned
       offset. */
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
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown *punkVal;
        IDispatch *pdispVal;
        BYTE *pbVal;
        SHORT *piVal;
        LONG *plVal;
        LONGLONG *pllVal;
        FLOAT *pfltVal;
        DOUBLE *pdblVal;
        VARIANT_BOOL *pboolVal;
        SCODE *pscode;
        DATE *pdate;
        BSTR *pbstrVal;
        IUnknown **ppunkVal;
        IDispatch **ppdispVal;
        struct tagVARIANT *pvarVal;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        void *byref;
        /* Two pointers make this the largest member, 16 bytes; with the 8 bytes before the union
           that gives the asserted 24. */
        struct {
            void *pvRecord;
            void *pRecInfo;
        } brecord;
    };
} VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;

#ifdef __cplusplus
static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes");
#else
_Static_assert(sizeof(VARIANT) == 24, "VARIANT is 24 bytes");
#endif

#define V_VT(v) ((v)->vt)
/* Yields the flag bit itself, 0x4000 or 0, so test it for nonzero rather than comparing it with 1. */
#define V_ISBYREF(v) (V_VT(v) & VT_BYREF)
#define V_I1(v) ((v)->cVal)
#define V_I2(v) ((v)->iVal)
#define V_I4(v) ((v)->lVal)
#define V_I8(v) ((v)->llVal)
#define V_UI1(v) ((v)->bVal)
#define V_UI2(v) ((v)->uiVal)
#define V_UI4(v) ((v)->ulVal)
#define V_UI8(v) ((v)->ullVal)
#define V_INT(v) ((v)->intVal)
#define V_UINT(v) ((v)->uintVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_CY(v) ((v)->cyVal)
#define V_DATE(v) ((v)->date)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ERROR(v) ((v)->scode)
#define V_BOOL(v) ((v)->boolVal)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)

typedef struct tagDISPPARAMS {
    /* Arguments are stored last first: for f(a, b), rgvarg[0] is b and rgvarg[1] is a. */
    VARIANTARG *rgvarg;
    DISPID *rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    /* When set, the caller runs this before reading the strings, which lets the callee put off
       building them. */
    HRESULT (*pfnDeferredFillIn)(struct tagEXCEPINFO *);
    SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#ifdef __cplusplus

/* Late-bound calls by member number. Interfaces that derive from it put
 * their own methods after these four. */
struct IDispatch : public IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT *pctinfo) = 0;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) = 0;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid, DISPID *rgDispId) = 0;
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS *pDispParams,
                      VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr) = 0;
};
typedef IDispatch *LPDISPATCH;

#else /* C */

/* The first three slots repeat IUnknown's methods; moving any slot would send C callers to the
   wrong method. */
typedef struct IDispatchVtbl {
    HRESULT (*QueryInterface)(IDispatch *This, REFIID riid, void **ppvObject);
    ULONG (*AddRef)(IDispatch *This);
    ULONG (*Release)(IDispatch *This);
    HRESULT (*GetTypeInfoCount)(IDispatch *This, UINT *pctinfo);
    HRESULT (*GetTypeInfo)(IDispatch *This, UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo);
    HRESULT (*GetIDsOfNames)(IDispatch *This, REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                             DISPID *rgDispId);
    HRESULT (*Invoke)(IDispatch *This, DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                      DISPPARAMS *pDispParams, VARIANT *pVarResult, EXCEPINFO *pExcepInfo, UINT *puArgErr);
} IDispatchVtbl;
struct IDispatch {
    /* Must stay the first member, because a C++ object keeps its virtual table pointer at offset
       0. */
    const IDispatchVtbl *lpVtbl;
};
typedef IDispatch *LPDISPATCH;

#endif

#endif /* NV_OAIDL_H */
