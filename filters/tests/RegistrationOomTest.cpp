// Registration when memory runs out: DllRegisterServer and
// DllUnregisterServer answer with an error HRESULT, never an exception out
// of the export. This binary replaces the global operator new so that one
// thread's n-th allocation can be made to fail.
#include "ModuleTestSupport.h"
#include "failing_new.h"

#include <vector>

namespace {

class RegistrationOomTest : public TempHiveTest
{
protected:
    void SetUp() override
    {
        TempHiveTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override
    {
        CoUninitialize();
        TempHiveTest::TearDown();
    }
};

bool AllRegistered(bool registered)
{
    for (REFCLSID clsid : {CLSID_NvEpochFileWriter, CLSID_NvAverageFilter, CLSID_NvLegacyFileSource})
        if (KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(clsid) + "\\InprocServer32") != registered)
            return false;
    return ListAnalysisCategory().size() == (registered ? 3u : 0u);
}

// Fails the k-th allocation of the call, each try starting from the state
// that prepare makes; every try must give an HRESULT, and S_OK only when
// the work is really done. A registration makes thousands of allocations
// (each registry call reads the hive), so the first ones and then points
// spread over the whole call are tried.
void FailAllocations(const char *what, HRESULT (*prepare)(), HRESULT (*call)(), bool registeredAfter)
{
    constexpr long kUnlimited = 1L << 40;
    ASSERT_EQ(S_OK, prepare());
    g_nvAllocationsLeft = kUnlimited;
    EXPECT_EQ(S_OK, call()) << what;
    const long total = kUnlimited - g_nvAllocationsLeft;
    g_nvAllocationsLeft = -1;
    std::vector<long> points;
    for (long k = 0; k < 20 && k < total; ++k)
        points.push_back(k);
    for (long i = 1; i < 30; ++i)
        points.push_back(total * i / 30);
    for (long k : points) {
        ASSERT_EQ(S_OK, prepare());
        g_nvAllocationsLeft = k;
        HRESULT hr = S_OK;
        try {
            hr = call();
        } catch (...) {
            g_nvAllocationsLeft = -1;
            ADD_FAILURE() << what << ": an exception left the export at allocation " << k;
            continue;
        }
        g_nvAllocationsLeft = -1;
        if (SUCCEEDED(hr)) {
            EXPECT_TRUE(AllRegistered(registeredAfter))
                << what << " reported success without doing its work, out of memory at allocation " << k;
        }
    }
}

TEST_F(RegistrationOomTest, RunningOutOfMemoryIsAnHresult)
{
    const FilterModule &m = Module();
    FailAllocations("DllRegisterServer", m.DllUnregisterServer, m.DllRegisterServer, true);
    FailAllocations("DllUnregisterServer", m.DllRegisterServer, m.DllUnregisterServer, false);
}

} // namespace
