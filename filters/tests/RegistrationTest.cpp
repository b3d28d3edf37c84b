// DllRegisterServer / DllUnregisterServer against a temporary hive: the
// server keys, the analysis category's listing, registering twice,
// unregistering (also what another tool added) and a thread without COM.
#include "ModuleTestSupport.h"

#include <algorithm>
#include <thread>

namespace {

struct Expected {
    CLSID clsid;
    const char *name;
    DWORD merit;
};
const Expected kFilters[] = {
    {CLSID_NvEpochFileWriter, "Norvane Epoch File Writer", 0x00600000},
    {CLSID_NvAverageFilter, "Norvane Average Filter", 0x00200000},
    {CLSID_NvLegacyFileSource, "Norvane Legacy File Source", 0x00600000},
};

std::string ClsidKey(REFCLSID clsid) { return "CLSID\\" + GuidText(clsid); }

class RegistrationTest : public TempHiveTest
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

    // Each expected filter listed exactly once with its name and merit, and nothing else.
    void ExpectListedOnce()
    {
        std::vector<ListedFilter> listed = ListAnalysisCategory();
        EXPECT_EQ(3u, listed.size());
        for (const Expected &e : kFilters) {
            auto n = std::count_if(listed.begin(), listed.end(), [&](const ListedFilter &f) { return f.clsid == e.clsid; });
            EXPECT_EQ(1, n) << e.name;
            for (const ListedFilter &f : listed)
                if (f.clsid == e.clsid) {
                    EXPECT_EQ(e.name, f.name);
                    EXPECT_EQ(e.merit, f.merit) << e.name;
                }
        }
    }
};

TEST_F(RegistrationTest, WritesServerKeysForEveryFilter)
{
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    for (const Expected &e : kFilters) {
        SCOPED_TRACE(e.name);
        std::string value;
        ASSERT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, ClsidKey(e.clsid), nullptr, &value));
        EXPECT_EQ(e.name, value);
        ASSERT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, ClsidKey(e.clsid) + "\\InprocServer32", nullptr, &value));
        EXPECT_EQ(Module().path, value);
        ASSERT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, ClsidKey(e.clsid) + "\\InprocServer32", "ThreadingModel", &value));
        EXPECT_EQ("Both", value);
    }
    // The key name is the registry form of the class id.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID\\{A5C352D5-DE6C-4219-8304-55D7F77FA2C6}\\InprocServer32"));
}

TEST_F(RegistrationTest, CategoryListsEachFilterOnceAfterRegisteringTwice)
{
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    ExpectListedOnce();
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    ExpectListedOnce();
}

TEST_F(RegistrationTest, UnregisterRemovesKeysAndListing)
{
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    // Something another tool put below a server key goes too.
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyA(HKEY_CLASSES_ROOT, (ClsidKey(CLSID_NvAverageFilter) + "\\Extra\\Deeper").c_str(), &h));
    RegCloseKey(h);

    ASSERT_EQ(S_OK, Module().DllUnregisterServer());
    for (const Expected &e : kFilters)
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKey(e.clsid))) << e.name;
    EXPECT_TRUE(ListAnalysisCategory().empty());

    // Unregistering what is not registered succeeds.
    EXPECT_EQ(S_OK, Module().DllUnregisterServer());
}

TEST_F(RegistrationTest, WithoutComOnTheThreadNothingIsWritten)
{
    const std::string before = HiveText();
    HRESULT hr = S_OK;
    std::thread([&hr] { hr = Module().DllRegisterServer(); }).join();
    EXPECT_EQ(CO_E_NOTINITIALIZED, hr);
    EXPECT_EQ(before, HiveText());
    for (const Expected &e : kFilters)
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKey(e.clsid))) << e.name;
}

} // namespace
