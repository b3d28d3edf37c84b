// The filter mapper, the filter enumerator and the kit's setup routines,
// each test on a temporary registry hive of its own.
#include "streams.h"
#include "testutil.h"
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Key(REFGUID g)
{
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    std::string s;
    for (int i = 0; buf[i] != 0; i++)
        s += (char)buf[i];
    return s;
}

bool KeyExists(const std::string &path)
{
    HKEY hk = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hk) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hk);
    return true;
}

std::string ReadString(const std::string &path, const char *value)
{
    HKEY hk = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hk) != ERROR_SUCCESS)
        return "<no key>";
    char buf[1024] = {};
    DWORD cb = sizeof buf, type = 0;
    LONG rc = RegQueryValueExA(hk, value, nullptr, &type, (BYTE *)buf, &cb);
    RegCloseKey(hk);
    return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

struct Listed {
    CLSID clsid;
    std::u16string name;
    DWORD merit;
};

std::vector<Listed> ListCategory(REFCLSID category)
{
    std::vector<Listed> out;
    Ref<INvFilterEnumerator> e;
    if (FAILED(CoCreateInstance(CLSID_NvFilterEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_INvFilterEnumerator,
                                e.OutVoid())))
        return out;
    ULONG n = 0;
    e->GetCount(category, &n);
    for (ULONG i = 0; i < n; i++) {
        Listed l = {};
        BSTR name = nullptr;
        if (e->GetFilter(category, i, &l.clsid, &name, &l.merit) != S_OK)
            break;
        l.name = name != nullptr ? name : u"";
        SysFreeString(name);
        out.push_back(l);
    }
    CLSID c;
    EXPECT_EQ(S_FALSE, e->GetFilter(category, n, &c, nullptr, nullptr));
    return out;
}

const Listed *FindListed(const std::vector<Listed> &list, REFCLSID clsid)
{
    for (const Listed &l : list)
        if (IsEqualCLSID(l.clsid, clsid))
            return &l;
    return nullptr;
}

} // namespace

class RegistryTest : public ComTest {
protected:
    std::string hive;
    Ref<IFilterMapper2> mapper;
    void SetUp() override
    {
        char path[] = "/tmp/dshow-hive-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        hive = path;
        setenv("NV_REGISTRY", hive.c_str(), 1);
        ComTest::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                         mapper.OutVoid()));
    }
    void TearDown() override
    {
        mapper.Reset();
        ComTest::TearDown();
        unlink(hive.c_str());
        unlink((hive + ".lock").c_str()); // the runtime's lock file beside the hive
    }
};

TEST_F(RegistryTest, MapperKeepsOneEntryPerInstance)
{
    const GUID kFilter = {0xABCDEF01, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    REGFILTER2 rf2 = {};
    rf2.dwVersion = 1;
    rf2.dwMerit = MERIT_UNLIKELY;
    ASSERT_EQ(S_OK, mapper->CreateCategory(CLSID_TestCategory, MERIT_DO_NOT_USE, u"Test Filters"));
    std::string cat = "CLSID\\" + Key(CLSID_ActiveMovieCategories) + "\\Instance\\" + Key(CLSID_TestCategory);
    EXPECT_EQ("Test Filters", ReadString(cat, "FriendlyName"));
    EXPECT_TRUE(ListCategory(CLSID_TestCategory).empty());

    for (int i = 0; i < 2; i++)
        ASSERT_EQ(S_OK, mapper->RegisterFilter(kFilter, u"Some Filter", nullptr, &CLSID_TestCategory, nullptr, &rf2));
    std::vector<Listed> list = ListCategory(CLSID_TestCategory);
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(IsEqualCLSID(kFilter, list[0].clsid));
    EXPECT_EQ(std::u16string(u"Some Filter"), list[0].name);
    EXPECT_EQ((DWORD)MERIT_UNLIKELY, list[0].merit);
    std::string inst = "CLSID\\" + Key(CLSID_TestCategory) + "\\Instance\\" + Key(kFilter);
    EXPECT_EQ(Key(kFilter), ReadString(inst, "CLSID"));

    // A null category is the default one.
    ASSERT_EQ(S_OK, mapper->RegisterFilter(kFilter, u"Default", nullptr, nullptr, nullptr, &rf2));
    EXPECT_NE(nullptr, FindListed(ListCategory(CLSID_LegacyAmFilterCategory), kFilter));

    EXPECT_EQ(S_OK, mapper->UnregisterFilter(&CLSID_TestCategory, nullptr, kFilter));
    EXPECT_TRUE(ListCategory(CLSID_TestCategory).empty());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), mapper->UnregisterFilter(&CLSID_TestCategory, nullptr, kFilter));
    EXPECT_EQ(E_POINTER, mapper->RegisterFilter(kFilter, u"x", nullptr, nullptr, nullptr, nullptr));
    rf2.dwVersion = 7;
    EXPECT_EQ(E_INVALIDARG, mapper->RegisterFilter(kFilter, u"x", nullptr, nullptr, nullptr, &rf2));
}

TEST_F(RegistryTest, OldMapperStoresUnderTheDefaultCategory)
{
    const GUID kFilter = {0xABCDEF02, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    Ref<IFilterMapper> old;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                                     old.OutVoid()));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              old->RegisterPin(kFilter, u"In", FALSE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr));
    ASSERT_EQ(S_OK, old->RegisterFilter(kFilter, u"Old Filter", MERIT_NORMAL));
    ASSERT_EQ(S_OK, old->RegisterPin(kFilter, u"In", TRUE, FALSE, FALSE, FALSE, CLSID_NULL, nullptr));
    ASSERT_EQ(S_OK, old->RegisterPinType(kFilter, u"In", MEDIATYPE_TestNumbers, GUID_NULL));
    const Listed *l = nullptr;
    std::vector<Listed> list = ListCategory(CLSID_LegacyAmFilterCategory);
    l = FindListed(list, kFilter);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(std::u16string(u"Old Filter"), l->name);
    EXPECT_EQ((DWORD)MERIT_NORMAL, l->merit);
    EXPECT_EQ(S_OK, old->UnregisterPin(kFilter, u"In"));
    EXPECT_EQ(S_OK, old->UnregisterFilter(kFilter));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), old->UnregisterFilter(kFilter));
    EXPECT_EQ(nullptr, FindListed(ListCategory(CLSID_LegacyAmFilterCategory), kFilter));
}

TEST_F(RegistryTest, ModuleRegistrationTwiceAndUnregistration)
{
    TestModule &m = TestModule::Get();
    ASSERT_NE(nullptr, m.RegisterServer);
    ASSERT_EQ(S_OK, m.RegisterServer());
    ASSERT_EQ(S_OK, m.RegisterServer());

    struct Expected {
        const CLSID *clsid;
        const char16_t *name;
        DWORD merit;
    } expected[] = {
        {&CLSID_TestNumberSource, u"Test Number Source", MERIT_NORMAL},
        {&CLSID_TestDoubler, u"Test Doubler", MERIT_DO_NOT_USE},
        {&CLSID_TestCollector, u"Test Collector", MERIT_NORMAL},
    };
    std::vector<Listed> list = ListCategory(CLSID_TestCategory);
    EXPECT_EQ(3u, list.size());
    for (const Expected &e : expected) {
        const Listed *l = FindListed(list, *e.clsid);
        ASSERT_NE(nullptr, l);
        EXPECT_EQ(std::u16string(e.name), l->name);
        EXPECT_EQ(e.merit, l->merit);
        std::string key = "CLSID\\" + Key(*e.clsid);
        EXPECT_EQ(std::string(e.name, e.name + std::char_traits<char16_t>::length(e.name)),
                  ReadString(key, nullptr));
        EXPECT_EQ(m.path, ReadString(key + "\\InprocServer32", nullptr));
        EXPECT_EQ("Both", ReadString(key + "\\InprocServer32", "ThreadingModel"));
        // Nothing under the default category.
        EXPECT_EQ(nullptr, FindListed(ListCategory(CLSID_LegacyAmFilterCategory), *e.clsid));
    }

    // Keys another tool added below a filter's key go too.
    HKEY hk = nullptr;
    std::string extra = "CLSID\\" + Key(CLSID_TestDoubler) + "\\Added\\Deeper";
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CLASSES_ROOT, extra.c_str(), &hk));
    RegCloseKey(hk);

    ASSERT_EQ(S_OK, m.UnregisterServer());
    EXPECT_TRUE(ListCategory(CLSID_TestCategory).empty());
    for (const Expected &e : expected)
        EXPECT_FALSE(KeyExists("CLSID\\" + Key(*e.clsid)));
    // The category itself stays; unregistering again succeeds.
    EXPECT_TRUE(KeyExists("CLSID\\" + Key(CLSID_ActiveMovieCategories) + "\\Instance\\" + Key(CLSID_TestCategory)));
    EXPECT_EQ(S_OK, m.UnregisterServer());
}

TEST_F(RegistryTest, EnumeratorOfAnUnknownCategoryIsEmpty)
{
    const GUID kNoCategory = {0xABCDEF03, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    Ref<INvFilterEnumerator> e;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NvFilterEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_INvFilterEnumerator,
                                     e.OutVoid()));
    ULONG n = 99;
    EXPECT_EQ(S_OK, e->GetCount(kNoCategory, &n));
    EXPECT_EQ(0u, n);
    CLSID c;
    EXPECT_EQ(S_FALSE, e->GetFilter(kNoCategory, 0, &c, nullptr, nullptr));
    EXPECT_EQ(E_POINTER, e->GetFilter(kNoCategory, 0, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, SetupRoutinesWithEitherMapper)
{
    static const GUID kFilter = {0xABCDEF04, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    static const AMOVIESETUP_MEDIATYPE type = {&MEDIATYPE_TestNumbers, &GUID_NULL};
    static const AMOVIESETUP_PIN pins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &type},
                                           {u"Out", FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, u"In", 1, &type}};
    static const AMOVIESETUP_FILTER setup = {&kFilter, u"Setup Filter", MERIT_UNLIKELY, 2, pins};

    // The old mapper: filter, pins and types; unregistering twice is fine.
    Ref<IFilterMapper> old;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                                     old.OutVoid()));
    ASSERT_EQ(S_OK, AMovieSetupRegisterFilter(&setup, old.Get(), TRUE));
    std::string inst = "CLSID\\" + Key(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + Key(kFilter);
    EXPECT_TRUE(KeyExists(inst + "\\Pins\\Out\\Types\\" + Key(MEDIATYPE_TestNumbers) + "\\" + Key(GUID_NULL)));
    EXPECT_EQ("In", ReadString(inst + "\\Pins\\Out", "ConnectsToPin"));
    const Listed *l = nullptr;
    std::vector<Listed> list = ListCategory(CLSID_LegacyAmFilterCategory);
    ASSERT_NE(nullptr, l = FindListed(list, kFilter));
    EXPECT_EQ((DWORD)MERIT_UNLIKELY, l->merit);
    EXPECT_EQ(S_OK, AMovieSetupRegisterFilter(&setup, old.Get(), FALSE));
    EXPECT_EQ(S_OK, AMovieSetupRegisterFilter(&setup, old.Get(), FALSE));
    EXPECT_FALSE(KeyExists(inst));

    // IFilterMapper2 under the default category, and under another one,
    // which also leaves the default category clean.
    ASSERT_EQ(S_OK, AMovieSetupRegisterFilter2(&setup, mapper.Get(), TRUE));
    EXPECT_NE(nullptr, FindListed(ListCategory(CLSID_LegacyAmFilterCategory), kFilter));
    ASSERT_EQ(S_OK, NvSetupRegisterFilter2(&setup, mapper.Get(), TRUE, &CLSID_TestCategory));
    EXPECT_EQ(nullptr, FindListed(ListCategory(CLSID_LegacyAmFilterCategory), kFilter));
    EXPECT_NE(nullptr, FindListed(ListCategory(CLSID_TestCategory), kFilter));
    EXPECT_EQ(S_OK, NvSetupRegisterFilter2(&setup, mapper.Get(), FALSE, &CLSID_TestCategory));
    EXPECT_EQ(S_OK, NvSetupRegisterFilter2(&setup, mapper.Get(), FALSE, &CLSID_TestCategory));
    EXPECT_EQ(nullptr, FindListed(ListCategory(CLSID_TestCategory), kFilter));
    EXPECT_EQ(S_FALSE, AMovieSetupRegisterFilter2(nullptr, mapper.Get(), TRUE));
}
