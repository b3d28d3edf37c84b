// Object counting, the non-delegating unknown and the class factory.
#include "combase.h"

// Keeps the counts that govern how long objects and the module stay alive. CBaseObject counts live
// instances in m_cObjects, CClassFactory counts server locks in m_cLocked, and DllCanUnloadNow
// asks both classes. CUnknown adds a reference count of its own and points m_pUnknown at the outer
// object, or at its m_Inner when there is none. CClassFactory turns a catalogue template into an
// object whose first lasting reference belongs to the caller.
LONG volatile CBaseObject::m_cObjects = 0;
LONG volatile CClassFactory::m_cLocked = 0;

CBaseObject::CBaseObject(LPCTSTR pName) : m_pName(pName) { InterlockedIncrement(&m_cObjects); }

CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_Inner(), m_pUnknown(pUnk != nullptr ? pUnk : &m_Inner), m_cRef(0)
{
    m_Inner.m_pThis = this;
}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    // IUnknown is answered with m_Inner and not m_pUnknown, so an outer object gets hold of the
    // inner object itself rather than its own unknown back.
    if (IsEqualIID(riid, IID_IUnknown))
        return GetInterface(&m_Inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    LONG lRef = InterlockedIncrement(&m_cRef);
    return lRef > 1 ? (ULONG)lRef : 1u;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        // Guard against a re-entrant release during destruction.
        InterlockedIncrement(&m_cRef);
        // With the count put back to 1, an AddRef and Release pair made during destruction goes 1,
        // 2, 1 and does not reach this delete again.
        delete this;
        return 0;
    }
    return lRef > 1 ? (ULONG)lRef : 1u;
}

STDAPI GetInterface(LPUNKNOWN pUnk, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return NOERROR;
}

CClassFactory::CClassFactory(const CFactoryTemplate *pTemplate)
    : CBaseObject(NAME("Class Factory")), m_pTemplate(pTemplate), m_cRef(0)
{
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory *>(this);
        AddRef();
        return NOERROR;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        delete this;
        return 0;
    }
    return (ULONG)lRef;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv)
{
    if (pv == nullptr)
        return E_POINTER;
    *pv = nullptr;
    // An outer object must ask for IUnknown first, since that is the one request answered with the
    // non-delegating m_Inner.
    if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown))
        return E_NOINTERFACE;

    HRESULT hr = NOERROR;
    CUnknown *pObj = nullptr;
    try {
        pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    } catch (...) {
        pObj = nullptr;
        if (SUCCEEDED(hr))
            hr = E_OUTOFMEMORY;
    }
    if (pObj == nullptr)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete pObj;
        return hr;
    }
    // Hold a reference while asking, so a failed query frees the object.
    pObj->NonDelegatingAddRef();
    // The count starts at 0 and is 1 here. A failed query leaves it at 1, so the release below
    // deletes the object.
    hr = pObj->NonDelegatingQueryInterface(riid, pv);
    pObj->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock)
        InterlockedIncrement(&m_cLocked);
    else
        InterlockedDecrement(&m_cLocked);
    return NOERROR;
}
