#define INITGUID // this unit defines the streaming layer's GUIDs for the test program
#include "ModuleTestSupport.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

const FilterModule &Module()
{
    static FilterModule s_module = [] {
        FilterModule m = {};
        void *h = dlopen(NV_TEST_FILTERS_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            ADD_FAILURE() << "cannot load " << NV_TEST_FILTERS_MODULE << ": " << dlerror();
            return m;
        }
        m.DllGetClassObject = reinterpret_cast<decltype(m.DllGetClassObject)>(dlsym(h, "DllGetClassObject"));
        m.DllCanUnloadNow = reinterpret_cast<decltype(m.DllCanUnloadNow)>(dlsym(h, "DllCanUnloadNow"));
        m.DllRegisterServer = reinterpret_cast<decltype(m.DllRegisterServer)>(dlsym(h, "DllRegisterServer"));
        m.DllUnregisterServer = reinterpret_cast<decltype(m.DllUnregisterServer)>(dlsym(h, "DllUnregisterServer"));
        char real[PATH_MAX];
        m.path = realpath(NV_TEST_FILTERS_MODULE, real) ? real : NV_TEST_FILTERS_MODULE;
        return m;
    }();
    if (!s_module.DllGetClassObject || !s_module.DllCanUnloadNow || !s_module.DllRegisterServer ||
        !s_module.DllUnregisterServer)
        ADD_FAILURE() << "nvfilters.so lacks one of its four entry points";
    return s_module;
}

IBaseFilter *CreateFilter(REFCLSID clsid)
{
    IClassFactory *pFactory = nullptr;
    if (FAILED(Module().DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void **>(&pFactory))))
        return nullptr;
    IBaseFilter *pFilter = nullptr;
    pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&pFilter));
    pFactory->Release();
    return pFilter;
}

void TempHiveTest::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvfilters-hive-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    ASSERT_GE(fd, 0);
    close(fd);
    m_hivePath = buf.data();
    setenv("NV_REGISTRY", m_hivePath.c_str(), 1);
}

void TempHiveTest::TearDown()
{
    if (!m_hivePath.empty()) {
        unlink(m_hivePath.c_str());
        unlink((m_hivePath + ".lock").c_str()); // the runtime's lock file beside a hive it wrote
    }
}

std::string TempHiveTest::HiveText() const
{
    std::ifstream in(m_hivePath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string GuidText(REFGUID guid)
{
    OLECHAR w[40];
    StringFromGUID2(guid, w, 40);
    std::string s;
    for (int i = 0; w[i]; ++i)
        s += static_cast<char>(w[i]);
    return s;
}

bool ReadRegString(HKEY root, const std::string &key, const char *value, std::string *out)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    char data[1024] = {};
    DWORD type = 0, cb = sizeof data - 1;
    LSTATUS status = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<LPBYTE>(data), &cb);
    RegCloseKey(h);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *out = data;
    return true;
}

bool KeyExists(HKEY root, const std::string &key)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

std::vector<ListedFilter> ListAnalysisCategory()
{
    std::vector<ListedFilter> out;
    INvFilterEnumerator *pEnum = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_NvFilterEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_INvFilterEnumerator,
                                  reinterpret_cast<void **>(&pEnum));
    EXPECT_EQ(S_OK, hr) << "filter enumerator";
    if (FAILED(hr))
        return out;
    ULONG count = 0;
    EXPECT_EQ(S_OK, pEnum->GetCount(CLSID_NvAnalysisFilterCategory, &count));
    for (ULONG i = 0; i < count; ++i) {
        ListedFilter f = {};
        BSTR name = nullptr;
        if (pEnum->GetFilter(CLSID_NvAnalysisFilterCategory, i, &f.clsid, &name, &f.merit) != S_OK)
            break;
        for (UINT k = 0; name && k < SysStringLen(name); ++k)
            f.name += static_cast<char>(name[k]);
        SysFreeString(name);
        out.push_back(f);
    }
    pEnum->Release();
    return out;
}
