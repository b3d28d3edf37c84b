// The registration routine's walk over the catalogue, seen through a filter
// mapper of the test's own served in place of the system's: the order of the
// filters, the stop at the first failure, the server keys kept when the
// mapper cannot unregister, and the fallback to the old filter mapper.
#include "ModuleTestSupport.h"

#include <uuids.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// What the fake mapper saw and how it answers. One test at a time.
struct CMapperScript {
    std::mutex lock;
    std::vector<CLSID> registered;   // RegisterFilter calls, in order
    std::vector<CLSID> unregistered; // UnregisterFilter calls for the analysis category
    int failRegisterAt = 0;          // the n-th RegisterFilter fails (1-based), 0: none
    bool failUnregister = false;     // UnregisterFilter from the analysis category fails
    int creations = 0;
    int failCreationsFrom = 0; // the n-th creation and every later one fail, 0: none
};
CMapperScript g_script;

class CFakeMapper final : public IFilterMapper2
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IFilterMapper2) {
            *ppv = static_cast<IFilterMapper2 *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return S_OK; }
    STDMETHODIMP UnregisterFilter(const CLSID *pCategory, LPCOLESTR, REFCLSID filter) override
    {
        std::lock_guard<std::mutex> hold(g_script.lock);
        if (pCategory && *pCategory == CLSID_NvAnalysisFilterCategory) {
            g_script.unregistered.push_back(filter);
            if (g_script.failUnregister)
                return E_ACCESSDENIED;
        }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); // counted as not registered
    }
    STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR, IMoniker **, const CLSID *, LPCOLESTR,
                                const REGFILTER2 *) override
    {
        std::lock_guard<std::mutex> hold(g_script.lock);
        g_script.registered.push_back(filter);
        return static_cast<int>(g_script.registered.size()) == g_script.failRegisterAt ? E_ACCESSDENIED : S_OK;
    }
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker **, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID *,
                                     const REGPINMEDIUM *, const CLSID *, BOOL, BOOL, DWORD, const GUID *,
                                     const REGPINMEDIUM *, const CLSID *) override
    {
        return E_NOTIMPL;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

class CFakeMapperFactory : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter)
            return CLASS_E_NOAGGREGATION;
        {
            std::lock_guard<std::mutex> hold(g_script.lock);
            ++g_script.creations;
            if (g_script.failCreationsFrom && g_script.creations >= g_script.failCreationsFrom)
                return REGDB_E_CLASSNOTREG;
        }
        CFakeMapper *p = new CFakeMapper;
        const HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
CFakeMapperFactory g_factory;

HRESULT GetFakeMapperFactory(REFCLSID, REFIID riid, LPVOID *ppv) { return g_factory.QueryInterface(riid, ppv); }

const CLSID kCatalogue[] = {CLSID_NvEpochFileWriter, CLSID_NvAverageFilter, CLSID_NvLegacyFileSource};

std::string ServerKey(REFCLSID clsid) { return "CLSID\\" + GuidText(clsid) + "\\InprocServer32"; }

class RegistrationWalkTest : public TempHiveTest
{
protected:
    void SetUp() override
    {
        TempHiveTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        std::lock_guard<std::mutex> hold(g_script.lock);
        g_script.registered.clear();
        g_script.unregistered.clear();
        g_script.failRegisterAt = 0;
        g_script.failUnregister = false;
        g_script.creations = 0;
        g_script.failCreationsFrom = 0;
    }
    void TearDown() override
    {
        UseFakeMapper(false);
        CoUninitialize();
        TempHiveTest::TearDown();
    }
    static void UseFakeMapper(bool on)
    {
        NvCoRegisterBuiltinClass(CLSID_FilterMapper2, on ? GetFakeMapperFactory : nullptr);
    }
};

// The filters reach the mapper in the catalogue's order: writer, average
// filter, source.
TEST_F(RegistrationWalkTest, RegistersTheFiltersInTheCataloguesOrder)
{
    UseFakeMapper(true);
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    EXPECT_EQ(std::vector<CLSID>(std::begin(kCatalogue), std::end(kCatalogue)), g_script.registered);
    for (REFCLSID clsid : kCatalogue)
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ServerKey(clsid)));
}

// The first filter the mapper refuses ends the walk with its result: the
// filters after it are not offered.
TEST_F(RegistrationWalkTest, StopsAtTheFirstFilterTheMapperRefuses)
{
    UseFakeMapper(true);
    g_script.failRegisterAt = 2;
    EXPECT_EQ(E_ACCESSDENIED, Module().DllRegisterServer());
    EXPECT_EQ((std::vector<CLSID>{CLSID_NvEpochFileWriter, CLSID_NvAverageFilter}), g_script.registered);
}

// When the mapper cannot unregister a filter, the walk stops there and the
// server keys stay, so the registration is not left half removed.
TEST_F(RegistrationWalkTest, KeepsTheServerKeysWhenTheMapperCannotUnregister)
{
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    UseFakeMapper(true);
    g_script.failUnregister = true;
    EXPECT_EQ(E_ACCESSDENIED, Module().DllUnregisterServer());
    EXPECT_EQ(std::vector<CLSID>{CLSID_NvEpochFileWriter}, g_script.unregistered);
    for (REFCLSID clsid : kCatalogue)
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ServerKey(clsid))) << GuidText(clsid);
}

// Without IFilterMapper2 for the walk, the old filter mapper lists the
// filters (under the default category, the only one it knows).
TEST_F(RegistrationWalkTest, FallsBackToTheOldFilterMapper)
{
    UseFakeMapper(true);
    g_script.failCreationsFrom = 2; // the category is made, then no IFilterMapper2
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    EXPECT_TRUE(g_script.registered.empty());
    for (REFCLSID clsid : kCatalogue)
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT,
                              "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + GuidText(clsid)))
            << GuidText(clsid);
}

} // namespace
