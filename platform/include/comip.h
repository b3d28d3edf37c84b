/* Owning interface references (C++ only).
 *
 * _com_ptr_t<_com_IIID<IFoo, &IID_IFoo>> holds one reference to an IFoo and
 * releases it when replaced or destroyed; _COM_SMARTPTR_TYPEDEF(IFoo, IID_IFoo)
 * (comdef.h) names that type IFooPtr. The failure convention:
 *   - a call through an empty reference (operator->, operator*, AddRef,
 *     Release) raises _com_error(E_POINTER);
 *   - taking over a pointer of another interface type, or another reference,
 *     asks the object with QueryInterface: an E_NOINTERFACE answer leaves the
 *     new reference empty, any other failure raises _com_error;
 *   - CreateInstance and QueryInterface return their HRESULT and never throw.
 * One reference object belongs to one thread at a time, like a raw pointer. */
#ifndef NV_COMIP_H
#define NV_COMIP_H

#ifndef __cplusplus
#error comip.h is C++ only
#endif

#include "objbase.h"
#include <cstddef>

[[noreturn]] NVAPI_EXPORT void _com_issue_error(HRESULT hr);

/* Binds an interface type to its IID. */
template <typename _Interface, const IID *_IID> class _com_IIID {
public:
    typedef _Interface Interface;
    static _Interface *GetInterfacePtr() noexcept { return nullptr; }
    static _Interface &GetInterface() noexcept { return *GetInterfacePtr(); }
    static const IID &GetIID() noexcept { return *_IID; }
};

template <typename _IIID> class _com_ptr_t {
public:
    typedef _IIID ThisIIID;
    typedef typename _IIID::Interface Interface;

    static const IID &GetIID() noexcept { return ThisIIID::GetIID(); }

    _com_ptr_t() noexcept : m_pInterface(nullptr) {}
    /* Takes a new reference of the same interface (null, NULL and nullptr give an empty one). */
    _com_ptr_t(Interface *pInterface) noexcept : m_pInterface(pInterface) { _AddRef(); }
    /* fAddRef false attaches: the reference passed in becomes ours. */
    _com_ptr_t(Interface *pInterface, bool fAddRef) noexcept : m_pInterface(pInterface)
    {
        if (fAddRef)
            _AddRef();
    }
    _com_ptr_t(const _com_ptr_t &cp) noexcept : m_pInterface(cp.m_pInterface) { _AddRef(); }
    _com_ptr_t(_com_ptr_t &&cp) noexcept : m_pInterface(cp.m_pInterface) { cp.m_pInterface = nullptr; }

    /* Any other interface pointer or reference: QueryInterface. */
    template <typename _OtherIID> _com_ptr_t(const _com_ptr_t<_OtherIID> &p) : m_pInterface(nullptr)
    {
        _AcquireByQuery(p.GetInterfacePtr());
    }
    template <typename _InterfaceType> _com_ptr_t(_InterfaceType *p) : m_pInterface(nullptr)
    {
        _AcquireByQuery(p);
    }

    /* Creates an object; a failure other than E_NOINTERFACE raises. */
    explicit _com_ptr_t(const CLSID &clsid, IUnknown *pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL)
        : m_pInterface(nullptr)
    {
        HRESULT hr = CreateInstance(clsid, pOuter, dwClsContext);
        if (FAILED(hr) && hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }

    ~_com_ptr_t() { _Release(); }

    _com_ptr_t &operator=(const _com_ptr_t &cp) noexcept { return operator=(cp.m_pInterface); }
    _com_ptr_t &operator=(_com_ptr_t &&cp) noexcept
    {
        if (this != &cp) {
            _Release();
            m_pInterface = cp.m_pInterface;
            cp.m_pInterface = nullptr;
        }
        return *this;
    }
    _com_ptr_t &operator=(Interface *pInterface) noexcept
    {
        if (m_pInterface != pInterface) {
            Interface *pOld = m_pInterface;
            m_pInterface = pInterface;
            _AddRef();
            if (pOld)
                pOld->Release();
        }
        return *this;
    }
    template <typename _OtherIID> _com_ptr_t &operator=(const _com_ptr_t<_OtherIID> &p)
    {
        _AcquireByQuery(p.GetInterfacePtr());
        return *this;
    }
    template <typename _InterfaceType> _com_ptr_t &operator=(_InterfaceType *p)
    {
        _AcquireByQuery(p);
        return *this;
    }

    /* Replaces the held reference by pInterface without AddRef. */
    void Attach(Interface *pInterface) noexcept
    {
        _Release();
        m_pInterface = pInterface;
    }
    void Attach(Interface *pInterface, bool fAddRef) noexcept
    {
        _Release();
        m_pInterface = pInterface;
        if (fAddRef)
            _AddRef();
    }
    /* Hands the reference to the caller and empties this one. */
    Interface *Detach() noexcept
    {
        Interface *p = m_pInterface;
        m_pInterface = nullptr;
        return p;
    }

    void AddRef()
    {
        if (m_pInterface == nullptr)
            _com_issue_error(E_POINTER);
        m_pInterface->AddRef();
    }
    /* Releases the held reference and empties this one; raises E_POINTER when empty. */
    void Release()
    {
        if (m_pInterface == nullptr)
            _com_issue_error(E_POINTER);
        Interface *p = m_pInterface;
        m_pInterface = nullptr;
        p->Release();
    }

    Interface *GetInterfacePtr() const noexcept { return m_pInterface; }
    Interface *&GetInterfacePtr() noexcept { return m_pInterface; }
    operator Interface *() const noexcept { return m_pInterface; }
    explicit operator bool() const noexcept { return m_pInterface != nullptr; }
    bool operator!() const noexcept { return m_pInterface == nullptr; }

    Interface &operator*() const
    {
        if (m_pInterface == nullptr)
            _com_issue_error(E_POINTER);
        return *m_pInterface;
    }
    Interface *operator->() const
    {
        if (m_pInterface == nullptr)
            _com_issue_error(E_POINTER);
        return m_pInterface;
    }
    /* For out parameters: releases what is held first. */
    Interface **operator&() noexcept
    {
        _Release();
        return &m_pInterface;
    }

    /* Creation for this interface. A context with the local-server bit
     * creates the object for IUnknown, starts it with OleRun and then asks
     * it for this interface. Any failure leaves the reference empty. */
    HRESULT CreateInstance(const CLSID &rclsid, IUnknown *pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        _Release();
        HRESULT hr;
        if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
            IUnknown *pUnknown = nullptr;
            hr = CoCreateInstance(rclsid, pOuter, dwClsContext, IID_IUnknown, reinterpret_cast<void **>(&pUnknown));
            if (SUCCEEDED(hr)) {
                hr = OleRun(pUnknown);
                if (SUCCEEDED(hr))
                    hr = pUnknown->QueryInterface(GetIID(), reinterpret_cast<void **>(&m_pInterface));
                pUnknown->Release();
            }
        } else {
            hr = CoCreateInstance(rclsid, pOuter, dwClsContext, GetIID(), reinterpret_cast<void **>(&m_pInterface));
        }
        if (FAILED(hr))
            m_pInterface = nullptr;
        return hr;
    }

    /* The same, with the class given as its "{...}" text (no ProgIDs here). */
    HRESULT CreateInstance(LPCOLESTR clsidString, IUnknown *pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        CLSID clsid;
        HRESULT hr = CLSIDFromString(clsidString, &clsid);
        if (FAILED(hr)) {
            _Release();
            return hr;
        }
        return CreateInstance(clsid, pOuter, dwClsContext);
    }
    HRESULT CreateInstance(LPCSTR clsidString, IUnknown *pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) noexcept
    {
        OLECHAR wide[40];
        size_t n = 0;
        while (clsidString && clsidString[n] && n < 39) {
            wide[n] = static_cast<unsigned char>(clsidString[n]);
            ++n;
        }
        wide[n] = 0;
        return CreateInstance(clsidString ? static_cast<LPCOLESTR>(wide) : nullptr, pOuter, dwClsContext);
    }

    /* Asks the held object for another interface; E_POINTER when empty. */
    HRESULT QueryInterface(const IID &iid, void **pp) const noexcept
    {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        if (m_pInterface == nullptr)
            return E_POINTER;
        return m_pInterface->QueryInterface(iid, pp);
    }
    template <typename _InterfaceType> HRESULT QueryInterface(const IID &iid, _InterfaceType *&p) const noexcept
    {
        return QueryInterface(iid, reinterpret_cast<void **>(&p));
    }
    template <typename _InterfaceType> HRESULT QueryInterface(const IID &iid, _InterfaceType **p) const noexcept
    {
        return QueryInterface(iid, reinterpret_cast<void **>(p));
    }

    bool operator==(Interface *p) const noexcept { return m_pInterface == p; }
    bool operator!=(Interface *p) const noexcept { return m_pInterface != p; }
    /* References of other interface types compare by object identity. */
    template <typename _OtherIID> bool operator==(const _com_ptr_t<_OtherIID> &p) const
    {
        return _SameObject(p.GetInterfacePtr());
    }
    template <typename _OtherIID> bool operator!=(const _com_ptr_t<_OtherIID> &p) const
    {
        return !_SameObject(p.GetInterfacePtr());
    }

private:
    void _AddRef() noexcept
    {
        if (m_pInterface)
            m_pInterface->AddRef();
    }
    void _Release() noexcept
    {
        if (m_pInterface) {
            Interface *p = m_pInterface;
            m_pInterface = nullptr;
            p->Release();
        }
    }
    template <typename _InterfaceType> void _AcquireByQuery(_InterfaceType *p)
    {
        Interface *pNew = nullptr;
        HRESULT hr = E_NOINTERFACE;
        if (p != nullptr)
            hr = p->QueryInterface(GetIID(), reinterpret_cast<void **>(&pNew));
        if (FAILED(hr))
            pNew = nullptr;
        _Release();
        m_pInterface = pNew;
        if (FAILED(hr) && hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }
    template <typename _InterfaceType> bool _SameObject(_InterfaceType *p) const
    {
        if (static_cast<void *>(m_pInterface) == static_cast<void *>(p))
            return true;
        if (m_pInterface == nullptr || p == nullptr)
            return false;
        IUnknown *pA = nullptr;
        IUnknown *pB = nullptr;
        HRESULT hrA = m_pInterface->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pA));
        HRESULT hrB = p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pB));
        bool same = SUCCEEDED(hrA) && SUCCEEDED(hrB) && pA == pB;
        if (SUCCEEDED(hrA) && pA)
            pA->Release();
        if (SUCCEEDED(hrB) && pB)
            pB->Release();
        if (FAILED(hrA))
            _com_issue_error(hrA);
        if (FAILED(hrB))
            _com_issue_error(hrB);
        return same;
    }

    Interface *m_pInterface;
};

#endif /* NV_COMIP_H */
