// DllRegisterServer / DllUnregisterServer against a temporary hive: the
// server keys, the analysis category's listing, registering twice,
// unregistering (also what another tool added) and a thread without COM.
#include "ModuleTestSupport.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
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

// {083863F1-70DE-11D0-BD40-00A0C911CE86} and {DA4E3DA0-D07D-11D0-BD50-00A0C911CE86}: the mapper's
// default category and the list of categories, as its registry layout names them.
const char kDefaultCategory[] = "{083863F1-70DE-11D0-BD40-00A0C911CE86}";
const char kCategoryList[] = "{DA4E3DA0-D07D-11D0-BD50-00A0C911CE86}";

std::string InstanceKey(const std::string &category, REFCLSID clsid)
{
    return "CLSID\\" + category + "\\Instance\\" + GuidText(clsid);
}

bool ReadRegValue(const std::string &key, const char *value, DWORD wantType, std::vector<BYTE> *out)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, cb = 0;
    LSTATUS status = RegQueryValueExA(h, value, nullptr, &type, nullptr, &cb);
    out->assign(cb, 0);
    if (status == ERROR_SUCCESS && cb)
        status = RegQueryValueExA(h, value, nullptr, &type, out->data(), &cb);
    RegCloseKey(h);
    return status == ERROR_SUCCESS && type == wantType;
}

// One pin as the mapper keeps it in an instance's FilterData.
struct StoredPin {
    std::string name;
    DWORD flags;
    std::string connectsToPin; // "-" for none
    std::vector<std::pair<GUID, GUID>> types;
    bool operator==(const StoredPin &) const = default;
};
struct StoredFilter {
    DWORD version = 0, merit = 0;
    std::vector<StoredPin> pins;
};

// Reads FilterData (version, merit, pins; every connects-to filter must be
// GUID_NULL). False when the blob is cut short.
bool ParseFilterData(const std::vector<BYTE> &blob, StoredFilter *out)
{
    size_t at = 0;
    auto take = [&](void *dst, size_t n) {
        if (blob.size() - at < n)
            return false;
        std::memcpy(dst, blob.data() + at, n);
        at += n;
        return true;
    };
    auto text = [&](std::string *s, bool mayBeNone) {
        DWORD len = 0;
        if (!take(&len, 4))
            return false;
        if (len == 0xFFFFFFFFu && mayBeNone) {
            *s = "-";
            return true;
        }
        s->clear();
        for (DWORD i = 0; i < len; ++i) {
            char16_t c = 0;
            if (!take(&c, 2))
                return false;
            *s += static_cast<char>(c);
        }
        return true;
    };
    DWORD count = 0;
    if (!take(&out->version, 4) || !take(&out->merit, 4) || !take(&count, 4))
        return false;
    for (DWORD p = 0; p < count; ++p) {
        StoredPin pin = {};
        GUID toFilter = {};
        DWORD types = 0;
        if (!take(&pin.flags, 4) || !take(&toFilter, sizeof toFilter) || !text(&pin.name, false) ||
            !text(&pin.connectsToPin, true) || !take(&types, 4))
            return false;
        EXPECT_EQ(GUID_NULL, toFilter) << pin.name;
        for (DWORD t = 0; t < types; ++t) {
            std::pair<GUID, GUID> type;
            if (!take(&type.first, sizeof(GUID)) || !take(&type.second, sizeof(GUID)))
                return false;
            pin.types.push_back(type);
        }
        out->pins.push_back(pin);
    }
    return at == blob.size();
}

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

// What the mapper keeps: the category with its name and merit (left in
// place by unregistering) and each filter's merit and pins.
TEST_F(RegistrationTest, MapperKeepsTheCategoryAndEachFiltersPins)
{
    ASSERT_EQ(S_OK, Module().DllRegisterServer());
    const std::string categoryKey = std::string("CLSID\\") + kCategoryList + "\\Instance\\" +
                                    GuidText(CLSID_NvAnalysisFilterCategory);
    std::string name;
    EXPECT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, categoryKey, "FriendlyName", &name));
    EXPECT_EQ("Norvane Analysis Filters", name);
    std::vector<BYTE> merit;
    ASSERT_TRUE(ReadRegValue(categoryKey, "Merit", REG_DWORD, &merit));
    ASSERT_EQ(4u, merit.size());
    EXPECT_EQ(0x00200000u, merit[0] | merit[1] << 8 | merit[2] << 16 | static_cast<DWORD>(merit[3]) << 24);

    const DWORD kOut = REG_PINFLAG_B_OUTPUT;
    const struct {
        CLSID clsid;
        DWORD merit;
        std::vector<StoredPin> pins;
    } cases[] = {
        {CLSID_NvEpochFileWriter, 0x00600000, {{"StageDataIn", 0, "-", {{MEDIATYPE_NvStageData, GUID_NULL}}}}},
        {CLSID_NvAverageFilter,
         0x00200000,
         {{"Input", 0, "Output", {{MEDIATYPE_NvWaveData, GUID_NULL}}},
          {"Output", kOut, "Input", {{MEDIATYPE_NvSummaryData, GUID_NULL}}}}},
        {CLSID_NvLegacyFileSource, 0x00600000, {{"WaveDataOut", kOut, "-", {{MEDIATYPE_NvWaveData, GUID_NULL}}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(GuidText(c.clsid));
        std::vector<BYTE> blob;
        ASSERT_TRUE(ReadRegValue(InstanceKey(GuidText(CLSID_NvAnalysisFilterCategory), c.clsid), "FilterData",
                                 REG_BINARY, &blob));
        StoredFilter stored;
        ASSERT_TRUE(ParseFilterData(blob, &stored));
        EXPECT_EQ(1u, stored.version);
        EXPECT_EQ(c.merit, stored.merit);
        EXPECT_TRUE(c.pins == stored.pins);
    }

    ASSERT_EQ(S_OK, Module().DllUnregisterServer());
    EXPECT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, categoryKey, "FriendlyName", &name)) << "the category stays";
}

// Entries an older registration left under the default category go, both
// when registering and when unregistering.
TEST_F(RegistrationTest, DefaultCategoryEntriesAreRemoved)
{
    IFilterMapper2 *pMapper = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                     reinterpret_cast<void **>(&pMapper)));
    auto plant = [&] {
        for (const Expected &e : kFilters) {
            REGFILTER2 rf2 = {};
            rf2.dwVersion = 1;
            rf2.dwMerit = e.merit;
            ASSERT_EQ(S_OK, pMapper->RegisterFilter(e.clsid, u"old entry", nullptr, nullptr, nullptr, &rf2));
            ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, InstanceKey(kDefaultCategory, e.clsid)));
        }
    };
    plant();
    EXPECT_EQ(S_OK, Module().DllRegisterServer());
    for (const Expected &e : kFilters)
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, InstanceKey(kDefaultCategory, e.clsid))) << e.name;
    plant();
    EXPECT_EQ(S_OK, Module().DllUnregisterServer());
    for (const Expected &e : kFilters)
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, InstanceKey(kDefaultCategory, e.clsid))) << e.name;
    pMapper->Release();
}

// Copies of the module at paths that cannot be registered: a folder whose
// name is not text in the code page (a byte that is no UTF-8), which would
// be written as a path no loader finds, and a path that fills the whole
// 260-character buffer, which would be written cut. Each fails and writes
// nothing.
TEST_F(RegistrationTest, AModulePathThatCannotBeWrittenWholeIsRefused)
{
    const std::string dir = m_hivePath + ".d";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    std::string longDir = dir + "/";
    longDir += std::string(std::max<size_t>(1, 260 - longDir.size() - std::strlen("/nvfilters.so")), 'p');
    const struct {
        std::string folder;
        HRESULT expected;
    } cases[] = {
        {dir + "/bad\xff", HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
        {longDir, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.size());
        ASSERT_EQ(0, mkdir(c.folder.c_str(), 0700));
        const std::string copy = c.folder + "/nvfilters.so";
        {
            std::ifstream in(Module().path, std::ios::binary);
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf();
            ASSERT_TRUE(out.good());
        }
        void *h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, h) << dlerror();
        auto regsvr = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
        ASSERT_NE(nullptr, regsvr);
        const std::string before = HiveText();
        const HRESULT hr = regsvr();
        EXPECT_EQ(c.expected, hr) << std::hex << hr;
        for (const Expected &e : kFilters)
            EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClsidKey(e.clsid))) << e.name;
        dlclose(h);
        unlink(copy.c_str());
        rmdir(c.folder.c_str());
    }
    rmdir(dir.c_str());
}

// On a thread already in the multithreaded apartment the routine's own
// CoInitialize fails; it must not then take away the caller's COM.
TEST_F(RegistrationTest, LeavesTheCallersComAsItWasOnAMultithreadedThread)
{
    HRESULT hrRegister = E_FAIL, hrAgain = E_FAIL;
    std::thread([&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
            return;
        hrRegister = Module().DllRegisterServer();
        hrAgain = CoInitializeEx(nullptr, COINIT_MULTITHREADED); // S_FALSE while COM is still initialised
        CoUninitialize();
        CoUninitialize();
    }).join();
    EXPECT_EQ(S_OK, hrRegister);
    EXPECT_EQ(S_FALSE, hrAgain);
    ExpectListedOnce();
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
