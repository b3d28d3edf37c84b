// The module entry points of nvepochstore.so: the class factory of
// CLSID_EpochStore, unloading, and self-registration under
// HKEY_CLASSES_ROOT\CLSID\{86CD18D4-D795-43D4-B7CC-A45EFBF78E95}.
#include "EpochStore.h"

#include <winreg.h>

#include <dlfcn.h>
#include <new>
#include <string>

using nvep::g_moduleRefs;

namespace {

const char kClassKey[] = "CLSID\\{86CD18D4-D795-43D4-B7CC-A45EFBF78E95}";
const char kClassName[] = "Norvane Epoch Store";

class CFactory : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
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
    // The factory is static; its references do not keep the module loaded.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        return nvep::CreateEpochStore(riid, ppv);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            ++g_moduleRefs;
        else
            --g_moduleRefs;
        return S_OK;
    }
};

CFactory g_factory;

HRESULT RegResult(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT SetDefaultAndValue(const char *keyName, const std::string &defaultValue, const char *valueName,
                           const char *value)
{
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExA(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return RegResult(status);
    status = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(defaultValue.c_str()),
                            static_cast<DWORD>(defaultValue.size() + 1));
    if (status == ERROR_SUCCESS && valueName != nullptr)
        status = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                                static_cast<DWORD>(std::char_traits<char>::length(value) + 1));
    RegCloseKey(key);
    return RegResult(status);
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_EpochStore)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return g_moduleRefs.load() == 0 ? S_OK : S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&DllRegisterServer), &info) == 0 || info.dli_fname == nullptr)
        return E_FAIL;
    char resolved[4096];
    const char *path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    try {
        HRESULT hr = SetDefaultAndValue(kClassKey, kClassName, nullptr, nullptr);
        if (SUCCEEDED(hr))
            hr = SetDefaultAndValue((std::string(kClassKey) + "\\InprocServer32").c_str(), path, "ThreadingModel",
                                    "Both");
        return hr;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, kClassKey);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        return S_OK;
    return RegResult(status);
}
