// The epoch file writer against the tests' epoch file component: naming and
// opening the epoch file, the connection types, setting a new file up,
// recording summary samples, the zero time and the commit.
#include "WriterTestSupport.h"

#include <NvLogManager.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <mutex>

using namespace writertest;

namespace {

constexpr double kNoValue = DBL_MAX;
constexpr SHORT kFakeFill = -2;
constexpr SHORT kNoValueShort = static_cast<SHORT>(0x8000);

const std::string kNight = "C:\\Studies\\A\\night1.epo";
const std::string kOpen = "store|IEpochStore::Open " + kNight + " 21";
const std::string kCreate = "store|IEpochStore::Create " + kNight + " 21";
const std::string kMake = "store|IClassFactory::CreateInstance";
const std::string kRoot = "store|IEpochStore::get_Root";

std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

// Three summary channels: two of epoch values, one of per-second values.
Record MinOSat(double value, int16_t second)
{
    return {4, 2, 4, "Minimum OSat", value, {second}, 0};
}
Record MaxOSat(double value)
{
    return {4, 2, 5, "Maximum OSat", value, {}, 0};
}
Record OSat(int16_t first, int seconds = 30)
{
    Record r{7, 2, 4, "OSat", 0.0, {}, 0};
    for (int j = 0; j < seconds; ++j)
        r.perSecond.push_back(static_cast<int16_t>(first + j));
    return r;
}

// The three records of epoch e: values and seconds derived from e.
std::vector<Record> Epoch(int e, int variant = 0)
{
    return {MinOSat(e * 10 + variant, static_cast<int16_t>(e * 100 + variant)), MaxOSat(e * 10 + 1 + variant),
            OSat(static_cast<int16_t>(e * 1000 + variant))};
}

// 10 epochs of 300 stamps, 30 seconds each, from stamp 0.
NvSummaryFormat TenEpochs(int32_t records = 3) { return SummaryFormat(records, 30, 300, 0, 3000, 0); }

std::vector<double> NoValues(size_t n) { return std::vector<double>(n, kNoValue); }

class WriterFileTest : public WriterTest
{
protected:
    // Connects the named writer with the format and runs the samples through.
    void RunSamples(const NvSummaryFormat &format, std::vector<std::vector<BYTE>> samples,
                    const std::string &settings = std::string())
    {
        CWriterGraph &graph = NamedWriterGraph(settings);
        graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(format));
        graph.Source()->SetSamples(std::move(samples));
        ASSERT_EQ(S_OK, graph.Connect());
        graph.RunToEnd();
    }
    // The element named, which must exist.
    FakeEpochElement Element(const std::string &name)
    {
        const FakeEpochFile file = File();
        const FakeEpochElement *p = file.Find(name);
        EXPECT_NE(nullptr, p) << name;
        return p ? *p : FakeEpochElement();
    }
};

// ---- naming the study ----

TEST_F(WriterFileTest, SetFileNameOpensOrCreatesTheEpochFileBesideTheStudy)
{
    const struct {
        const char *study;
        const char *settings;
        HRESULT result;
        std::vector<std::string> calls;
    } cases[] = {
        {"C:\\Studies\\A\\night1.eeg", "", S_OK, Lines({kMake, kOpen, kCreate, kRoot})},
        {"C:\\Studies\\A\\night1", "", S_OK, Lines({kMake, kOpen, kCreate, kRoot})},
        {"C:\\Studies\\A.b\\night1.x.y", "", S_OK,
         Lines({kMake, "store|IEpochStore::Open C:\\Studies\\A.b\\night1.x.epo 21",
                "store|IEpochStore::Create C:\\Studies\\A.b\\night1.x.epo 21", kRoot})},
        {"/data/studies/night1.eeg", "", S_OK,
         Lines({kMake, "store|IEpochStore::Open /data/studies/night1.epo 21",
                "store|IEpochStore::Create /data/studies/night1.epo 21", kRoot})},
        // An epoch file that exists is opened; one that is no epoch file is
        // handed to Create; any other result of Open is not looked at.
        {"C:\\Studies\\A\\night1.eeg", "open=0", S_OK, Lines({kMake, kOpen, kRoot})},
        {"C:\\Studies\\A\\night1.eeg", "open=80030050", S_OK, Lines({kMake, kOpen, kCreate, kRoot})},
        {"C:\\Studies\\A\\night1.eeg", "open=80030021", S_OK, Lines({kMake, kOpen, kRoot})},
        // Failures come back unchanged.
        {"C:\\Studies\\A\\night1.eeg", "fail=IClassFactory::CreateInstance=80004005", E_FAIL, Lines({kMake})},
        {"C:\\Studies\\A\\night1.eeg", "fail=IEpochStore::Create=80030050", STG_E_FILEALREADYEXISTS,
         Lines({kMake, kOpen, kCreate})},
        {"C:\\Studies\\A\\night1.eeg", "open=80030021;fail=IEpochStore::get_Root=80030021",
         STG_E_LOCKVIOLATION, Lines({kMake, kOpen, kRoot})},
        {"C:\\Studies\\A\\night1.eeg", "rootwithout=IEpochFileRoot", E_POINTER, Lines({kMake, kOpen, kCreate, kRoot})},
        {"C:\\Studies\\A\\night1.eeg", "rootwithout=IEpochCommit", E_POINTER, Lines({kMake, kOpen, kCreate, kRoot})},
    };
    for (const auto &c : cases) {
        Fake(c.settings);
        OwnWriter w;
        EXPECT_EQ(c.result, w.Name(c.study)) << c.study << " " << c.settings;
        EXPECT_EQ(c.calls, Calls()) << c.study << " " << c.settings;
        LPOLESTR reported = nullptr;
        EXPECT_EQ(S_OK, w.sink->GetCurFile(&reported, nullptr));
        EXPECT_EQ(Wide(c.study), reported ? std::u16string(reported) : std::u16string());
        CoTaskMemFree(reported);
    }
}

// Once a store is held, naming another study changes the name only; also
// after Create failed, the store stays held.
TEST_F(WriterFileTest, ALaterNameKeepsTheEpochFileInUse)
{
    for (const char *settings : {"", "fail=IEpochStore::Create=80030005"}) {
        Fake(settings);
        OwnWriter w;
        EXPECT_EQ(*settings ? STG_E_ACCESSDENIED : S_OK, w.Name("C:\\Studies\\A\\night1.eeg"));
        Probe()->ForgetCalls();
        EXPECT_EQ(S_OK, w.Name("C:\\Studies\\B\\night2.eeg"));
        EXPECT_TRUE(Calls().empty()) << settings;
        LPOLESTR reported = nullptr;
        EXPECT_EQ(S_OK, w.sink->GetCurFile(&reported, nullptr));
        ASSERT_NE(nullptr, reported);
        EXPECT_EQ(Wide("C:\\Studies\\B\\night2.eeg"), std::u16string(reported));
        CoTaskMemFree(reported);
    }
}

// A name whose parts the platform cannot take apart reaches no component.
TEST_F(WriterFileTest, ANameBeyondThePathLimitsIsRefused)
{
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), SetFileName("C:\\" + std::string(300, 'n') + ".eeg"));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(WriterFileTest, SetEpochStoreTakesAnOpenedStore)
{
    IEpochFileWriter *pWriter = Writer();
    ASSERT_NE(nullptr, pWriter);
    EXPECT_EQ(E_POINTER, pWriter->SetEpochStore(nullptr));

    Ref<IEpochStore> store;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_EpochStore, nullptr, CLSCTX_INPROC_SERVER, IID_IEpochStore, store.OutVoid()));
    Fake("fail=IEpochStore::get_Root@1=80030008");
    EXPECT_EQ(STG_E_INSUFFICIENTMEMORY, pWriter->SetEpochStore(store.Get()));
    EXPECT_EQ(S_OK, pWriter->SetEpochStore(store.Get()));
    EXPECT_EQ(Lines({kRoot, kRoot}), Calls());
    LPOLESTR reported = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(S_OK, Sink()->GetCurFile(&reported, nullptr));
    EXPECT_EQ(nullptr, reported) << "the study's name is not changed";

    // The store taken is the one the writer sets up and commits.
    Probe()->ForgetCalls();
    CWriterGraph graph(CreateWriter());
    graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
    ASSERT_EQ(S_OK, graph.Connect());
    EXPECT_EQ(1u, Count("store|IEpochStore::Save"));
    EXPECT_EQ(S_OK, pWriter->Commit());
    EXPECT_EQ(2u, Count("store|IEpochStore::Save"));
}

// ---- connection ----

TEST_F(WriterFileTest, ConnectionTypesAndFormatBlocks)
{
    const NvSummaryFormat format = TenEpochs();
    const struct {
        const char *what;
        GUID major;
        std::vector<BYTE> format;
        bool connects;
        bool setsUp;
    } cases[] = {
        {"stage data, no format block", MEDIATYPE_NvStageData, {}, true, false},
        {"stage data, a summary format block", MEDIATYPE_NvStageData, FormatBytes(format), true, true},
        {"summary data, 48 bytes", MEDIATYPE_NvSummaryData, FormatBytes(format), true, true},
        {"summary data, 44 bytes", MEDIATYPE_NvSummaryData, FormatBytes(format, 44), true, true},
        {"summary data, 43 bytes", MEDIATYPE_NvSummaryData, FormatBytes(format, 43), false, false},
        {"summary data, no format block", MEDIATYPE_NvSummaryData, {}, false, false},
        {"summary data, 0 samples per epoch", MEDIATYPE_NvSummaryData,
         FormatBytes(SummaryFormat(3, 30, 0, 0, 3000, 0)), true, false},
        {"wave data", MEDIATYPE_NvWaveData, FormatBytes(format), false, false},
    };
    for (const auto &c : cases) {
        Fake("");
        OwnWriter w;
        ASSERT_EQ(S_OK, w.Name("C:\\Studies\\A\\night1.eeg"));
        Probe()->ForgetCalls();
        {
            CWriterGraph graph(w.filter.Get());
            graph.Source()->SetType(c.major, c.format);
            const HRESULT hr = graph.Connect();
            EXPECT_EQ(c.connects, SUCCEEDED(hr)) << c.what << ": 0x" << std::hex << hr;
            EXPECT_EQ(c.setsUp, File().saves == 1) << c.what;
            if (!c.setsUp) {
                EXPECT_TRUE(Calls().empty()) << c.what << ": the file root is not called";
            }
        }
    }
}

// Stage data samples are dropped unread: nothing reaches the file, and
// leaving the running state finds no epoch grid to anchor.
TEST_F(WriterFileTest, StageDataSamplesLeaveTheFileUnchanged)
{
    CWriterGraph &graph = NamedWriterGraph();
    graph.Source()->SetType(MEDIATYPE_NvStageData, {});
    graph.Source()->SetSamples({SummarySample(1, Epoch(1)), SummarySample(2, Epoch(2))});
    ASSERT_EQ(S_OK, graph.Connect());
    graph.RunToEnd();
    EXPECT_TRUE(Calls().empty());
    for (const std::string &text : TraceTexts())
        EXPECT_EQ(std::string::npos, text.find("DoRenderSample")) << text;
}

TEST_F(WriterFileTest, StampsComeFromTheFormatBlock)
{
    CWriterGraph &graph = NamedWriterGraph();
    graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(SummaryFormat(3, 30, 256, 1000, 3560, 1500)));
    ASSERT_EQ(S_OK, graph.Connect());
    INvFilter *pStamps = Stamps();
    LONG start = 0, current = -1, end = 0, zero = 0;
    EXPECT_EQ(S_OK, pStamps->get_StartStamp(&start));
    EXPECT_EQ(S_OK, pStamps->get_CurrentStamp(&current));
    EXPECT_EQ(S_OK, pStamps->get_EndStamp(&end));
    EXPECT_EQ(S_OK, pStamps->get_ZeroStamp(&zero));
    EXPECT_EQ(1000, start);
    EXPECT_EQ(0, current);
    EXPECT_EQ(3560, end);
    EXPECT_EQ(1500, zero);
}

// ---- setting a new epoch file up ----

// Every call of setting up a file of 3 epochs, in order.
std::vector<std::string> SetUpCalls()
{
    std::vector<std::string> calls = {
        "root|IEpochFileRoot::get_Valid",
        "root|IEpochFileRoot::put_EpochSeconds 30",
        "root|IEpochFileRoot::put_StartTime 0",
        "root|IEpochFileRoot::put_EpochCount 3",
        "root|IEpochFileRoot::put_CurrentEpoch 1",
        "store|IEpochStore::CreateElement 1 Default Staging Set 21",
        "Default Staging Set|IEpochStageStream::Seek 0 0",
    };
    for (int e = 0; e < 3; ++e)
        calls.push_back("Default Staging Set|IEpochStageStream::Write 8");
    calls.push_back("Default Staging Set|IEpochCommit::Commit");
    calls.push_back("store|IEpochStore::CreateElement 2 Default Mark List 21");
    calls.push_back("Default Mark List|IEpochMarkStream::Seek 0 0");
    for (int e = 0; e < 3; ++e)
        calls.push_back("Default Mark List|IEpochMarkStream::Write 0");
    calls.push_back("Default Mark List|IEpochCommit::Commit");
    calls.push_back("root|IEpochFileRoot::put_StagingSet Default Staging Set");
    calls.push_back("root|IEpochFileRoot::put_Valid 1");
    calls.push_back("root|IEpochCommit::Commit");
    calls.push_back("store|IEpochStore::Save");
    return calls;
}

class SetUpTest : public WriterFileTest
{
protected:
    void Connect(const NvSummaryFormat &format, const std::string &settings)
    {
        CWriterGraph &graph = NamedWriterGraph(settings);
        graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(format));
        ASSERT_EQ(S_OK, graph.Connect()) << "the connection succeeds whatever the set-up found";
    }
};

TEST_F(SetUpTest, ANewFileGetsItsGridAndDefaultChannelsInOrder)
{
    Connect(SummaryFormat(3, 30, 300, 0, 900, 0), "");
    EXPECT_EQ(SetUpCalls(), Calls());
    const FakeEpochFile file = File();
    EXPECT_EQ(std::vector<BYTE>(3, 8), Element("Default Staging Set").bytes);
    EXPECT_EQ(std::vector<BYTE>(3, 0), Element("Default Mark List").bytes);
    EXPECT_EQ("Default Staging Set", file.stagingSet);
    EXPECT_EQ(1, file.valid);
}

// The set-up stops at the first call that fails; the streams' seeks and
// writes are not among those that stop it.
TEST_F(SetUpTest, StopsAtTheFirstFailure)
{
    const std::vector<std::string> all = SetUpCalls();
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string &call = all[i];
        if (call.find("::Seek") != std::string::npos || call.find("::Write") != std::string::npos)
            continue;
        // "<object>|<interface>::<method>", failed on its n-th call.
        const std::string method = call.substr(0, call.find(' ', call.find("::")));
        const auto nth = std::count_if(all.begin(), all.begin() + static_cast<ptrdiff_t>(i) + 1,
                                       [&](const std::string &c) { return c.compare(0, method.size(), method) == 0; });
        const std::string rule = "fail=" + method + "@" + std::to_string(nth);
        Connect(SummaryFormat(3, 30, 300, 0, 900, 0), rule);
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(i) + 1), Calls()) << rule;
        EXPECT_EQ(0, File().saves) << rule;
    }
}

TEST_F(SetUpTest, EpochCountAndAFileAlreadySetUp)
{
    const struct {
        int32_t end;
        const char *settings;
        size_t epochs; // bytes written to each default channel
        bool setsUp;
    } cases[] = {
        {900, "", 3, true},
        {901, "", 4, true},
        {0, "", 0, true},
        {900, "valid=1", 0, false},
        {900, "valid=255", 0, false},
        {900, "valid=256", 3, true}, // only the flag's first byte counts
    };
    for (const auto &c : cases) {
        Fake("");
        Connect(SummaryFormat(3, 30, 300, 0, c.end, 0), c.settings);
        const FakeEpochFile file = File();
        EXPECT_EQ(c.setsUp ? 1 : 0, file.saves) << c.end << " " << c.settings;
        if (!c.setsUp) {
            EXPECT_EQ(Lines({"root|IEpochFileRoot::get_Valid"}), Calls()) << c.settings;
            continue;
        }
        EXPECT_EQ(static_cast<LONG>(c.epochs), file.epochCount);
        EXPECT_EQ(c.epochs, Count("Default Staging Set|IEpochStageStream::Write")) << c.end;
        EXPECT_EQ(c.epochs, Count("Default Mark List|IEpochMarkStream::Write")) << c.end;
        EXPECT_EQ(1, Element("Default Staging Set").commits);
        EXPECT_EQ(1, Element("Default Mark List").commits);
    }
}

// A write failing at epoch 3 of 10 ends that channel's filling, which is
// committed all the same; the mark list follows and the file is saved.
TEST_F(SetUpTest, AStagingWriteFailingAtEpoch3Of10)
{
    Connect(TenEpochs(), "fail=Default Staging Set|IEpochStageStream::Write@3");
    EXPECT_EQ(std::vector<BYTE>(2, 8), Element("Default Staging Set").bytes);
    EXPECT_EQ(1, Element("Default Staging Set").commits);
    EXPECT_EQ(std::vector<BYTE>(10, 0), Element("Default Mark List").bytes);
    EXPECT_EQ(1, File().saves);
    EXPECT_EQ(1, File().valid);
}

// A failed seek skips the writes; the channel is still committed.
TEST_F(SetUpTest, AFailedSeekWritesNothingButCommits)
{
    Connect(TenEpochs(), "fail=Default Mark List|IEpochMarkStream::Seek");
    EXPECT_TRUE(Element("Default Mark List").bytes.empty());
    EXPECT_EQ(1, Element("Default Mark List").commits);
    EXPECT_EQ(1, File().saves);
}

// ---- recording ----

// Samples for epochs 5, 2, 5: each lands at its position, the later epoch 5
// over the earlier; every other epoch keeps the no-value marker and the fill.
TEST_F(WriterFileTest, RecordsEachSampleAtItsEpoch)
{
    RunSamples(TenEpochs(), {SummarySample(5, Epoch(5)), SummarySample(2, Epoch(2)), SummarySample(5, Epoch(5, 7))});

    std::vector<double> min = NoValues(10), max = NoValues(10);
    min[1] = 20, min[4] = 57;
    max[1] = 21, max[4] = 58;
    const FakeEpochElement minimum = Element("Minimum OSat"), maximum = Element("Maximum OSat"), osat = Element("OSat");
    EXPECT_EQ(min, minimum.values);
    EXPECT_EQ(max, maximum.values);
    std::vector<double> osatValues = NoValues(10);
    osatValues[1] = osatValues[4] = 0.0;
    EXPECT_EQ(osatValues, osat.values);

    std::vector<std::vector<SHORT>> minRows(10, {kFakeFill});
    minRows[1] = {200};
    minRows[4] = {507};
    EXPECT_EQ(minRows, minimum.rows);
    std::vector<std::vector<SHORT>> osatRows(10, std::vector<SHORT>(30, kFakeFill));
    osatRows[1] = OSat(2000).perSecond;
    osatRows[4] = OSat(5007).perSecond;
    EXPECT_EQ(osatRows, osat.rows);

    EXPECT_EQ(4, minimum.kind);
    EXPECT_EQ(7, osat.kind);
    EXPECT_EQ(5, maximum.calculation);
    EXPECT_EQ(2, maximum.parameter);
    EXPECT_EQ(2, minimum.commits) << "once at set-up, once at stop";

    // One set-up per channel, with the first sample.
    std::vector<std::string> setUp = {
        "store|IEpochStore::OpenElement 4 Minimum OSat 21",
        "store|IEpochStore::CreateElement 4 Minimum OSat 21",
        "Minimum OSat|IEpochElement::put_Flag 0",
        "Minimum OSat|IEpochChannelInfo::put_Calculation 4",
        "Minimum OSat|IEpochChannelInfo::put_Parameter 2",
        "Minimum OSat|IEpochValueStream::Seek 0 0",
    };
    for (int e = 0; e < 10; ++e)
        setUp.push_back("Minimum OSat|IEpochValueStream::Write 1.7976931348623157e+308");
    setUp.insert(setUp.end(), {"Minimum OSat|IEpochRowSize::put_RowMode 1", "Minimum OSat|IEpochRowSize::get_RowLength",
                               "Minimum OSat|IEpochDetailStream::Seek 0 0",
                               "Minimum OSat|IEpochDetailStream::get_FillValue"});
    for (int e = 0; e < 10; ++e)
        setUp.push_back("Minimum OSat|IEpochDetailStream::Write 1 -2");
    setUp.push_back("Minimum OSat|IEpochCommit::Commit");
    const std::vector<std::string> record = {
        "Minimum OSat|IEpochValueStream::Seek 4 0", "Minimum OSat|IEpochValueStream::Write 50",
        "Minimum OSat|IEpochRowSize::get_RowLength", "Minimum OSat|IEpochDetailStream::Seek 4 0",
        "Minimum OSat|IEpochDetailStream::Write 1 500"};
    std::vector<std::string> expected = setUp;
    expected.insert(expected.end(), record.begin(), record.end());
    std::vector<std::string> calls = CallsWith("Minimum OSat");
    calls.resize(std::min(calls.size(), expected.size()));
    EXPECT_EQ(expected, calls);
    EXPECT_EQ(3u, Count("IEpochStore::OpenElement"));
    EXPECT_EQ(5u, Count("IEpochStore::CreateElement")) << "3 channels and the 2 default channels";
}

// An element that exists in the file is opened, and set-up fills it anew.
TEST_F(WriterFileTest, AnExistingElementIsOpenedAndFilledAnew)
{
    FakeEpochElement old;
    old.kind = 4;
    old.name = "Maximum OSat";
    old.values = std::vector<double>(10, 99.0);
    CWriterGraph &graph = NamedWriterGraph();
    Probe()->AddElement(old);
    graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
    graph.Source()->SetSamples({SummarySample(3, Epoch(3))});
    ASSERT_EQ(S_OK, graph.Connect());
    graph.RunToEnd();
    std::vector<double> expected = NoValues(10);
    expected[2] = 31;
    EXPECT_EQ(expected, Element("Maximum OSat").values);
    EXPECT_EQ(0u, Count("CreateElement 4 Maximum OSat"));
}

TEST_F(WriterFileTest, BackupFlagAndElementsWithoutRowsOrDetail)
{
    const struct {
        const char *settings;
        uint8_t backup;
        LONG flag;
        size_t rowLength; // of OSat's rows; 0: no rows
    } cases[] = {
        {"", 0, 0, 30},
        {"", 1, -1, 30},
        {"", 255, -1, 30},
        {"without=IEpochRowSize", 0, 0, 1},
        {"without=IEpochDetailStream", 0, 0, 0},
    };
    for (const auto &c : cases) {
        Fake("");
        std::vector<Record> records = Epoch(2);
        records[2].backup = c.backup;
        RunSamples(TenEpochs(), {SummarySample(2, records)}, c.settings);
        const FakeEpochElement osat = Element("OSat");
        EXPECT_EQ(c.flag, osat.flag) << c.settings << " backup " << int(c.backup);
        std::vector<double> values = NoValues(10);
        values[1] = 0.0; // the record's epoch value
        EXPECT_EQ(values, osat.values) << c.settings;
        if (c.rowLength == 0) {
            EXPECT_TRUE(osat.rows.empty());
            continue;
        }
        ASSERT_EQ(10u, osat.rows.size()) << c.settings;
        std::vector<SHORT> row = OSat(2000).perSecond;
        row.resize(c.rowLength);
        EXPECT_EQ(row, osat.rows[1]) << c.settings;
        EXPECT_EQ(std::vector<SHORT>(c.rowLength, kFakeFill), osat.rows[0]) << c.settings;
    }
}

// A row length outside 1 to 300 is held to that range, so no row reads past
// its record; a fill value that cannot be had is the no-value short.
TEST_F(WriterFileTest, RowLengthsAreHeldToTheRecordAndTheFillFallsBackToNoValue)
{
    const struct {
        const char *settings;
        size_t length;
        SHORT fill;
    } cases[] = {
        {"rowlength=300", 300, kFakeFill},
        {"rowlength=400", 300, kFakeFill},
        {"rowlength=0", 1, kFakeFill},
        {"rowlength=-5", 1, kFakeFill},
        {"fail=IEpochDetailStream::get_FillValue", 30, kNoValueShort},
    };
    for (const auto &c : cases) {
        Fake("");
        RunSamples(TenEpochs(1), {SummarySample(2, {OSat(100, 300)})}, c.settings);
        const FakeEpochElement osat = Element("OSat");
        ASSERT_EQ(10u, osat.rows.size()) << c.settings;
        std::vector<SHORT> row = OSat(100, 300).perSecond;
        row.resize(c.length);
        EXPECT_EQ(row, osat.rows[1]) << c.settings;
        EXPECT_EQ(std::vector<SHORT>(c.length, c.fill), osat.rows[9]) << c.settings;
    }
}

// A channel whose set-up fails, at whatever step, stays empty for the
// connection: it is not set up again, its records are skipped, and the
// other channels get their own records only.
TEST_F(WriterFileTest, AFailedSetUpLeavesItsPositionEmpty)
{
    for (const std::string rule :
         {"fail=Maximum OSat|IEpochElement::put_Flag", "fail=Maximum OSat|IEpochChannelInfo::put_Calculation",
          "fail=Maximum OSat|IEpochChannelInfo::put_Parameter", "fail=Maximum OSat|IEpochValueStream::Seek",
          "fail=Maximum OSat|IEpochValueStream::Write@4", "fail=Maximum OSat|IEpochDetailStream::Write@2",
          "fail=Maximum OSat|IEpochRowSize::get_RowLength=0", "fail=Maximum OSat|IEpochCommit::Commit",
          // A stream that lands elsewhere than the first epoch, or takes
          // fewer values than it was given, is refused as a failure is.
          "seekto=Maximum OSat|IEpochValueStream=3", "shortwrite=Maximum OSat|IEpochValueStream",
          "seekto=Maximum OSat|IEpochDetailStream=2", "shortwrite=Maximum OSat|IEpochDetailStream"}) {
        Fake("");
        RunSamples(TenEpochs(), {SummarySample(1, Epoch(1)), SummarySample(2, Epoch(2)), SummarySample(3, Epoch(3))},
                   rule);
        if (rule.find("get_RowLength") != std::string::npos) {
            // Not a failure: get_RowLength's result is a row length of 1.
            EXPECT_EQ(std::vector<double>({11, 21, 31, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue, kNoValue,
                                           kNoValue}),
                      Element("Maximum OSat").values);
            continue;
        }
        EXPECT_EQ(1u, Count("OpenElement 4 Maximum OSat")) << rule;
        for (const char *position : {"Seek 1 0", "Seek 2 0", "Seek 3 0"})
            EXPECT_EQ(0u, Count(std::string("Maximum OSat|IEpochValueStream::") + position)) << rule;
        std::vector<double> min = NoValues(10), osat = NoValues(10);
        min[0] = 10, min[1] = 20, min[2] = 30;
        osat[0] = osat[1] = osat[2] = 0.0;
        EXPECT_EQ(min, Element("Minimum OSat").values) << rule;
        EXPECT_EQ(osat, Element("OSat").values) << rule;
        ASSERT_EQ(10u, Element("OSat").rows.size());
        EXPECT_EQ(OSat(3000).perSecond, Element("OSat").rows[2]) << rule;
        EXPECT_EQ(2, Element("Minimum OSat").commits) << rule;
        EXPECT_EQ(0u, Count("Maximum OSat|IEpochCommit::Commit") - (rule.find("Commit") != std::string::npos))
            << rule << ": never committed";
    }
}

// Two records of the same kind and name (a study with two saturation
// channels): the element is the first record's, and the second record,
// which would overwrite its epochs, is not set up.
TEST_F(WriterFileTest, ARecordNamedLikeAnEarlierOneDoesNotShareItsElement)
{
    auto twice = [](int e) {
        std::vector<Record> r = Epoch(e);
        r.push_back(MinOSat(e * 10 + 5, static_cast<int16_t>(e * 100 + 5)));
        return r;
    };
    RunSamples(TenEpochs(4), {SummarySample(1, twice(1)), SummarySample(2, twice(2))});
    std::vector<double> min = NoValues(10);
    min[0] = 10, min[1] = 20;
    EXPECT_EQ(min, Element("Minimum OSat").values);
    EXPECT_EQ(1u, Count("OpenElement 4 Minimum OSat"));
    EXPECT_EQ(10u, CountStarting("Minimum OSat|IEpochValueStream::Write 1.79")) << "filled once";
}

// A channel that opening and creating both fail, and one without channel
// settings, are never set up.
TEST_F(WriterFileTest, ElementsThatCannotBeHadRecordNothing)
{
    for (const char *settings :
         {"fail=IEpochStore::OpenElement;fail=IEpochStore::CreateElement", "without=IEpochChannelInfo"}) {
        Fake("");
        RunSamples(TenEpochs(), {SummarySample(1, Epoch(1)), SummarySample(2, Epoch(2))}, settings);
        EXPECT_EQ(3u, Count("IEpochStore::OpenElement")) << settings;
        EXPECT_EQ(0u, Count("IEpochValueStream::Seek 1 0")) << settings;
    }
}

// Samples carrying fewer records than the channel count: each record
// position is set up on the first sample that carries it, set-up never runs
// again, and epochs already written stay.
TEST_F(WriterFileTest, SamplesWithFewerRecords)
{
    auto first2 = [](int e) {
        std::vector<Record> r = Epoch(e);
        r.pop_back();
        return r;
    };
    const struct {
        const char *what;
        std::vector<std::vector<BYTE>> samples;
        std::vector<double> min;
        std::vector<std::vector<SHORT>> osatRows; // at positions 0 to 2
    } cases[] = {
        {"a short sample in the middle",
         {SummarySample(1, Epoch(1)), SummarySample(2, first2(2)), SummarySample(3, Epoch(3))},
         {10, 20, 30},
         {OSat(1000).perSecond, std::vector<SHORT>(30, kFakeFill), OSat(3000).perSecond}},
        {"a short first sample",
         {SummarySample(1, first2(1)), SummarySample(2, Epoch(2)), SummarySample(3, Epoch(3))},
         {10, 20, 30},
         {std::vector<SHORT>(30, kFakeFill), OSat(2000).perSecond, OSat(3000).perSecond}},
    };
    for (const auto &c : cases) {
        Fake("");
        RunSamples(TenEpochs(), c.samples);
        std::vector<double> min = NoValues(10);
        std::copy(c.min.begin(), c.min.end(), min.begin());
        EXPECT_EQ(min, Element("Minimum OSat").values) << c.what;
        const FakeEpochElement osat = Element("OSat");
        ASSERT_EQ(10u, osat.rows.size()) << c.what;
        EXPECT_EQ(c.osatRows, std::vector<std::vector<SHORT>>(osat.rows.begin(), osat.rows.begin() + 3)) << c.what;
        EXPECT_EQ(3u, Count("IEpochStore::OpenElement")) << c.what;
        EXPECT_EQ(10u, CountStarting("OSat|IEpochValueStream::Write 1.79")) << c.what << ": filled once";
    }
}

// Samples the writer cannot take whole are skipped before the component is
// called: shorter than their records, without a whole header, or naming an
// epoch before the first.
TEST_F(WriterFileTest, SkipsSamplesItCannotTakeWhole)
{
    RunSamples(TenEpochs(),
               {SummarySample(1, Epoch(1), 3, NvSummarySampleSize(2)), SummarySample(2, Epoch(2), kRecords, 6),
                SummarySample(0, Epoch(0)), SummarySample(-3, Epoch(-3)), SummarySample(4, Epoch(4), -2),
                SummarySample(3, Epoch(3))});
    std::vector<double> min = NoValues(10);
    min[2] = 30;
    EXPECT_EQ(min, Element("Minimum OSat").values);
    EXPECT_EQ(0u, Count("Seek -"));
    EXPECT_EQ(3u, Count("IEpochStore::OpenElement")) << "set up with epoch 3";
    EXPECT_EQ(3u, Count("IEpochValueStream::Seek 2 0"));
    EXPECT_EQ(3u, Count("IEpochValueStream::Seek 0 0")) << "the set-ups only";
}

// A sample beyond the epoch count is written at its position all the same.
TEST_F(WriterFileTest, AnEpochBeyondTheCountIsWrittenAtItsPosition)
{
    RunSamples(TenEpochs(), {SummarySample(12, Epoch(12))});
    const FakeEpochElement minimum = Element("Minimum OSat");
    ASSERT_EQ(12u, minimum.values.size());
    EXPECT_EQ(120, minimum.values[11]);
}

// A new connection keeps the channels set up: a second run writes into the
// same elements without setting them up again, while a position whose
// set-up failed on the first connection is set up on the second.
TEST_F(WriterFileTest, AReconnectionKeepsTheChannels)
{
    CWriterGraph &graph = NamedWriterGraph("fail=Maximum OSat|IEpochChannelInfo::put_Calculation@1");
    graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
    graph.Source()->SetSamples({SummarySample(1, Epoch(1)), SummarySample(2, Epoch(2))});
    ASSERT_EQ(S_OK, graph.Connect());
    graph.RunToEnd();
    graph.Disconnect();
    graph.Source()->SetSamples({SummarySample(3, Epoch(3))});
    ASSERT_EQ(S_OK, graph.Connect());
    graph.RunToEnd();

    std::vector<double> min = NoValues(10), max = NoValues(10);
    min[0] = 10, min[1] = 20, min[2] = 30;
    max[2] = 31;
    EXPECT_EQ(min, Element("Minimum OSat").values);
    EXPECT_EQ(max, Element("Maximum OSat").values);
    EXPECT_EQ(1u, Count("OpenElement 4 Minimum OSat"));
    EXPECT_EQ(2u, Count("OpenElement 4 Maximum OSat"));
    EXPECT_EQ(2u, Count("root|IEpochFileRoot::get_Valid")) << "each connection validates the file";
    EXPECT_EQ(1u, Count("root|IEpochFileRoot::put_Valid")) << "set up once";
}

// ---- zero time and commit ----

TEST_F(WriterFileTest, LeavingTheRunningStateAnchorsTheZeroTimeAndCommits)
{
    const std::vector<std::string> commit = {"root|IEpochCommit::Commit", "store|IEpochStore::Save"};
    const struct {
        int32_t zero;
        const char *settings;
        std::vector<std::string> calls;
    } cases[] = {
        {1500, "", {"root|IEpochFileRoot::put_ZeroEpoch 1", "root|IEpochFileRoot::put_EpochCount 9",
                    "root|IEpochFileRoot::put_ZeroTime 1256", commit[0], commit[1]}},
        {500, "", {"root|IEpochFileRoot::put_ZeroEpoch -1", "root|IEpochFileRoot::put_EpochCount 11",
                   "root|IEpochFileRoot::put_ZeroTime 744", commit[0], commit[1]}},
        {-1, "", {"root|IEpochFileRoot::put_EpochCount 14", "root|IEpochFileRoot::put_ZeroTime -1", commit[0], commit[1]}},
        {1000, "", {"root|IEpochFileRoot::put_ZeroEpoch 0", "root|IEpochFileRoot::put_EpochCount 10",
                    "root|IEpochFileRoot::put_ZeroTime 1000", commit[0], commit[1]}},
        // A zero stamp of 0 is a stamp like any other (a study with no
        // lights-off note that starts at 0 has it).
        {0, "", {"root|IEpochFileRoot::put_ZeroEpoch -3", "root|IEpochFileRoot::put_EpochCount 13",
                 "root|IEpochFileRoot::put_ZeroTime 232", commit[0], commit[1]}},
        // A lights-off after the last stamp leaves the grid at the start.
        {3561, "", {"root|IEpochFileRoot::put_ZeroEpoch 0", "root|IEpochFileRoot::put_EpochCount 10",
                    "root|IEpochFileRoot::put_ZeroTime 1000", commit[0], commit[1]}},
        {3560, "", {"root|IEpochFileRoot::put_ZeroEpoch 10", "root|IEpochFileRoot::put_EpochCount 0",
                    "root|IEpochFileRoot::put_ZeroTime 3560", commit[0], commit[1]}},
        {1500, "fail=IEpochFileRoot::put_ZeroEpoch", {"root|IEpochFileRoot::put_ZeroEpoch 1",
                    "root|IEpochFileRoot::put_EpochCount 9", "root|IEpochFileRoot::put_ZeroTime 1256", commit[0], commit[1]}},
        {1500, "fail=IEpochFileRoot::put_EpochCount@2", {"root|IEpochFileRoot::put_ZeroEpoch 1",
                    "root|IEpochFileRoot::put_EpochCount 9"}},
        {1500, "fail=IEpochFileRoot::put_ZeroTime", {"root|IEpochFileRoot::put_ZeroEpoch 1",
                    "root|IEpochFileRoot::put_EpochCount 9", "root|IEpochFileRoot::put_ZeroTime 1256"}},
    };
    for (const auto &c : cases) {
        Fake("");
        CWriterGraph &graph = NamedWriterGraph(c.settings);
        graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(SummaryFormat(0, 30, 256, 1000, 3560, c.zero)));
        graph.Source()->SetSamples({});
        ASSERT_EQ(S_OK, graph.Connect());
        Probe()->ForgetCalls();
        graph.RunToEnd();
        EXPECT_EQ(c.calls, Calls()) << c.zero << " " << c.settings;
        graph.Disconnect();
    }
    const std::vector<std::string> texts = TraceTexts();
    for (const char *line : {"CEpochFileWriter::SetZeroTime 1500", "CEpochFileWriter::SetZeroTime -1"})
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), line)) << line;
}

// Lights off at 200 in a recording whose last stamp is 89 (1 Hz, 30-second
// epochs): the grid is not moved to a negative epoch count the component
// refuses; the stop commits the night's values itself.
TEST_F(WriterFileTest, ALightsOffAfterTheEndLeavesTheGridAndTheStopCommits)
{
    RunSamples(SummaryFormat(3, 30, 30, 0, 89, 200),
               {SummarySample(1, Epoch(1)), SummarySample(2, Epoch(2)), SummarySample(3, Epoch(3))});
    const FakeEpochFile file = File();
    EXPECT_EQ(0, file.zeroEpoch);
    EXPECT_EQ(0, file.zeroTime);
    EXPECT_EQ(3, file.epochCount);
    EXPECT_EQ(2, file.saves) << "at set-up and at the stop";
    EXPECT_EQ(std::vector<double>({10, 20, 30}), Element("Minimum OSat").values);
    EXPECT_EQ(2, Element("Minimum OSat").commits);
    EXPECT_EQ(Lines({"root|IEpochFileRoot::put_EpochCount 3", "root|IEpochFileRoot::put_EpochCount 3"}),
              CallsWith("put_EpochCount"));
}

// Each run starts at epoch 1: after a set-up that failed at put_Valid, a
// run to epoch 5 and a run without samples, the next connection sets the
// file up at epoch 1 again.
TEST_F(WriterFileTest, EveryRunStartsAtEpochOne)
{
    CWriterGraph &graph = NamedWriterGraph("fail=root|IEpochFileRoot::put_Valid@1");
    graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
    graph.Source()->SetSamples({SummarySample(5, Epoch(5))});
    ASSERT_EQ(S_OK, graph.Connect());
    graph.RunToEnd();
    graph.Source()->SetSamples({});
    graph.RunToEnd();
    graph.Disconnect();
    ASSERT_EQ(S_OK, graph.Connect());
    EXPECT_EQ(Lines({"root|IEpochFileRoot::put_CurrentEpoch 1", "root|IEpochFileRoot::put_CurrentEpoch 1"}),
              CallsWith("put_CurrentEpoch"));
    EXPECT_EQ(1, File().valid) << "set up on the second connection";
}

TEST_F(WriterFileTest, CommitReportsTheSave)
{
    OwnWriter bare;
    EXPECT_EQ(S_OK, bare.writer->Commit()) << "nothing held";
    EXPECT_TRUE(Calls().empty());

    const struct {
        const char *settings;
        HRESULT result;
    } cases[] = {
        {"", S_OK},
        // The third call: after the set-up's and the stop's.
        {"fail=Minimum OSat|IEpochCommit::Commit@3", S_OK},
        {"fail=root|IEpochCommit::Commit@3", S_OK},
        {"fail=IEpochStore::Save@3=80030070", STG_E_MEDIUMFULL},
    };
    for (const auto &c : cases) {
        Fake("");
        OwnWriter w;
        ASSERT_EQ(S_OK, w.Name("C:\\Studies\\A\\night1.eeg"));
        {
            CWriterGraph graph(w.filter.Get());
            graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
            graph.Source()->SetSamples({SummarySample(1, Epoch(1))});
            Probe()->Reset(c.settings); // the rules count from the set-up on
            ASSERT_EQ(S_OK, graph.Connect());
            graph.RunToEnd();
        }
        Probe()->ForgetCalls();
        EXPECT_EQ(c.result, w.writer->Commit()) << c.settings;
        EXPECT_EQ(Lines({"Minimum OSat|IEpochCommit::Commit", "Maximum OSat|IEpochCommit::Commit",
                         "OSat|IEpochCommit::Commit", "root|IEpochCommit::Commit", "store|IEpochStore::Save"}),
                  Calls())
            << c.settings;
    }

    // A store held without a root: the commit is the store's save.
    Fake("fail=IEpochStore::get_Root");
    OwnWriter rootless;
    EXPECT_EQ(E_FAIL, rootless.Name("C:\\Studies\\A\\night1.eeg"));
    Probe()->ForgetCalls();
    EXPECT_EQ(S_OK, rootless.writer->Commit());
    EXPECT_EQ(Lines({"store|IEpochStore::Save"}), Calls());
}

// ---- trace ----

// The writer's trace formats as it hands them over (from any thread).
std::mutex g_formatLock;
std::vector<std::string> g_formats;

void CollectWriterFormat(const char *pszFormat)
{
    std::lock_guard<std::mutex> lock(g_formatLock);
    if (std::strncmp(pszFormat, "CEpochFileWriter::", 18) == 0)
        g_formats.push_back(pszFormat);
}

TEST_F(WriterFileTest, TraceLines)
{
    g_formats.clear();
    CNvLogManager::SetFormatSink(CollectWriterFormat);
    {
        OwnWriter w;
        ASSERT_EQ(S_OK, w.Name("C:\\Studies\\A\\night1.eeg"));
        CWriterGraph graph(w.filter.Get());
        graph.Source()->SetType(MEDIATYPE_NvSummaryData, FormatBytes(TenEpochs()));
        graph.Source()->SetSamples({SummarySample(5, Epoch(5))});
        ASSERT_EQ(S_OK, graph.Connect());
        graph.RunToEnd();
    }
    const std::vector<std::string> expected = {
        "CEpochFileWriter::CEpochFileWriter", "CEpochFileWriter::ValidateEpochFile",
        "CEpochFileWriter::CreateDefaultChannels", "CEpochFileWriter::OnStartStreaming",
        "CEpochFileWriter::DoRenderSample epoch=5", "CEpochFileWriter::OnStopStreaming",
        "CEpochFileWriter::SetZeroTime 0", "CEpochFileWriter::Commit", "CEpochFileWriter::~CEpochFileWriter"};
    EXPECT_EQ(expected, TraceTexts());
    CNvLogManager::SetFormatSink(nullptr);
    std::vector<std::string> formats = expected;
    formats[4] = "CEpochFileWriter::DoRenderSample epoch=%d";
    formats[6] = "CEpochFileWriter::SetZeroTime %d";
    EXPECT_EQ(formats, g_formats) << "the formats, with no line feed";
}

} // namespace
