// The module entry points of nvdatastore.so: the class factory of
// CLSID_NvDataStore, unloading, and self-registration under
// HKEY_CLASSES_ROOT\CLSID\{A065282A-DE47-11D3-A8E5-00105AA89390}.
#include "DataStore.h"

#include <NvComServer.h>

namespace {

const NvComServerClass kClass = {&CLSID_NvDataStore, "Norvane Study Data Store", nvds::CreateDataStore, &nvds::g_moduleRefs};
CNvComServerFactory g_factory(kClass);

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    return NvComServerGetClassObject(g_factory, rclsid, riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return NvComServerCanUnloadNow(kClass);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    return NvComServerRegister(kClass, reinterpret_cast<const void *>(&DllRegisterServer));
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    return NvComServerUnregister(kClass);
}
