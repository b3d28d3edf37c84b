// The single-class in-process server entry points shared by the components'
// modules.
#include "NvComServer.h"

#include <objbase.h>
#include <winreg.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <new>
#include <string>

namespace {

HRESULT RegResult(LSTATUS status)
{
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// "CLSID\{...}" of the class, as the registry names its key.
std::string ClassKey(REFCLSID clsid)
{
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    std::string key = "CLSID\\";
    for (const OLECHAR *p = text; *p; ++p)
        key += static_cast<char>(*p);
    return key;
}

HRESULT SetDefaultAndValue(const std::string &keyName, const std::string &defaultValue, const char *valueName,
                           const char *value)
{
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, &key, nullptr);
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

STDMETHODIMP CNvComServerFactory::QueryInterface(REFIID riid, void **ppv)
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

STDMETHODIMP CNvComServerFactory::CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (pOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    return m_class.pfnCreate(riid, ppv);
}

STDMETHODIMP CNvComServerFactory::LockServer(BOOL fLock)
{
    if (fLock)
        ++*m_class.pObjectCount;
    else
        --*m_class.pObjectCount;
    return S_OK;
}

HRESULT NvComServerGetClassObject(CNvComServerFactory &factory, REFCLSID rclsid, REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != *factory.Class().pClsid)
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

HRESULT NvComServerCanUnloadNow(const NvComServerClass &serverClass)
{
    return serverClass.pObjectCount->load() == 0 ? S_OK : S_FALSE;
}

HRESULT NvComServerRegister(const NvComServerClass &serverClass, const void *pAddressInModule)
{
    Dl_info info{};
    if (dladdr(pAddressInModule, &info) == 0 || info.dli_fname == nullptr)
        return E_FAIL;
    char resolved[PATH_MAX];
    const char *path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    try {
        const std::string key = ClassKey(*serverClass.pClsid);
        HRESULT hr = SetDefaultAndValue(key, serverClass.pszFriendlyName, nullptr, nullptr);
        if (SUCCEEDED(hr))
            hr = SetDefaultAndValue(key + "\\InprocServer32", path, "ThreadingModel", "Both");
        return hr;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NvComServerUnregister(const NvComServerClass &serverClass)
{
    try {
        const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, ClassKey(*serverClass.pClsid).c_str());
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
            return S_OK;
        return RegResult(status);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}
