// Creating the study data store object.
#include "StoreAccess.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace nvstudy {

namespace {

std::string ModuleBesideTool()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "nvdatastore.so";
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../lib/nvdatastore.so";
}

} // namespace

HRESULT CreateDataStore(INvDataStore **ppStore, std::string *pWhy)
{
    *ppStore = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_NvDataStore, nullptr, CLSCTX_INPROC_SERVER, IID_INvDataStore,
                                  reinterpret_cast<void **>(ppStore));
    if (SUCCEEDED(hr) && *ppStore != nullptr)
        return S_OK;
    *ppStore = nullptr;

    // Not registered (or not loadable from where the registry says): the
    // module of this build. It stays loaded for the life of the process.
    const std::string path = ModuleBesideTool();
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *pWhy = "cannot load the study data store " + path + ": " + dlerror();
        return REGDB_E_CLASSNOTREG;
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        *pWhy = path + " is not a COM module";
        return E_FAIL;
    }
    IClassFactory *pFactory = nullptr;
    hr = getClassObject(CLSID_NvDataStore, IID_IClassFactory, reinterpret_cast<void **>(&pFactory));
    if (SUCCEEDED(hr) && pFactory != nullptr) {
        hr = pFactory->CreateInstance(nullptr, IID_INvDataStore, reinterpret_cast<void **>(ppStore));
        pFactory->Release();
    }
    if (FAILED(hr) || *ppStore == nullptr) {
        *ppStore = nullptr;
        *pWhy = "the study data store cannot be created";
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

} // namespace nvstudy
