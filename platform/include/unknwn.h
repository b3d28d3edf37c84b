/* IUnknown and IClassFactory, the two interfaces every COM object and every
 * in-process server speaks. In C++ they are abstract classes whose vtable
 * order is the Windows one; in C the same tables appear as lpVtbl structs.
 * IIDs are the well-known public values, defined by libnvplatform.so. */
#ifndef NV_UNKNWN_H
#define NV_UNKNWN_H

#include "windef.h"
#include "winerror.h"
#include "guiddef.h"

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define THIS_
#define THIS void
#define DECLSPEC_UUID(x)
#define DECLSPEC_NOVTABLE
#define MIDL_INTERFACE(x) struct

NV_EXTERN_C NVAPI_EXPORT const IID IID_IUnknown;      /* 00000000-0000-0000-C000-000000000046 */
NV_EXTERN_C NVAPI_EXPORT const IID IID_IClassFactory; /* 00000001-0000-0000-C000-000000000046 */
NV_EXTERN_C NVAPI_EXPORT const IID IID_IClassFactory2; /* B196B28F-BAB4-101A-B69C-00AA00341D07 */
NV_EXTERN_C NVAPI_EXPORT const IID IID_IPersist;      /* 0000010C-0000-0000-C000-000000000046 */
NV_EXTERN_C NVAPI_EXPORT const IID IID_IDispatch;     /* 00020400-0000-0000-C000-000000000046 */
NV_EXTERN_C NVAPI_EXPORT const IID IID_IRunnableObject; /* 00000126-0000-0000-C000-000000000046 */

#ifdef __cplusplus

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void **ppvObject) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    STDMETHOD(LockServer)(BOOL fLock) = 0;
};
typedef IClassFactory *LPCLASSFACTORY;

struct IPersist : public IUnknown {
    STDMETHOD(GetClassID)(CLSID *pClassID) = 0;
};

/* IRunnableObject: OleRun asks an object for it and calls Run when offered. */
struct IRunnableObject : public IUnknown {
    STDMETHOD(GetRunningClass)(LPCLSID lpClsid) = 0;
    STDMETHOD(Run)(void *pbc) = 0;
    STDMETHOD_(BOOL, IsRunning)() = 0;
    STDMETHOD(LockRunning)(BOOL fLock, BOOL fLastUnlockCloses) = 0;
    STDMETHOD(SetContainedObject)(BOOL fContained) = 0;
};

#else /* C */

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (*QueryInterface)(IUnknown *This, REFIID riid, void **ppvObject);
    ULONG (*AddRef)(IUnknown *This);
    ULONG (*Release)(IUnknown *This);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl *lpVtbl;
};
typedef IUnknown *LPUNKNOWN;

typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
    HRESULT (*QueryInterface)(IClassFactory *This, REFIID riid, void **ppvObject);
    ULONG (*AddRef)(IClassFactory *This);
    ULONG (*Release)(IClassFactory *This);
    HRESULT (*CreateInstance)(IClassFactory *This, IUnknown *pUnkOuter, REFIID riid, void **ppvObject);
    HRESULT (*LockServer)(IClassFactory *This, BOOL fLock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl *lpVtbl;
};
typedef IClassFactory *LPCLASSFACTORY;

#endif

#endif /* NV_UNKNWN_H */
