// The module entry points of nvepochstore.so: the class factory of
// CLSID_EpochStore, unloading, and self-registration under
// HKEY_CLASSES_ROOT\CLSID\{86CD18D4-D795-43D4-B7CC-A45EFBF78E95}.
#include "EpochStore.h"

#include <NvComServer.h>

namespace {

const NvComServerClass kClass = {&CLSID_EpochStore, "Norvane Epoch Store", nvep::CreateEpochStore, &nvep::g_moduleRefs};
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
