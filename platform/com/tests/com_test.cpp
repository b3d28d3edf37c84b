// The COM runtime: initialisation, creation of in-process servers through
// the registry and the built-in table, and unloading.
#include "test_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fstream>
#include <thread>

namespace {

const CLSID CLSID_TestObject = NV_TEST_CLSID_INIT;
const IID IID_ITestObject = NV_TEST_IID_INIT;
const CLSID CLSID_Unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

bool ServerLoaded()
{
    void *h = dlopen(NV_TEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

class ComTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, CoInitialize(nullptr)); }
    void TearDown() override
    {
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    CTempHive m_hive;
};

TEST(ComInit, CountedPerThread)
{
    CTempHive hive;
    void *pv = reinterpret_cast<void *>(1);
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_Unknown, nullptr, 7, IID_IUnknown, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(S_OK, CoInitialize(nullptr));
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED)) << "not counted";
    EXPECT_EQ(E_INVALIDARG, CoInitializeEx(nullptr, 0x100));

    // Another thread has its own count.
    std::thread([] {
        void *p = nullptr;
        EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetClassObject(CLSID_Unknown, 7, nullptr, IID_IClassFactory, &p));
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    }).join();

    CoUninitialize();
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_Unknown, nullptr, 7, IID_IUnknown, &pv))
        << "still initialised once";
    CoUninitialize();
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(CLSID_Unknown, nullptr, 7, IID_IUnknown, &pv));
    CoUninitialize(); // one too many does no harm
    EXPECT_EQ(S_OK, OleInitialize(nullptr));
    OleUninitialize();
}

TEST_F(ComTest, CreatesARegisteredServerAndUnloadsItWhenUnused)
{
    ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, NV_TEST_SERVER_PATH));
    CoFreeUnusedLibraries();
    ASSERT_FALSE(ServerLoaded());

    ITestObject *pObject = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_ITestObject,
                                     reinterpret_cast<void **>(&pObject)));
    LONG value = 0;
    EXPECT_EQ(S_OK, pObject->GetValue(&value));
    EXPECT_EQ(NV_TEST_VALUE, value);
    EXPECT_TRUE(ServerLoaded());

    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded()) << "an object is still alive";

    // A second object comes from the same loaded module.
    IUnknown *pOther = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void **>(&pOther)));
    pOther->Release();
    pObject->Release();

    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());

    // And it loads again on demand.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_ITestObject,
                                     reinterpret_cast<void **>(&pObject)));
    pObject->Release();
}

TEST_F(ComTest, LockedFactoryKeepsTheServerLoaded)
{
    ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, NV_TEST_SERVER_PATH));
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void **>(&pFactory)));
    pFactory->LockServer(TRUE);
    pFactory->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded());
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void **>(&pFactory)));
    pFactory->LockServer(FALSE);
    pFactory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

struct FailureCase {
    const char *label;
    const char *server; // registered path; null registers nothing
    DWORD context;
    HRESULT expected;
};

TEST_F(ComTest, CreationFailuresGiveTheirCodes)
{
    std::string notElf = m_hive.Path() + ".notelf.so";
    std::ofstream(notElf) << "not a shared library\n";
    const FailureCase cases[] = {
        {"unknown class", nullptr, 7, REGDB_E_CLASSNOTREG},
        {"missing server file", "/nonexistent/nvnothing.so", 7, CO_E_DLLNOTFOUND},
        {"not loadable", notElf.c_str(), 7, CO_E_DLLNOTFOUND},
        {"no DllGetClassObject", NV_NOENTRY_PATH, 7, CO_E_ERRORINDLL},
        {"empty server path", "", 7, CO_E_DLLNOTFOUND},
        {"local server only", NV_TEST_SERVER_PATH, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
        {"handler only", NV_TEST_SERVER_PATH, CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},
        {"no context", NV_TEST_SERVER_PATH, 0, E_INVALIDARG},
    };
    for (const auto &c : cases) {
        RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID");
        if (c.server) {
            ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, c.server));
        }
        void *pv = reinterpret_cast<void *>(1);
        EXPECT_EQ(c.expected, CoCreateInstance(CLSID_TestObject, nullptr, c.context, IID_IUnknown, &pv)) << c.label;
        EXPECT_EQ(nullptr, pv) << c.label;
        pv = reinterpret_cast<void *>(1);
        EXPECT_EQ(c.expected, CoGetClassObject(CLSID_TestObject, c.context, nullptr, IID_IClassFactory, &pv))
            << c.label;
        EXPECT_EQ(nullptr, pv) << c.label;
    }
    unlink(notElf.c_str());

    // Registered, but an InprocServer32 key without a default value.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID");
    HKEY h = nullptr;
    RegCreateKeyA(HKEY_CLASSES_ROOT, ("CLSID\\" + ClsidText(CLSID_TestObject) + "\\InprocServer32").c_str(), &h);
    RegCloseKey(h);
    void *pv = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IUnknown, &pv));

    // Errors of the server itself come back as they are.
    ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, NV_TEST_SERVER_PATH));
    EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(E_POINTER, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IUnknown, nullptr));
    EXPECT_EQ(E_POINTER, CoGetClassObject(CLSID_TestObject, 7, nullptr, IID_IClassFactory, nullptr));
    IUnknown *pOuter = reinterpret_cast<IUnknown *>(&pv);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(CLSID_TestObject, pOuter, 7, IID_IUnknown, &pv));
}

TEST_F(ComTest, CorruptHiveIsAReadError)
{
    m_hive.Write("not a hive\n");
    void *pv = nullptr;
    EXPECT_EQ(REGDB_E_READREGDB, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IUnknown, &pv));
    EXPECT_EQ("not a hive\n", m_hive.Read());
}

// A class a program serves itself through the built-in table.
struct CBuiltinFactory : public IClassFactory {
    static int s_calls;
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *, REFIID, void **ppv) override
    {
        ++s_calls;
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
int CBuiltinFactory::s_calls = 0;
CBuiltinFactory g_builtinFactory;

HRESULT BuiltinGetClassObject(REFCLSID, REFIID riid, LPVOID *ppv) { return g_builtinFactory.QueryInterface(riid, ppv); }

TEST_F(ComTest, BuiltinClassesWinOverTheRegistry)
{
    ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, NV_TEST_SERVER_PATH));
    ASSERT_EQ(S_OK, NvCoRegisterBuiltinClass(CLSID_TestObject, BuiltinGetClassObject));
    void *pv = nullptr;
    EXPECT_EQ(E_OUTOFMEMORY, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IUnknown, &pv));
    EXPECT_EQ(1, CBuiltinFactory::s_calls);
    EXPECT_FALSE(ServerLoaded());

    ASSERT_EQ(S_OK, NvCoRegisterBuiltinClass(CLSID_TestObject, nullptr));
    EXPECT_EQ(S_FALSE, NvCoRegisterBuiltinClass(CLSID_TestObject, nullptr));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_IUnknown, &pv));
    static_cast<IUnknown *>(pv)->Release();
}

TEST_F(ComTest, SystemComponentsComeFromTheModuleBesideTheRuntime)
{
    const CLSID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
    Dl_info info;
    ASSERT_NE(0, dladdr(reinterpret_cast<void *>(&CoCreateInstance), &info));
    std::string dir = info.dli_fname;
    dir = dir.substr(0, dir.rfind('/'));
    void *pv = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, 7, IID_IUnknown, &pv);
    if (access((dir + "/nvdshow.so").c_str(), F_OK) != 0) {
        EXPECT_EQ(REGDB_E_CLASSNOTREG, hr);
    } else {
        EXPECT_EQ(S_OK, hr) << "nvdshow.so is present";
        if (pv)
            static_cast<IUnknown *>(pv)->Release();
    }
}

TEST_F(ComTest, ThreadsCreateAndFreeConcurrently)
{
    ASSERT_EQ(ERROR_SUCCESS, RegisterInprocServer(CLSID_TestObject, NV_TEST_SERVER_PATH));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 50; ++i) {
                ITestObject *p = nullptr;
                if (CoCreateInstance(CLSID_TestObject, nullptr, 7, IID_ITestObject, reinterpret_cast<void **>(&p)) !=
                    S_OK) {
                    ++failures;
                    continue;
                }
                LONG v = 0;
                if (p->GetValue(&v) != S_OK || v != NV_TEST_VALUE)
                    ++failures;
                p->Release();
                CoFreeUnusedLibraries();
            }
            CoUninitialize();
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

} // namespace
