/* The COM foundation of the filter kit.
 *
 * CBaseObject  counts every live kit object in a module-wide count
 *              (ObjectsActive), which DllCanUnloadNow consults.
 * CUnknown     an object with a non-delegating IUnknown and support for
 *              aggregation. A subclass must declare DECLARE_IUNKNOWN in each
 *              class that implements interfaces, so that every interface's
 *              IUnknown methods go to GetOwner() (the outer object when
 *              aggregated, else this object's non-delegating unknown). It
 *              may override NonDelegatingQueryInterface to answer its own
 *              IIDs (via GetInterface) and must hand every other IID to its
 *              base class. NonDelegatingRelease deletes the object when the
 *              count reaches 0. Reference counts are atomic: any thread.
 * CFactoryTemplate  one entry of the module's catalogue (g_Templates, with
 *              g_cTemplates entries), defined by each module.
 * CClassFactory  the class factory that DllGetClassObject hands out for one
 *              catalogue entry; LockServer raises and lowers the module-wide
 *              lock count.
 * Module entry (DllEntryPoint) and the exported DllGetClassObject and
 * DllCanUnloadNow work from the catalogue. */
#ifndef NV_COMBASE_H
#define NV_COMBASE_H

#include "strmif.h"
#include "wxutil.h"

#ifndef NAME
#define NAME(x) ((LPCTSTR) nullptr)
#endif

/* Argument checks and debug output as filter code writes them; the debug
 * forms compile to nothing. */
#ifndef CheckPointer
#define CheckPointer(p, ret)      \
    {                             \
        if ((p) == nullptr)       \
            return (ret);         \
    }
#endif
#define ValidateReadPtr(p, cb) ((void)0)
#define ValidateWritePtr(p, cb) ((void)0)
#define ValidateReadWritePtr(p, cb) ((void)0)
#define DbgLog(x) ((void)0)
#define DbgBreak(x) ((void)0)

/* The module's exports come from the kit with default visibility, so the
 * module's version script can export them. */
#define NV_KIT_EXPORT extern "C" __attribute__((visibility("default")))

/* The non-delegating IUnknown of a kit object. */
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown *PNDUNKNOWN;

class CBaseObject {
    static LONG volatile m_cObjects;
    CBaseObject(const CBaseObject &) = delete;
    CBaseObject &operator=(const CBaseObject &) = delete;

protected:
    LPCTSTR m_pName;

public:
    explicit CBaseObject(LPCTSTR pName);
    virtual ~CBaseObject();
    static LONG ObjectsActive() { return __atomic_load_n(&m_cObjects, __ATOMIC_SEQ_CST); }
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
    /* IUnknown view of the non-delegating unknown: what the owner pointer
     * is when nothing aggregates this object. */
    struct CInner : public IUnknown {
        CUnknown *m_pThis;
        STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
        {
            return m_pThis->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_pThis->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_pThis->NonDelegatingRelease(); }
    } m_Inner;
    const LPUNKNOWN m_pUnknown;

protected:
    volatile LONG m_cRef;

public:
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk);
    CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
    virtual ~CUnknown();

    /* The controlling unknown: the outer object, else our own inner one. */
    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    /* This object's non-delegating unknown as an IUnknown pointer. */
    LPUNKNOWN GetNonDelegatingUnknown() { return &m_Inner; }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;
};

/* Hands out pUnk through ppv with one reference added. */
STDAPI GetInterface(LPUNKNOWN pUnk, void **ppv);

#define DECLARE_IUNKNOWN                                                                    \
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override                           \
    {                                                                                       \
        return GetOwner()->QueryInterface(riid, ppv);                                       \
    }                                                                                       \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                 \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

typedef CUnknown *(*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT *phr);
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID *rclsid);

class CFactoryTemplate {
public:
    const WCHAR *m_Name;
    const CLSID *m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr) const { return m_lpfnNew(pUnk, phr); }
};

/* Defined by each module that links the kit. */
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

class CClassFactory : public IClassFactory, public CBaseObject {
    const CFactoryTemplate *const m_pTemplate;
    volatile LONG m_cRef;
    static LONG volatile m_cLocked;

public:
    explicit CClassFactory(const CFactoryTemplate *pTemplate);

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    static BOOL IsLocked() { return __atomic_load_n(&m_cLocked, __ATOMIC_SEQ_CST) > 0; }
};

/* Module-wide facts recorded by the module entry. */
extern HINSTANCE g_hInst;
extern DWORD g_amPlatform;

/* The kit's module entry: the module calls it at load (DLL_PROCESS_ATTACH)
 * and unload (DLL_PROCESS_DETACH). Always TRUE. */
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv);
NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();

#endif /* NV_COMBASE_H */
