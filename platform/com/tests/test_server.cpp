// A tiny in-process server for the runtime's tests: one class whose object
// answers ITestObject and IRunnableObject, a class factory, and the module
// exports. DllCanUnloadNow answers S_OK once no object and no lock is left.
#include "test_server.h"

#include <atomic>
#include <new>

namespace {

// Serves one COM class along the usual path: DllGetClassObject hands out a static factory, whose
// CreateInstance makes the object, and callers move between its two interfaces with
// QueryInterface. Run, called through one interface, changes what GetValue reports through the
// other, so a test can see that both reach the same object. Live objects and server locks share
// one counter, which DllCanUnloadNow reads. The registration exports answer E_NOTIMPL, so registry
// entries have to be written from outside.
const CLSID CLSID_TestObject = NV_TEST_CLSID_INIT;
const IID IID_ITestObject = NV_TEST_IID_INIT;

std::atomic<long> g_objects{0}; // live objects plus server locks

// The test object; one reference count shared by both interfaces.
class CTestObject : public ITestObject, public IRunnableObject {
public:
    CTestObject() { ++g_objects; }
    virtual ~CTestObject() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        // IUnknown goes through the ITestObject base whichever interface was asked, so comparing
        // IUnknown pointers identifies the object. The casts matter because the two bases sit at
        // different addresses.
        if (riid == IID_IUnknown || riid == IID_ITestObject)
            *ppv = static_cast<ITestObject *>(this);
        else if (riid == IID_IRunnableObject)
            *ppv = static_cast<IRunnableObject *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because m_refs is gone once the object deletes itself.
        long n = --m_refs;
        if (n == 0) {
            delete this;
            // The module's count drops last: after it only the return runs here.
            --g_objects;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetValue(LONG *pValue) override
    {
        if (pValue == nullptr)
            return E_POINTER;
        *pValue = NV_TEST_VALUE + (m_running ? 1000 : 0);
        return S_OK;
    }
    STDMETHODIMP GetRunningClass(LPCLSID lpClsid) override
    {
        if (lpClsid == nullptr)
            return E_POINTER;
        *lpClsid = CLSID_TestObject;
        return S_OK;
    }
    STDMETHODIMP Run(void *) override
    {
        // Nothing clears this flag again: GetValue reports 42 before the first Run and 1042 from
        // then on.
        m_running = true;
        return S_OK;
    }
    STDMETHODIMP_(BOOL) IsRunning() override { return m_running; }
    STDMETHODIMP LockRunning(BOOL, BOOL) override { return S_OK; }
    STDMETHODIMP SetContainedObject(BOOL) override { return S_OK; }

private:
    // Starts at 1, the creator's own reference, which CreateInstance gives up.
    std::atomic<long> m_refs{1};
    bool m_running = false;
};

class CFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is never deleted, so the counts are constants. Holding it does not delay
    // unloading; LockServer does that.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; } // static object
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        CTestObject *p = new (std::nothrow) CTestObject;
        if (p == nullptr)
            return E_OUTOFMEMORY;
        // On success the count goes 1, 2, then back to 1 with the Release below, leaving the
        // caller's reference. If the interface is refused, that same Release takes it from 1 to 0
        // and destroys the object.
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        // Each TRUE needs a matching FALSE: with one object and one lock the counter is 2, and
        // both must go before unloading is allowed.
        if (fLock)
            ++g_objects;
        else
            --g_objects;
        return S_OK;
    }
};

CFactory g_factory;

} // namespace

extern "C" {

NVAPI_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TestObject)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

NVAPI_EXPORT HRESULT DllCanUnloadNow(void) { return g_objects == 0 ? S_OK : S_FALSE; }

NVAPI_EXPORT HRESULT DllRegisterServer(void) { return E_NOTIMPL; }

NVAPI_EXPORT HRESULT DllUnregisterServer(void) { return E_NOTIMPL; }
}
