// The epoch store through its COM interfaces: a night written, saved and
// read back after reopening, what Commit and Save keep, streams growing
// past the grid, emptied elements, row lengths, the file as SQLite sees it,
// registration.
#include "EpochTestSupport.h"

#include <winreg.h>

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <thread>

using namespace eptest;

namespace {

constexpr LONG kEpochs = 10;
const char kStaging[] = "Default Staging Set";
const char kMarks[] = "Default Mark List";
const char kAverage[] = "SpO2 avg \xc3\xa9";
const char kTrace[] = "SpO2 trace";

double AverageOf(LONG epoch) { return epoch == 3 ? NV_EPOCH_NO_VALUE : 90.0 + epoch / 8.0; }
SHORT TraceOf(LONG epoch, LONG second) { return second == 7 ? NV_EPOCH_FILL_SHORT : SHORT(epoch * 100 - second); }

CPtr<IEpochElement> MakeElement(IEpochStore *store, LONG kind, const char *name)
{
    CPtr<IEpochElement> e;
    EXPECT_EQ(S_OK, store->CreateElement(kind, CBstr(name), NV_EPOCH_MODE, e.Out()));
    return e;
}

// Sets up a night the way the epoch file writer does and writes every epoch.
void WriteNight(IEpochStore *store)
{
    CPtr<IEpochFileRoot> root = RootOf(store);
    ASSERT_TRUE(root);
    ASSERT_EQ(S_OK, root->put_EpochSeconds(30));
    ASSERT_EQ(S_OK, root->put_StartTime(1000));
    ASSERT_EQ(S_OK, root->put_EpochCount(kEpochs));
    ASSERT_EQ(S_OK, root->put_CurrentEpoch(1));
    ASSERT_EQ(S_OK, root->put_ZeroTime(1256));
    ASSERT_EQ(S_OK, root->put_ZeroEpoch(1));
    ASSERT_EQ(S_OK, root->put_StudyName(CBstr("night1")));

    CPtr<IEpochElement> staging = MakeElement(store, NV_EPOCH_ELEMENT_STAGING_SET, kStaging);
    auto stages = staging.As<IEpochStageStream>(IID_IEpochStageStream);
    ASSERT_TRUE(stages);
    for (LONG e = 0; e < kEpochs; ++e) {
        BYTE code = e == 4 ? 2 : 8;
        ASSERT_EQ(S_OK, WriteAt(stages.Get(), e, &code, 1));
    }
    ASSERT_EQ(S_OK, Commit(stages.Get()));
    CPtr<IEpochElement> marks = MakeElement(store, NV_EPOCH_ELEMENT_MARK_LIST, kMarks);
    auto markStream = marks.As<IEpochMarkStream>(IID_IEpochMarkStream);
    ASSERT_TRUE(markStream);
    std::vector<BYTE> zeros(kEpochs, 0);
    zeros[9] = 5;
    ASSERT_EQ(S_OK, WriteAt(markStream.Get(), 0, zeros.data(), kEpochs));
    ASSERT_EQ(S_OK, Commit(markStream.Get()));
    ASSERT_EQ(S_OK, root->put_StagingSet(CBstr(kStaging)));

    for (LONG kind : {4, 7}) {
        CPtr<IEpochElement> channel = MakeElement(store, kind, kind == 4 ? kAverage : kTrace);
        auto info = channel.As<IEpochChannelInfo>(IID_IEpochChannelInfo);
        auto values = channel.As<IEpochValueStream>(IID_IEpochValueStream);
        auto detail = channel.As<IEpochDetailStream>(IID_IEpochDetailStream);
        auto rows = channel.As<IEpochRowSize>(IID_IEpochRowSize);
        ASSERT_TRUE(info && values && detail && rows);
        ASSERT_EQ(S_OK, channel->put_Flag(kind == 4 ? -1 : 0));
        ASSERT_EQ(S_OK, info->put_Calculation(kind * 10));
        ASSERT_EQ(S_OK, info->put_Parameter(kind + 1));
        ASSERT_EQ(S_OK, rows->put_RowMode(1));
        LONG length = 0;
        ASSERT_EQ(S_OK, rows->get_RowLength(&length));
        ASSERT_EQ(kind == 7 ? 30 : 1, length);
        // Set-up: every epoch without a value, then the epochs in any order.
        SHORT fill = 0;
        ASSERT_EQ(S_OK, detail->get_FillValue(&fill));
        ASSERT_EQ(NV_EPOCH_FILL_SHORT, fill);
        std::vector<SHORT> row(static_cast<size_t>(length), fill);
        for (LONG e = 0; e < kEpochs; ++e) {
            const double none = NV_EPOCH_NO_VALUE;
            ASSERT_EQ(S_OK, WriteAt(values.Get(), e, &none, 1));
            ASSERT_EQ(S_OK, WriteAt(detail.Get(), e, row.data(), length));
        }
        ASSERT_EQ(S_OK, Commit(channel.Get()));
        for (LONG epoch : {5, 2, 1, 3, 4, 6, 7, 8, 9, 10}) {
            double v = AverageOf(epoch);
            for (LONG s = 0; s < length; ++s)
                row[static_cast<size_t>(s)] = kind == 7 ? TraceOf(epoch, s) : SHORT(epoch);
            ASSERT_EQ(S_OK, WriteAt(values.Get(), epoch - 1, &v, 1));
            ASSERT_EQ(S_OK, WriteAt(detail.Get(), epoch - 1, row.data(), length));
        }
        ASSERT_EQ(S_OK, Commit(channel.Get()));
    }
    ASSERT_EQ(S_OK, root->put_Valid(1));
    ASSERT_EQ(S_OK, Commit(root.Get()));
    ASSERT_EQ(S_OK, store->Save());
}

void CheckNight(IEpochStore *store, LONG mode)
{
    CPtr<IEpochFileRoot> root = RootOf(store);
    ASSERT_TRUE(root);
    LONG v = 0;
    EXPECT_EQ(S_OK, root->get_EpochSeconds(&v));
    EXPECT_EQ(30, v);
    EXPECT_EQ(S_OK, root->get_EpochCount(&v));
    EXPECT_EQ(kEpochs, v);
    EXPECT_EQ(S_OK, root->get_StartTime(&v));
    EXPECT_EQ(1000, v);
    EXPECT_EQ(S_OK, root->get_ZeroTime(&v));
    EXPECT_EQ(1256, v);
    EXPECT_EQ(S_OK, root->get_ZeroEpoch(&v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(S_OK, root->get_CurrentEpoch(&v));
    EXPECT_EQ(1, v);
    v = 0;
    EXPECT_EQ(S_OK, root->get_Valid(&v));
    EXPECT_EQ(1, v);
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, root->get_StagingSet(&text));
    EXPECT_EQ(u"Default Staging Set", Take(text));
    EXPECT_EQ(S_OK, root->get_StudyName(&text));
    EXPECT_EQ(u"night1", Take(text));

    CPtr<IEpochElement> staging;
    ASSERT_EQ(S_OK, store->OpenElement(1, CBstr(kStaging), mode, staging.Out()));
    auto stages = staging.As<IEpochStageStream>(IID_IEpochStageStream);
    ASSERT_TRUE(stages);
    std::vector<BYTE> expectStages(kEpochs, 8);
    expectStages[4] = 2;
    EXPECT_EQ(expectStages, (ReadAllOf<IEpochStageStream, BYTE>(stages.Get(), 20)));
    CPtr<IEpochElement> marks;
    ASSERT_EQ(S_OK, store->OpenElement(2, CBstr(kMarks), mode, marks.Out()));
    auto markStream = marks.As<IEpochMarkStream>(IID_IEpochMarkStream);
    std::vector<BYTE> expectMarks(kEpochs, 0);
    expectMarks[9] = 5;
    EXPECT_EQ(expectMarks, (ReadAllOf<IEpochMarkStream, BYTE>(markStream.Get(), kEpochs)));

    for (LONG kind : {4, 7}) {
        CPtr<IEpochElement> channel;
        ASSERT_EQ(S_OK, store->OpenElement(kind, CBstr(kind == 4 ? kAverage : kTrace), mode, channel.Out()));
        LONG flag = 1, length = 0, p = 0, c = 0, k = 0;
        EXPECT_EQ(S_OK, channel->get_Kind(&k));
        EXPECT_EQ(kind, k);
        EXPECT_EQ(S_OK, channel->get_Flag(&flag));
        EXPECT_EQ(kind == 4 ? -1 : 0, flag);
        EXPECT_EQ(S_OK, channel->get_Length(&length));
        EXPECT_EQ(kEpochs, length);
        auto info = channel.As<IEpochChannelInfo>(IID_IEpochChannelInfo);
        EXPECT_EQ(S_OK, info->get_Parameter(&p));
        EXPECT_EQ(S_OK, info->get_Calculation(&c));
        EXPECT_EQ(kind + 1, p);
        EXPECT_EQ(kind * 10, c);
        auto rows = channel.As<IEpochRowSize>(IID_IEpochRowSize);
        LONG rowLength = 0;
        EXPECT_EQ(S_OK, rows->get_RowLength(&rowLength));
        EXPECT_EQ(kind == 7 ? 30 : 1, rowLength);
        auto values = channel.As<IEpochValueStream>(IID_IEpochValueStream);
        std::vector<double> got = ReadAllOf<IEpochValueStream, double>(values.Get(), kEpochs);
        ASSERT_EQ(size_t(kEpochs), got.size());
        for (LONG e = 1; e <= kEpochs; ++e)
            EXPECT_EQ(AverageOf(e), got[size_t(e - 1)]) << "epoch " << e;
        auto detail = channel.As<IEpochDetailStream>(IID_IEpochDetailStream);
        std::vector<SHORT> all = ReadAllOf<IEpochDetailStream, SHORT>(detail.Get(), kEpochs * rowLength);
        ASSERT_EQ(size_t(kEpochs * rowLength), all.size());
        for (LONG e = 1; e <= kEpochs; ++e)
            for (LONG s = 0; s < rowLength; ++s)
                EXPECT_EQ(kind == 7 ? TraceOf(e, s) : SHORT(e), all[size_t((e - 1) * rowLength + s)]);
    }
}

TEST(EpochStore, NightWrittenSavedAndReadBackAfterReopening)
{
    CEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    const std::string path = env.File("night1.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_TRUE(store);
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        WriteNight(store.Get());
        CheckNight(store.Get(), NV_EPOCH_MODE);
    }
    for (LONG mode : {NV_EPOCH_MODE, NV_EPOCH_MODE_READ}) {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Open(CBstr(path), mode));
        CheckNight(store.Get(), mode);
        auto list = store.As<IEpochElementList>(IID_IEpochElementList);
        ASSERT_TRUE(list);
        LONG count = 0, kind = 0;
        EXPECT_EQ(S_OK, list->get_Count(&count));
        EXPECT_EQ(4, count);
        BSTR name = nullptr;
        EXPECT_EQ(S_OK, list->GetElement(2, &kind, &name));
        EXPECT_EQ(4, kind);
        EXPECT_EQ(u"SpO2 avg \u00e9", Take(name));
        EXPECT_EQ(E_INVALIDARG, list->GetElement(4, &kind, nullptr));
    }
    // Nothing is left beside the file once the store is gone.
    EXPECT_EQ("hive.reg night1.epo ", [&] {
        std::string names;
        for (const char *n : {"hive.reg", "night1.epo", "night1.epo-journal"})
            if (Exists(env.File(n)))
                names += std::string(n) + " ";
        return names;
    }());
}

// What sqlite3 shows: the tables and the view that docs/epoch-file.md names.
TEST(EpochStore, FileReadsWithPlainSqlite)
{
    CEnvironment env;
    const std::string path = env.File("night.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        WriteNight(store.Get());
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    auto one = [&](const char *sql) {
        sqlite3_stmt *st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char *>(sqlite3_column_text(st, 0)) : "NULL";
        sqlite3_finalize(st);
        return out;
    };
    EXPECT_EQ("30|10|1256|1|1000|Default Staging Set|1",
              one("SELECT epoch_seconds || '|' || epoch_count || '|' || zero_time || '|' || zero_epoch || '|' ||"
                  " start_time || '|' || staging_set || '|' || valid FROM root"));
    EXPECT_EQ("4|1|5|40|1|10", one("SELECT kind || '|' || flag || '|' || parameter || '|' || calculation || '|' ||"
                                  " row_length || '|' || epochs FROM element WHERE name = 'SpO2 avg \xc3\xa9'"));
    EXPECT_EQ("90.625", one("SELECT value FROM night WHERE name LIKE 'SpO2 avg%' AND epoch = 5"));
    EXPECT_EQ("NULL", one("SELECT value FROM night WHERE name LIKE 'SpO2 avg%' AND epoch = 3"));
    EXPECT_EQ("9", one("SELECT count(value) FROM night WHERE kind = 4"));
    EXPECT_EQ("[500,499,498,497,496,495,494,null,492",
              one("SELECT substr(detail, 1, 37) FROM night WHERE name = 'SpO2 trace' AND epoch = 5"));
    EXPECT_EQ("30", one("SELECT count(*) FROM night, json_each(night.detail) WHERE name = 'SpO2 trace' AND epoch = 1"));
    EXPECT_EQ("2", one("SELECT stage FROM night WHERE kind = 1 AND epoch = 5"));
    EXPECT_EQ("5", one("SELECT mark FROM night WHERE kind = 2 AND epoch = 10"));
    EXPECT_EQ("1314276688", one("PRAGMA application_id"));
    sqlite3_close(db);
}

// Commit makes an object's changes part of what Save writes; Save writes
// only what was committed, and a closed store drops what was not saved.
TEST(EpochStore, SaveWritesWhatWasCommitted)
{
    CEnvironment env;
    const std::string path = env.File("n.epo");
    const double one = 1.0, two = 2.0;
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        CPtr<IEpochFileRoot> root = RootOf(store.Get());
        CPtr<IEpochElement> a = MakeElement(store.Get(), 4, "committed");
        CPtr<IEpochElement> b = MakeElement(store.Get(), 4, "never committed");
        auto va = a.As<IEpochValueStream>(IID_IEpochValueStream);
        auto vb = b.As<IEpochValueStream>(IID_IEpochValueStream);
        ASSERT_EQ(S_OK, WriteAt(va.Get(), 0, &one, 1));
        ASSERT_EQ(S_OK, WriteAt(vb.Get(), 0, &one, 1));
        ASSERT_EQ(S_OK, Commit(a.Get()));
        // After the commit, neither an epoch written over nor one added is saved.
        ASSERT_EQ(S_OK, WriteAt(va.Get(), 0, &two, 1));
        ASSERT_EQ(S_OK, WriteAt(va.Get(), 1, &two, 1));
        ASSERT_EQ(S_OK, root->put_EpochCount(7));
        ASSERT_EQ(S_OK, Commit(root.Get()));
        ASSERT_EQ(S_OK, root->put_EpochCount(8)); // not committed
        ASSERT_EQ(S_OK, store->Save());
        ASSERT_EQ(S_OK, store->Save()) << "a Save with nothing new is fine";
        // The working state is what the objects show.
        LONG count = 0;
        EXPECT_EQ(S_OK, root->get_EpochCount(&count));
        EXPECT_EQ(8, count);
        // Committed after the Save, never saved: dropped at Close.
        ASSERT_EQ(S_OK, Commit(a.Get()));
        ASSERT_EQ(S_OK, store->Close());
        EXPECT_EQ(STG_E_REVERTED, va->Write(&two, 1, nullptr));
        EXPECT_EQ(STG_E_REVERTED, root->get_EpochCount(&count));
        EXPECT_EQ(E_UNEXPECTED, store->Save());
    }
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE_READ));
    LONG count = 0;
    EXPECT_EQ(S_OK, RootOf(store.Get())->get_EpochCount(&count));
    EXPECT_EQ(7, count);
    CPtr<IEpochElement> a, b;
    EXPECT_EQ(STG_E_FILENOTFOUND, store->OpenElement(4, CBstr("never committed"), NV_EPOCH_MODE_READ, b.Out()));
    ASSERT_EQ(S_OK, store->OpenElement(4, CBstr("committed"), NV_EPOCH_MODE_READ, a.Out()));
    auto va = a.As<IEpochValueStream>(IID_IEpochValueStream);
    EXPECT_EQ(std::vector<double>{1.0}, (ReadAllOf<IEpochValueStream, double>(va.Get(), 5)));
}

// A write past the end grows the element, filling the gap; nothing written
// is dropped, whatever the grid's epoch count.
TEST(EpochStore, WritesPastTheEndGrowTheStream)
{
    CEnvironment env;
    const std::string path = env.File("grow.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        CPtr<IEpochFileRoot> root = RootOf(store.Get());
        ASSERT_EQ(S_OK, root->put_EpochSeconds(2));
        ASSERT_EQ(S_OK, root->put_EpochCount(3));
        CPtr<IEpochElement> e = MakeElement(store.Get(), 7, "trace");
        auto values = e.As<IEpochValueStream>(IID_IEpochValueStream);
        auto detail = e.As<IEpochDetailStream>(IID_IEpochDetailStream);
        const double v = 42.5;
        const SHORT row[2] = {11, 12};
        ASSERT_EQ(S_OK, WriteAt(values.Get(), 3, &v, 1)); // epoch 4 of a 3-epoch grid
        ASSERT_EQ(S_OK, WriteAt(detail.Get(), 5, row, 2));
        LONG length = 0;
        EXPECT_EQ(S_OK, e->get_Length(&length));
        EXPECT_EQ(6, length);
        LONGLONG at = -1;
        EXPECT_EQ(S_OK, values->Seek(-1, NV_EPOCH_SEEK_END, &at));
        EXPECT_EQ(5, at);
        EXPECT_EQ(S_OK, values->Seek(-2, NV_EPOCH_SEEK_CUR, &at));
        EXPECT_EQ(3, at);
        // Each stream keeps its own position.
        EXPECT_EQ(S_OK, detail->Seek(0, NV_EPOCH_SEEK_CUR, &at));
        EXPECT_EQ(6, at);
        double got[4] = {};
        LONG read = 0;
        EXPECT_EQ(S_FALSE, values->Read(got, 4, &read)) << "fewer than asked: the end";
        EXPECT_EQ(3, read);
        EXPECT_EQ(42.5, got[0]);
        EXPECT_EQ(NV_EPOCH_NO_VALUE, got[1]);
        ASSERT_EQ(S_OK, Commit(e.Get()));
        ASSERT_EQ(S_OK, store->Save());
    }
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE));
    CPtr<IEpochElement> e;
    ASSERT_EQ(S_OK, store->OpenElement(7, CBstr("trace"), NV_EPOCH_MODE, e.Out()));
    auto values = e.As<IEpochValueStream>(IID_IEpochValueStream);
    auto detail = e.As<IEpochDetailStream>(IID_IEpochDetailStream);
    std::vector<double> v = ReadAllOf<IEpochValueStream, double>(values.Get(), 10);
    ASSERT_EQ(6u, v.size());
    EXPECT_EQ(42.5, v[3]);
    EXPECT_EQ(NV_EPOCH_NO_VALUE, v[5]);
    std::vector<SHORT> d = ReadAllOf<IEpochDetailStream, SHORT>(detail.Get(), 12);
    ASSERT_EQ(12u, d.size());
    EXPECT_EQ(NV_EPOCH_FILL_SHORT, d[0]);
    EXPECT_EQ(11, d[10]);
    EXPECT_EQ(12, d[11]);
}

// CreateElement for a kind and name that exist hands back that element
// emptied; the file keeps the old content until the emptied one is saved.
TEST(EpochStore, CreatingAnExistingElementEmptiesIt)
{
    CEnvironment env;
    const std::string path = env.File("again.epo");
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
    CPtr<IEpochElement> first = MakeElement(store.Get(), 4, "SpO2");
    const double v = 97.0;
    auto values = first.As<IEpochValueStream>(IID_IEpochValueStream);
    ASSERT_EQ(S_OK, WriteAt(values.Get(), 4, &v, 1));
    ASSERT_EQ(S_OK, first->put_Flag(-1));
    ASSERT_EQ(S_OK, Commit(first.Get()));
    ASSERT_EQ(S_OK, store->Save());

    // Another kind may use the same name.
    CPtr<IEpochElement> other = MakeElement(store.Get(), 7, "SpO2");
    CPtr<IEpochElement> again = MakeElement(store.Get(), 4, "SpO2");
    LONG length = -1, flag = 1;
    EXPECT_EQ(S_OK, again->get_Length(&length));
    EXPECT_EQ(0, length);
    EXPECT_EQ(S_OK, first->get_Length(&length)) << "the same element";
    EXPECT_EQ(0, length);
    EXPECT_EQ(S_OK, again->get_Flag(&flag));
    EXPECT_EQ(0, flag);
    LONG count = 0;
    EXPECT_EQ(S_OK, store.As<IEpochElementList>(IID_IEpochElementList)->get_Count(&count));
    EXPECT_EQ(2, count);
    store.Reset();

    store = NewStore();
    ASSERT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> saved;
    ASSERT_EQ(S_OK, store->OpenElement(4, CBstr("SpO2"), NV_EPOCH_MODE_READ, saved.Out()));
    EXPECT_EQ(S_OK, saved->get_Length(&length));
    EXPECT_EQ(5, length);
}

// Kind 7 rows hold one value per second of the epoch, at most 300, fixed
// when the element is made; other kinds hold rows of 1.
TEST(EpochStore, RowLengthFollowsKindAndEpochSeconds)
{
    CEnvironment env;
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Create(CBstr(env.File("rows.epo")), NV_EPOCH_MODE));
    CPtr<IEpochFileRoot> root = RootOf(store.Get());
    struct {
        LONG seconds;
        LONG kind;
        LONG expected;
    } cases[] = {{30, 7, 30}, {1, 7, 1}, {300, 7, 300}, {30, 4, 1}, {30, 9, 1}};
    int n = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(S_OK, root->put_EpochSeconds(c.seconds));
        CPtr<IEpochElement> e = MakeElement(store.Get(), c.kind, ("row " + std::to_string(n++)).c_str());
        auto rows = e.As<IEpochRowSize>(IID_IEpochRowSize);
        ASSERT_TRUE(rows);
        LONG length = 0, mode = 0;
        EXPECT_EQ(S_OK, rows->get_RowLength(&length));
        EXPECT_EQ(c.expected, length) << c.seconds << " s, kind " << c.kind;
        EXPECT_EQ(S_OK, rows->get_RowMode(&mode));
        EXPECT_EQ(1, mode);
    }
    // Epochs are 1 to 300 seconds long, in every file.
    EXPECT_EQ(STG_E_INVALIDPARAMETER, root->put_EpochSeconds(301));
    EXPECT_EQ(STG_E_INVALIDPARAMETER, root->put_EpochSeconds(0));
    ASSERT_EQ(S_OK, root->put_EpochSeconds(30));
    CPtr<IEpochElement> e;
    ASSERT_EQ(S_OK, store->OpenElement(7, CBstr("row 2"), NV_EPOCH_MODE, e.Out()));
    LONG length = 0;
    EXPECT_EQ(S_OK, e.As<IEpochRowSize>(IID_IEpochRowSize)->get_RowLength(&length));
    EXPECT_EQ(300, length) << "a made element keeps its row length";
    EXPECT_EQ(STG_E_INVALIDPARAMETER, e.As<IEpochRowSize>(IID_IEpochRowSize)->put_RowMode(2));
}

// Which interfaces an element answers follows its kind.
TEST(EpochStore, ElementInterfacesFollowTheKind)
{
    CEnvironment env;
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Create(CBstr(env.File("kinds.epo")), NV_EPOCH_MODE));
    const IID *all[] = {&IID_IEpochChannelInfo, &IID_IEpochValueStream, &IID_IEpochDetailStream,
                        &IID_IEpochRowSize, &IID_IEpochStageStream, &IID_IEpochMarkStream};
    struct {
        LONG kind;
        const char *answers; // one letter per interface above
    } cases[] = {{1, "----S-"}, {2, "-----M"}, {4, "CVDR--"}, {7, "CVDR--"}, {0, "CVDR--"}};
    for (const auto &c : cases) {
        CPtr<IEpochElement> e = MakeElement(store.Get(), c.kind, "x");
        std::string got;
        for (size_t i = 0; i < 6; ++i) {
            CPtr<IUnknown> p;
            got += SUCCEEDED(e->QueryInterface(*all[i], reinterpret_cast<void **>(p.Out()))) ? "CVDRSM"[i] : '-';
        }
        EXPECT_EQ(c.answers, got) << "kind " << c.kind;
        EXPECT_TRUE(e.As<IEpochCommit>(IID_IEpochCommit));
    }
}

// A host may commit and save from its thread while the streaming thread
// writes: the calls serialise, and every epoch written ends up saved.
TEST(EpochStore, SavingWhileAnotherThreadWrites)
{
    CEnvironment env;
    const std::string path = env.File("threads.epo");
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
    CPtr<IEpochElement> e = MakeElement(store.Get(), 7, "trace");
    auto values = e.As<IEpochValueStream>(IID_IEpochValueStream);
    auto detail = e.As<IEpochDetailStream>(IID_IEpochDetailStream);
    constexpr LONG kWritten = 3000;
    std::thread streaming([&] {
        std::vector<SHORT> row(30);
        for (LONG epoch = 0; epoch < kWritten; ++epoch) {
            const double v = epoch;
            row.assign(30, SHORT(epoch % 1000));
            EXPECT_EQ(S_OK, WriteAt(values.Get(), epoch, &v, 1)); // grows the element as it goes
            EXPECT_EQ(S_OK, WriteAt(detail.Get(), epoch, row.data(), 30));
        }
    });
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(S_OK, Commit(e.Get()));
        EXPECT_EQ(S_OK, store->Save());
    }
    streaming.join();
    ASSERT_EQ(S_OK, Commit(e.Get()));
    ASSERT_EQ(S_OK, store->Save());
    store.Reset();
    CPtr<IEpochStore> reader = NewStore();
    ASSERT_EQ(S_OK, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> saved;
    ASSERT_EQ(S_OK, reader->OpenElement(7, CBstr("trace"), NV_EPOCH_MODE_READ, saved.Out()));
    std::vector<double> v = ReadAllOf<IEpochValueStream, double>(
        saved.As<IEpochValueStream>(IID_IEpochValueStream).Get(), kWritten + 1);
    ASSERT_EQ(size_t(kWritten), v.size());
    for (LONG epoch = 0; epoch < kWritten; ++epoch)
        ASSERT_EQ(double(epoch), v[size_t(epoch)]);
}

std::string QueryString(const std::string &key, const char *value)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "<no key>";
    char buf[4096];
    DWORD size = sizeof buf, type = 0;
    LSTATUS st = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS || type != REG_SZ || size == 0)
        return "<no value>";
    return std::string(buf, size - 1);
}

TEST(EpochStoreRegistration, RegistersItselfAndUnregisters)
{
    CEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    const std::string key = "CLSID\\{86CD18D4-D795-43D4-B7CC-A45EFBF78E95}";
    char resolved[4096];
    ASSERT_NE(nullptr, realpath(NV_EPOCHSTORE_MODULE, resolved));
    EXPECT_EQ("Norvane Epoch Store", QueryString(key, nullptr));
    EXPECT_EQ(resolved, QueryString(key + "\\InprocServer32", nullptr));
    EXPECT_EQ("Both", QueryString(key + "\\InprocServer32", "ThreadingModel"));

    CPtr<IEpochStore> store = NewStore();
    ASSERT_TRUE(store);
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(env.Module(), "DllCanUnloadNow"));
    EXPECT_EQ(S_FALSE, canUnload());
    CPtr<IEpochFileRoot> root;
    EXPECT_EQ(E_UNEXPECTED, store->get_Root(reinterpret_cast<IUnknown **>(root.Out()))) << "nothing open yet";
    store.Reset();
    EXPECT_EQ(S_OK, canUnload());

    auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(env.Module(), "DllUnregisterServer"));
    EXPECT_EQ(S_OK, unreg());
    EXPECT_EQ("<no key>", QueryString(key, nullptr));
    void *pv = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_EpochStore, nullptr, 7, IID_IEpochStore, &pv));
}

} // namespace
