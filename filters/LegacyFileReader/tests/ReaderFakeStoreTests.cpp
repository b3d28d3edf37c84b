// The reader against a fake data store that fails the call a case names:
// each step of opening, reading, describing and closing, with the operation
// text its failure line names and the result it gives.

#include "FakeStore.h"
#include "ReaderTestSupport.h"

#include <CalibrationRef.h>
#include <StudyHeaderWriter.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

using namespace readertest;

namespace {

const char kInitError[] = "CLegacyFileReader::Init Error - ";

class FakeStoreReader : public CReaderEnvironment
{
protected:
    void SetUp() override
    {
        CReaderEnvironment::SetUp();
        RegisterStore(NV_FAKESTORE_MODULE);
        m_log = MakeFile("calls");
        setenv("NV_FAKESTORE_LOG", m_log.c_str(), 1);
        m_study = File("Night1.eeg");
    }
    void Fail(const std::string &rule) { setenv("NV_FAKESTORE_FAIL", rule.c_str(), 1); }
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }
    // The failure lines among lines: those that print an HRESULT.
    static std::vector<std::string> Failures(const std::vector<std::string> &lines)
    {
        std::vector<std::string> failures;
        for (const std::string &line : lines)
            if (line.find(" Error") != std::string::npos && line.find("0x") != std::string::npos)
                failures.push_back(line);
        return failures;
    }

    std::string m_log;
    std::string m_study;
};

struct InitCase {
    const char *fail;      // NV_FAKESTORE_FAIL
    HRESULT result;        // GetInitResult
    const char *operation; // named by the failure line; null for none
    HRESULT traced;        // the HRESULT the line prints
    int channels;          // channels Read serves afterwards
};

const HRESULT kDispatch42 = static_cast<HRESULT>(0x8004022a);

// Steps whose answer is not tested fail one step later, on the empty
// reference they leave (E_POINTER, named by the next operation text).
const InitCase kInitCases[] = {
    {"", S_OK, nullptr, S_OK, 2},
    {"IClassFactory::CreateInstance=80040154", REGDB_E_CLASSNOTREG, "INvDataStorePtr.CreateInstance",
     REGDB_E_CLASSNOTREG, 0},
    {"QueryInterface(INvDataStore)=80004002", E_POINTER, "INvDataStorePtr.CreateInstance", E_POINTER, 0},
    {"QueryInterface(INvDataStore)=80004005", E_FAIL, "INvDataStorePtr.CreateInstance", E_FAIL, 0},
    {"INvDataStore::OpenDataStore=80070002", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "OpenDataStore",
     HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0},
    {"INvDataStore::CreateDataClass(INvChannelDirectory)=8004022a", kDispatch42,
     "CreateDataClass(INvChannelDirectory)", kDispatch42, 0},
    {"INvDataStore::CreateDataClass(INvChannelDirectory)=0", E_POINTER, "CreateDataClass(INvChannelDirectory)",
     E_POINTER, 0},
    {"INvDataStore::CreateDataClass(INvChannelBoxDir)=80004005", E_FAIL, "CreateDataClass(INvChannelBoxDir)", E_FAIL,
     0},
    {"INvChannelBoxDir::EnumChannelBoxes=80004005", E_POINTER, "IEnumNvChannelBoxes::Next", E_POINTER, 0},
    {"IEnumNvChannelBoxes::Next=1", E_POINTER, "INvChannelBox::get_BoxType", E_POINTER, 0},
    {"INvChannelBox::get_BoxType=80004005", S_OK, nullptr, S_OK, 2},
    {"INvChannelDirectory::get_StartMTime=80004005", E_FAIL, "INvChannelDirectory::get_StartMTime", E_FAIL, 0},
    {"INvChannelDirectory::EnumAllChannels=80004005", E_POINTER, "INvChannelDirectory::EnumAllChannels", E_POINTER,
     0},
    {"IEnumNvChannels::Next=80004005", S_OK, nullptr, S_OK, 0},
    {"INvChannel::get_ChannelType@2=80004005", E_FAIL, "INvChannel::get_ChannelType", E_FAIL, 0},
    {"QueryInterface(INvWaveChannel)=80004005", E_FAIL, "INvChannel::get_ChannelType", E_FAIL, 0},
    {"QueryInterface(INvWaveChannel)=80004002", E_POINTER, "INvWaveChannel::get_WaveType", E_POINTER, 0},
    {"INvWaveChannel::get_WaveType@1=80004005", S_OK, nullptr, S_OK, 1},
    {"INvWaveChannel::get_SamplingFreq=80004005", S_OK, nullptr, S_OK, 2},
    {"QueryInterface(IReadNvPointChannel)=80004005", E_FAIL, "INvChannel::get_ChannelType", E_FAIL, 0},
    {"INvDataStore::CreateDataClass(INvChanTimerDir)=80004005", E_FAIL,
     "INvDataStore::CreateDataClass(INvChanTimerDir)", E_FAIL, 0},
    {"INvChanTimerDir::EnumChanTimers=80004005", E_FAIL, "INvChanTimerDir::EnumChanTimers", E_FAIL, 0},
    {"IEnumNvChanTimers::Next=1", E_POINTER, "INvChanTimerDir::EnumChanTimers", E_POINTER, 0},
    {"QueryInterface(INvLegacyChanTimeConverter)=80004002", E_POINTER, "INvChanTimerDir::EnumChanTimers", E_POINTER,
     0},
    {"INvLegacyChanTimeConverter::MTimeToSamplestamp@1=80004005", E_FAIL,
     "INvLegacyChanTimeConverter::MTimeToSamplestamp", E_FAIL, 0},
    {"IReadNvLegacyChannel::SeekToReadStamp@2=80004005", E_FAIL, "IReadNvLegacyChannel::SeekToReadStamp", E_FAIL, 2},
    // The recorded span's calls keep the seek's operation text.
    {"IReadNvLegacyChannel::EnumMTimeRanges=80004005", E_FAIL, "IReadNvLegacyChannel::SeekToReadStamp", E_FAIL, 2},
    {"IReadNvLegacyChannel::EnumMTimeRanges=0", E_POINTER, "IReadNvLegacyChannel::SeekToReadStamp", E_POINTER, 2},
    {"IEnumMTimeRanges::Reset=80004005", E_FAIL, "IReadNvLegacyChannel::SeekToReadStamp", E_FAIL, 2},
    {"INvLegacyChanTimeConverter::MTimeToSamplestamp@3=80004005", E_FAIL, "IReadNvLegacyChannel::SeekToReadStamp",
     E_FAIL, 2},
};

TEST_F(FakeStoreReader, EachOpeningStepFailsWithItsOperationTextAndResult)
{
    for (const InitCase &c : kInitCases) {
        SCOPED_TRACE(c.fail);
        Fail(c.fail);
        ClearTrace();
        CLegacyFileReader reader;
        const bool opened = reader.Init(m_study.c_str(), 0, false);
        EXPECT_EQ(opened, SUCCEEDED(c.result));
        EXPECT_EQ(reader.GetInitResult(), c.result);

        const std::vector<std::string> failures = Failures(ReaderLines());
        if (c.operation) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], FailureLine(kInitError, c.operation, c.traced));
        } else {
            EXPECT_TRUE(failures.empty()) << failures[0];
        }
        LONG channels = -1;
        reader.GetSampleInfo(nullptr, &channels);
        EXPECT_EQ(channels, c.channels);
        // Whatever was opened is given back.
        EXPECT_TRUE(reader.Close());
    }
}

TEST_F(FakeStoreReader, OpeningTracesItsStepsAndKeepsTheStudysFacts)
{
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), kFakeStartMTime + 30 * 100000LL, false));
    const std::vector<std::string> expected = {
        // 00:00 UTC in the study's zone, one hour east.
        "CLegacyFileReader::Init study  start time = 01/01/2024 01:00:00",
        "CLegacyFileReader::Init review start time = 01/01/2024 01:00:00",
        "CLegacyFileReader::Init Point Channel",
        "CLegacyFileReader::Init 3 Wave Channels",
        "CLegacyFileReader::Init Wave 2 Wave Channels. Play @000030",
    };
    EXPECT_EQ(ReaderLines(), expected);

    EXPECT_EQ(reader.GetFirstStamp(), 0);
    EXPECT_EQ(reader.GetLastStamp(), kFakeStamps - 1);
    EXPECT_EQ(reader.GetSampleCount(), kFakeStamps);
    EXPECT_EQ(reader.GetLightsOffStamp(), 0); // no notes file
    EXPECT_EQ(reader.GetCalibration(), nullptr);
    EXPECT_EQ(reader.GetBoxType(), kFakeBoxType);
    double rate = 0;
    reader.GetSampleInfo(&rate, nullptr);
    EXPECT_EQ(rate, kFakeRate);

    // The store got the four files and every channel was sent to the play stamp.
    const std::vector<std::string> calls = Calls();
    const std::string base = File("Night1");
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "INvDataStore::OpenDataStore " + base + ".eeg|" + base + ".erd|" + base + ".etc|" + base +
                            ".snc"),
              calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IReadNvLegacyChannel::SeekToReadStamp 30"), 2);

    // Reading starts at the play stamp.
    std::vector<NvWaveRecord> records(2);
    LONG read = 0;
    ASSERT_TRUE(reader.Read(2, records.data(), &read));
    EXPECT_EQ(read, 2);
    EXPECT_EQ(records[0].sampleStamp, 30);
    EXPECT_EQ(records[1].values[1], 3031.0);
}

TEST_F(FakeStoreReader, NoReviewStartPlaysFromTheStudyStartAndStillTracesIt)
{
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    const std::vector<std::string> lines = ReaderLines();
    ASSERT_GE(lines.size(), 2u);
    // MTime 0 is 1 January 1601, 00:00 UTC, shown in the study's zone.
    EXPECT_EQ(lines[1], "CLegacyFileReader::Init review start time = 01/01/1601 01:00:00");
    EXPECT_EQ(lines.back(), "CLegacyFileReader::Init Wave 2 Wave Channels. Play @000000");
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "IReadNvLegacyChannel::SeekToReadStamp 0"), 2);
}

// West of UTC, MTime 0 is the last evening of 1600 in the study's zone; it
// is shown so, never as the UTC time.
TEST_F(FakeStoreReader, TheReviewStartOfZeroIsShownInAZoneWestOfUtc)
{
    setenv("NV_FAKESTORE_BIAS", "300", 1);
    CLegacyFileReader reader;
    const bool opened = reader.Init(m_study.c_str(), 0, false);
    unsetenv("NV_FAKESTORE_BIAS");
    ASSERT_TRUE(opened);
    const std::vector<std::string> lines = ReaderLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CLegacyFileReader::Init study  start time = 12/31/2023 19:00:00");
    EXPECT_EQ(lines[1], "CLegacyFileReader::Init review start time = 12/31/1600 19:00:00");
}

TEST_F(FakeStoreReader, AStudyTimeZoneThatCannotBeHadFallsBackToThisMachinesAndOpeningGoesOn)
{
    TIME_ZONE_INFORMATION machine{};
    GetTimeZoneInformation(&machine);
    const struct {
        const char *fail;
        const char *operation;
    } cases[] = {
        {"INvDataStore::CreateDataClass(INvStoreHeader)=80004005", "INvStoreHeader::CreateInstance"},
        {"INvDataStore::CreateDataClass(INvStoreHeader)=0", "INvStoreHeader::CreateInstance"},
        {"INvStoreHeader::get_StudyTimeZoneInfo=80004005", "INvStoreHeader::get_StudyTimeZoneInfo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        Fail(c.fail);
        ClearTrace();
        CLegacyFileReader reader;
        ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
        EXPECT_EQ(reader.GetInitResult(), S_OK);
        const HRESULT hr = strstr(c.fail, "=0") ? E_POINTER : E_FAIL;
        const std::vector<std::string> failures = Failures(ReaderLines());
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], FailureLine(kInitError, c.operation, hr));

        std::vector<NvWaveRecord> records(1);
        LONG read = 0;
        ASSERT_TRUE(reader.Read(1, records.data(), &read));
        ASSERT_EQ(read, 1);
        EXPECT_EQ(memcmp(&records[0].timeZone, &machine, sizeof machine), 0);
    }
}

TEST_F(FakeStoreReader, AStartOfZeroIsTracedAsNothingRecorded)
{
    // S_FALSE with 0: opening goes on; a failure with 0 ends it.
    for (const char *fail :
         {"INvChannelDirectory::get_StartMTime=1", "INvChannelDirectory::get_StartMTime=80004005"}) {
        SCOPED_TRACE(fail);
        Fail(fail);
        ClearTrace();
        CLegacyFileReader reader;
        const bool failed = strstr(fail, "=8") != nullptr;
        EXPECT_EQ(reader.Init(m_study.c_str(), 0, false), !failed);
        const std::vector<std::string> lines = ReaderLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "CLegacyFileReader::Init Error - INvChannelDirectory::get_StartMTime - No data recorded");
        EXPECT_EQ(Failures(lines).size(), failed ? 1u : 0u);
    }
}

TEST_F(FakeStoreReader, ANameWithAPartOverThePlatformsLimitIsRefusedNotCut)
{
    const std::string longName = File(std::string(300, 'n') + ".eeg");
    CLegacyFileReader reader;
    EXPECT_FALSE(reader.Init(longName.c_str(), 0, false));
    EXPECT_EQ(reader.GetInitResult(), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(reader.GetSiblingFilePath(".erd").IsEmpty());
    EXPECT_TRUE(reader.GetStudyFilePath(false).IsEmpty());
    const std::vector<std::string> calls = Calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string &c) { return c.rfind("INvDataStore::OpenDataStore", 0) == 0; }));
    EXPECT_EQ(Failures(ReaderLines()),
              std::vector<std::string>{FailureLine(kInitError, "OpenDataStore",
                                                   HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE))});
}

TEST_F(FakeStoreReader, AFailingChannelReadIsAnErrorThatKeepsItsResult)
{
    // Two channels: the first Read makes calls 1 and 2, the second fails on call 3.
    Fail("IReadNvLegacyChannel::ReadStampedValues@3=8004022a");
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    std::vector<NvWaveRecord> records(100);
    LONG read = -1;
    ASSERT_TRUE(reader.Read(100, records.data(), &read));
    EXPECT_EQ(read, 100);
    EXPECT_EQ(reader.GetLastReadResult(), S_OK);
    ClearTrace();

    read = -1;
    EXPECT_FALSE(reader.Read(100, records.data(), &read));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(reader.GetLastReadResult(), kDispatch42);
    EXPECT_EQ(ReaderLines(), std::vector<std::string>{FailureLine("CLegacyFileReader::Read Error - ",
                                                                  "IReadNvLegacyChannel::ReadStampedValues",
                                                                  kDispatch42)});
    // The next Read asks again from each channel's position.
    ASSERT_TRUE(reader.Read(100, records.data(), &read));
    EXPECT_EQ(reader.GetLastReadResult(), S_OK);
}

TEST_F(FakeStoreReader, AFailingStampConversionLeavesTheRecordsBeforeItUncounted)
{
    Fail("INvLegacyChanTimeConverter::SamplestampToCTime@4=80004005");
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    ClearTrace();
    std::vector<NvWaveRecord> records(10);
    memset(records.data(), 0, records.size() * sizeof(NvWaveRecord));
    LONG read = -1;
    EXPECT_FALSE(reader.Read(10, records.data(), &read));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(reader.GetLastReadResult(), E_FAIL);
    const std::vector<std::string> expected = {
        "CLegacyFileReader::Read asked for 10 values. Actually read 10",
        FailureLine("CLegacyFileReader::Read Error - ", "INvLegacyChanTimeConverter::SamplestampToCTime", E_FAIL),
    };
    EXPECT_EQ(ReaderLines(), expected);
    EXPECT_EQ(records[2].sampleStamp, 2);
    EXPECT_EQ(records[2].values[1], 3002.0);
    EXPECT_EQ(records[3].sampleStamp, 0); // not written
}

TEST_F(FakeStoreReader, BadReadRequestsAreRefusedWithoutTouchingTheStore)
{
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    const size_t before = Calls().size();
    std::vector<NvWaveRecord> records(1);
    LONG read = -1;
    EXPECT_FALSE(reader.Read(NV_READ_BUFFER_VALUES + 1, records.data(), &read));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(reader.GetLastReadResult(), E_INVALIDARG);
    EXPECT_FALSE(reader.Read(-1, records.data(), &read));
    EXPECT_FALSE(reader.Read(1, nullptr, &read));
    EXPECT_EQ(Calls().size(), before);
}

TEST_F(FakeStoreReader, ChannelInfoAnswersOrTracesItsFailure)
{
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    ClearTrace();
    BSTR label = nullptr;
    GUID type = GUID_NULL;
    ASSERT_TRUE(reader.GetChannelInfo(1, &label, &type));
    EXPECT_EQ(type, kFakeO2Type);
    EXPECT_STREQ(static_cast<const char *>(_bstr_t(label, false)), "SpO2");

    // Bad arguments: false, no trace.
    EXPECT_FALSE(reader.GetChannelInfo(0, &label, nullptr));
    EXPECT_FALSE(reader.GetChannelInfo(0, nullptr, &type));
    EXPECT_FALSE(reader.GetChannelInfo(2, &label, &type));
    EXPECT_FALSE(reader.GetChannelInfo(-1, &label, &type));
    EXPECT_TRUE(ReaderLines().empty());
    reader.Close();

    const struct {
        const char *fail;
        HRESULT hr;
    } cases[] = {
        {"INvChannelDescription::get_Label=8004022a", kDispatch42},
        {"QueryInterface(INvChannelDescription)=80004002", E_POINTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        Fail(c.fail);
        CLegacyFileReader failing;
        ASSERT_TRUE(failing.Init(m_study.c_str(), 0, false));
        ClearTrace();
        label = nullptr;
        EXPECT_FALSE(failing.GetChannelInfo(0, &label, &type));
        EXPECT_EQ(ReaderLines(), std::vector<std::string>{"CLegacyFileReader::GetChannelInfo Error: 0x" + Hex8(c.hr) +
                                                          " (" + (LPCTSTR)NvErrorText(c.hr) + ")"});
    }
}

TEST_F(FakeStoreReader, AFailedCloseKeepsTheStoreUntilTheNextCloseGivesItBack)
{
    Fail("INvDataStore::CloseDataStore@1=80004005");
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
    ClearTrace();
    EXPECT_FALSE(reader.Close());
    EXPECT_TRUE(reader.Close());
    EXPECT_TRUE(reader.Close());
    const std::vector<std::string> expected = {
        "CLegacyFileReader::Close",
        FailureLine("CLegacyFileReader::Close Error - ", "INvDataStore::CloseDataStore", E_FAIL),
        "CLegacyFileReader::Close",
        "CLegacyFileReader::Close",
    };
    EXPECT_EQ(ReaderLines(), expected);
    // The third Close found nothing to give back.
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "INvDataStore::CloseDataStore"), 2);
    EXPECT_EQ(calls.back(), "INvDataStore::CloseDataStore");

    // No channel is served after Close.
    LONG channels = -1;
    reader.GetSampleInfo(nullptr, &channels);
    EXPECT_EQ(channels, 0);
}

TEST_F(FakeStoreReader, AReaderWhoseCloseFailsStillFreesItsCalibrationTree)
{
    // The fake store reads no file, the reader reads the study file's header.
    ASSERT_EQ(NvWriteStudyHeaderText(m_study.c_str(), "{ \"Study\" = [ { \"Calibration\" = { \"Gain\" = 2 } } ] }"),
              S_OK);
    Fail("INvDataStore::CloseDataStore=80004005");
    DWORD ref = CCalibrationRef::None;
    {
        CLegacyFileReader reader;
        ASSERT_TRUE(reader.Init(m_study.c_str(), 0, false));
        ASSERT_NE(reader.GetCalibration(), nullptr);
        ref = CCalibrationRef::Register(reader.GetCalibration());
        EXPECT_FALSE(reader.Close());
        EXPECT_EQ(CCalibrationRef::Resolve(ref), reader.GetCalibration()); // kept until the store lets go
    }
    EXPECT_EQ(CCalibrationRef::Resolve(ref), nullptr);
}

TEST(ReaderNames, SiblingsComeFromTheStudysOwnFolder)
{
    // The study path is kept even when no store can be had.
    char hive[] = "/tmp/nvreader-hive-XXXXXX";
    const int fd = mkstemp(hive);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("NV_REGISTRY", hive, 1);
    CoInitialize(nullptr);
    CLegacyFileReader reader;
    EXPECT_FALSE(reader.Init("D:\\Studies\\Night1.eeg", 0, false));
    EXPECT_EQ(reader.GetInitResult(), REGDB_E_CLASSNOTREG);
    for (const char *ext : {".erd", ".etc", ".snc", ".ent"})
        EXPECT_EQ(std::string(reader.GetSiblingFilePath(ext)), std::string("D:\\Studies\\Night1") + ext);
    EXPECT_EQ(std::string(reader.GetStudyFilePath(false)), "D:\\Studies\\Night1.eeg");
    // No copy in the temporary directory: the file beside the others.
    EXPECT_EQ(std::string(reader.GetStudyFilePath(true)), "D:\\Studies\\Night1.eeg");
    CoUninitialize();
    unlink(hive);
}

} // namespace

namespace {

std::mutex g_formatsLock;
std::set<std::string> g_formats;
void CollectFormat(const char *pszFormat)
{
    std::lock_guard<std::mutex> lock(g_formatsLock);
    g_formats.insert(pszFormat);
}

} // namespace

// What the reader hands to the logging library, checked at the call: the
// library adds a missing line feed to the lines it writes, so only the
// format itself shows which lines end in one and which do not.
TEST_F(FakeStoreReader, HandsEachTraceFormatToTheLoggingLibraryExactly)
{
    {
        std::lock_guard<std::mutex> lock(g_formatsLock);
        g_formats.clear();
    }
    CNvLogManager::SetFormatSink(CollectFormat);
    enum Action { kOpenOnly, kRead, kClose, kChannelInfo };
    const struct {
        const char *fail;
        Action action;
    } runs[] = {
        {"", kRead},
        {"", kClose},
        {"INvStoreHeader::get_StudyTimeZoneInfo=80004005", kOpenOnly},
        {"INvChannelDirectory::get_StartMTime=1", kOpenOnly},
        {"INvChanTimerDir::EnumChanTimers=80004005", kOpenOnly},
        {"IReadNvLegacyChannel::ReadStampedValues=80004005", kRead},
        {"INvLegacyChanTimeConverter::SamplestampToCTime=80004005", kRead},
        {"INvDataStore::CloseDataStore@1=80004005", kClose},
        {"INvChannelDescription::get_Label=80004005", kChannelInfo},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.fail);
        Fail(run.fail);
        CLegacyFileReader reader;
        reader.Init(m_study.c_str(), 0, false);
        std::vector<NvWaveRecord> records(100);
        LONG read = 0;
        BSTR label = nullptr;
        GUID type = GUID_NULL;
        switch (run.action) {
        case kRead:
            reader.Read(100, records.data(), &read);
            break;
        case kClose:
            reader.Close();
            break;
        case kChannelInfo:
            reader.GetChannelInfo(0, &label, &type);
            SysFreeString(label);
            break;
        case kOpenOnly:
            break;
        }
        reader.Close();
    }
    CNvLogManager::SetFormatSink(nullptr);

    const std::set<std::string> expected = {
        "CLegacyFileReader::Init Error - %s - No data recorded\n",
        "CLegacyFileReader::Init %s time = %s\n",
        "CLegacyFileReader::Init Point Channel\n",
        "CLegacyFileReader::Init %d Wave Channels\n",
        "CLegacyFileReader::Init Wave %d Wave Channels. Play @%06d\n",
        "CLegacyFileReader::Init Error - %s:0x%08x (%s)", // the time zone's, without a line feed
        "CLegacyFileReader::Init Error - %s:0x%08x (%s)\n",
        "CLegacyFileReader::Read asked for %d values. Actually read %d\n",
        "CLegacyFileReader::Read Error - %s:0x%08x (%s)\n",
        "CLegacyFileReader::Close",
        "CLegacyFileReader::Close Error - %s:0x%08x (%s)\n",
        "CLegacyFileReader::GetChannelInfo Error: 0x%08x (%s)\n",
    };
    std::lock_guard<std::mutex> lock(g_formatsLock);
    EXPECT_EQ(expected, g_formats);
}
