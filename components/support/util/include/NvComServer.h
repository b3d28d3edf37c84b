/* The entry points of an in-process COM server that serves one class, for
 * the components' modules (nvdatastore.so, nvepochstore.so): the class
 * factory (no aggregation; LockServer counts in the module's object count),
 * DllCanUnloadNow from that count, and self-registration under
 * HKEY_CLASSES_ROOT\CLSID\{clsid}: the friendly name, InprocServer32 with
 * the module's full path and ThreadingModel "Both".
 *
 * A module keeps one CNvComServerFactory for its class (static, so its
 * references do not keep the module loaded) and defines its four exports as
 * calls of the functions below. Any thread may call them. Static library
 * nvcomserver, linked into each module and private to it. */
#ifndef NV_COMSERVER_H
#define NV_COMSERVER_H

#include <unknwn.h>

#include <atomic>

struct NvComServerClass {
    const CLSID *pClsid;
    const char *pszFriendlyName;
    /* Makes a new object and queries it for riid. */
    HRESULT (*pfnCreate)(REFIID riid, void **ppv);
    /* The module's count of live objects and locks. */
    std::atomic<long> *pObjectCount;
};

class CNvComServerFactory : public IClassFactory
{
public:
    explicit CNvComServerFactory(const NvComServerClass &serverClass) : m_class(serverClass) {}

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    const NvComServerClass &Class() const { return m_class; }

private:
    const NvComServerClass &m_class;
};

/* DllGetClassObject: the factory for its class, CLASS_E_CLASSNOTAVAILABLE
 * for any other. */
HRESULT NvComServerGetClassObject(CNvComServerFactory &factory, REFCLSID rclsid, REFIID riid, void **ppv);
/* DllCanUnloadNow: S_OK while no object or lock is left. */
HRESULT NvComServerCanUnloadNow(const NvComServerClass &serverClass);
/* DllRegisterServer: pAddressInModule is any address inside the module (one
 * of its exports), from which its path is found. */
HRESULT NvComServerRegister(const NvComServerClass &serverClass, const void *pAddressInModule);
/* DllUnregisterServer: the class's key and everything below it; a class that
 * is not registered is S_OK. */
HRESULT NvComServerUnregister(const NvComServerClass &serverClass);

#endif /* NV_COMSERVER_H */
