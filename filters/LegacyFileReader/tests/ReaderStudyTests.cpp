// The reader on real studies: written with the study writer and opened
// through the real data store.

#include "ReaderTestSupport.h"

#include <KeyTree.h>
#include <StudyWriter.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

using namespace readertest;

namespace {

// {727D10C0-EB04-11D3-88BB-00105AA89390} and the other accepted wave types.
constexpr GUID kEeg = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
constexpr GUID kDc = {0x4D667ADA, 0x6EE4, 0x4B66, {0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86}};
constexpr GUID kO2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
constexpr GUID kPulse = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
constexpr GUID kPosition = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
constexpr GUID kOdd = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kBox = {0xAAAA0001, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};

// 1 January 2024 00:00 UTC as MTime.
constexpr LONGLONG kJan2024 = 133485408000000000LL;
constexpr LONGLONG kSecond = 10000000LL;

struct Channel {
    std::string label;
    GUID type;
    double rate;
};

// A recorded range: its start and its length in seconds.
struct Range {
    LONGLONG start;
    double seconds;
};

// Value k (counted over all ranges) of wave channel c.
float ValueOf(int c, int k)
{
    return static_cast<float>(c * 1000 + k);
}

class StudyReader : public CReaderEnvironment
{
protected:
    void SetUp() override
    {
        CReaderEnvironment::SetUp();
        RegisterRealStore();
    }

    // Writes a study at <dir>/<name>.eeg; describe adds settings, notes, zone.
    std::string Write(const std::string &name, const std::vector<Channel> &channels, const std::vector<Range> &ranges,
                      const std::function<void(CStudyWriter &)> &describe = {})
    {
        CStudyWriter writer;
        const int box = writer.AddBox(kBox, "Box 1");
        EXPECT_GE(box, 0);
        for (const Channel &c : channels)
            EXPECT_GE(writer.AddWaveChannel(c.label, c.type, c.rate, box), 0) << writer.LastError();
        if (describe)
            describe(writer);
        const std::string path = File(name + ".eeg");
        EXPECT_EQ(writer.Begin(path), S_OK) << writer.LastError();
        std::vector<int> written(channels.size(), 0);
        for (const Range &r : ranges) {
            EXPECT_EQ(writer.BeginRange(r.start), S_OK) << writer.LastError();
            for (size_t c = 0; c < channels.size(); ++c) {
                const int n = static_cast<int>(r.seconds * channels[c].rate + 0.5);
                std::vector<float> values(n);
                for (int i = 0; i < n; ++i)
                    values[i] = ValueOf(static_cast<int>(c), written[c] + i);
                written[c] += n;
                EXPECT_EQ(writer.AppendValues(static_cast<int>(c), values.data(), values.size()), S_OK)
                    << writer.LastError();
            }
            EXPECT_EQ(writer.EndRange(), S_OK) << writer.LastError();
        }
        EXPECT_EQ(writer.Finish(), S_OK) << writer.LastError();
        return path;
    }
};

TEST_F(StudyReader, OnlyAcceptedWaveTypesAreStreamedAndTheLastRateIsKept)
{
    const std::string path = Write("Types",
                                   {{"C3", kEeg, 100}, {"X1", kOdd, 100}, {"DC1", kDc, 100}, {"HR", kPulse, 100},
                                    {"Pos", kPosition, 100}, {"SpO2", kO2, 50}},
                                   {{kJan2024, 1.0}});
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false)) << std::hex << reader.GetInitResult();
    double rate = 0;
    LONG channels = 0;
    reader.GetSampleInfo(&rate, &channels);
    EXPECT_EQ(channels, 5);
    EXPECT_EQ(rate, 50.0);
    EXPECT_EQ(reader.GetBoxType(), kBox);
    const std::vector<std::string> lines = ReaderLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CLegacyFileReader::Init 6 Wave Channels"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CLegacyFileReader::Init Wave 5 Wave Channels. Play @000000"),
              lines.end());

    const struct {
        const char *label;
        GUID type;
    } expected[] = {{"C3", kEeg}, {"DC1", kDc}, {"HR", kPulse}, {"Pos", kPosition}, {"SpO2", kO2}};
    for (LONG i = 0; i < 5; ++i) {
        BSTR label = nullptr;
        GUID type = GUID_NULL;
        ASSERT_TRUE(reader.GetChannelInfo(i, &label, &type));
        EXPECT_STREQ(static_cast<const char *>(_bstr_t(label, false)), expected[i].label);
        EXPECT_EQ(type, expected[i].type);
    }

    // The 50-per-second channel comes last and gives fewer values: its count
    // is the number of records.
    std::vector<NvWaveRecord> records(100);
    LONG read = 0;
    ASSERT_TRUE(reader.Read(100, records.data(), &read));
    EXPECT_EQ(read, 50);
    EXPECT_EQ(records[49].sampleStamp, 49);
    EXPECT_EQ(records[49].values[0], ValueOf(0, 49));
    EXPECT_EQ(records[49].values[1], ValueOf(2, 49));
    EXPECT_EQ(records[49].values[4], ValueOf(5, 49));
}

TEST_F(StudyReader, OneReaderClosesAndOpensStudyAfterStudy)
{
    const std::string first = Write("First", {{"C3", kEeg, 100}, {"SpO2", kO2, 100}}, {{kJan2024, 2.0}},
                                    [](CStudyWriter &w) { EXPECT_EQ(w.SetCalibrationText("{ \"N\" = 1 }"), S_OK); });
    const std::string second = Write("Second", {{"X1", kOdd, 100}, {"HR", kPulse, 100}}, {{kJan2024, 1.0}});
    CLegacyFileReader reader;
    std::vector<NvWaveRecord> records(100);
    LONG read = 0;
    ASSERT_TRUE(reader.Init(first.c_str(), 0, false));
    ASSERT_TRUE(reader.Read(100, records.data(), &read));
    ASSERT_NE(reader.GetCalibration(), nullptr);

    ASSERT_TRUE(reader.Close());
    ASSERT_TRUE(reader.Init(second.c_str(), 0, false));
    LONG channels = 0;
    reader.GetSampleInfo(nullptr, &channels);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(reader.GetLastStamp(), 99);
    EXPECT_EQ(reader.GetCalibration(), nullptr);
    ASSERT_TRUE(reader.Read(100, records.data(), &read));
    ASSERT_EQ(read, 100);
    EXPECT_EQ(records[0].sampleStamp, 0);
    EXPECT_EQ(records[99].values[0], ValueOf(1, 99));

    // A third study without an accepted channel reports no count and no rate
    // of its own, not those of the study before it.
    const std::string third = Write("Third", {{"X1", kOdd, 50}}, {{kJan2024, 1.0}});
    ASSERT_TRUE(reader.Close());
    ASSERT_TRUE(reader.Init(third.c_str(), 0, false));
    double rate = -1;
    reader.GetSampleInfo(&rate, &channels);
    EXPECT_EQ(channels, 0);
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(reader.GetSampleCount(), 0);
}

TEST_F(StudyReader, AStudyWithoutAcceptedChannelsOpensEmpty)
{
    const std::string path = Write("Odd", {{"X1", kOdd, 100}}, {{kJan2024, 1.0}},
                                   [](CStudyWriter &w) { EXPECT_EQ(w.AddLightsOffNote(40), S_OK); });
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    EXPECT_EQ(reader.GetInitResult(), S_OK);
    LONG channels = -1;
    double rate = -1;
    reader.GetSampleInfo(&rate, &channels);
    EXPECT_EQ(channels, 0);
    EXPECT_EQ(rate, 0.0); // not written
    EXPECT_EQ(reader.GetFirstStamp(), 0);
    EXPECT_EQ(reader.GetLastStamp(), 0);
    EXPECT_EQ(reader.GetSampleCount(), 0);
    EXPECT_EQ(reader.GetLightsOffStamp(), 40);
    EXPECT_EQ(reader.GetCalibration(), nullptr);

    ClearTrace();
    NvWaveRecord record;
    memset(&record, 0x77, sizeof record);
    LONG read = -1;
    EXPECT_TRUE(reader.Read(100, &record, &read));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(record.sampleStamp, 0x77777777);
    EXPECT_EQ(ReaderLines(), std::vector<std::string>{"CLegacyFileReader::Read asked for 100 values. Actually read 0"});
}

TEST_F(StudyReader, SeveralRangesCountEveryRecordedStamp)
{
    const std::string path =
        Write("Ranges", {{"C3", kEeg, 100}}, {{kJan2024, 1.0}, {kJan2024 + 60 * kSecond, 1.5}}, [](CStudyWriter &w) {
            EXPECT_EQ(w.SetCalibrationText("{ \"Gain\" = 1.5, \"Unit\" = \"uV\" }"), S_OK);
            EXPECT_EQ(w.AddLightsOffNote(120), S_OK);
        });
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    EXPECT_EQ(reader.GetFirstStamp(), 0);
    EXPECT_EQ(reader.GetLastStamp(), 249);
    EXPECT_EQ(reader.GetSampleCount(), 250);
    EXPECT_EQ(reader.GetLightsOffStamp(), 120);
    CKeyTree *pCalibration = reader.GetCalibration();
    ASSERT_NE(pCalibration, nullptr);
    EXPECT_EQ(CItem::AsCStr(pCalibration->GetAt("Unit"), ""), CString("uV"));
    EXPECT_TRUE(reader.Close());
    EXPECT_EQ(reader.GetCalibration(), nullptr);
}

TEST_F(StudyReader, AHeaderWithoutACalibrationTreeLeavesItNull)
{
    const char *const settings[] = {
        nullptr, // the writer's default header
        "{ \"Study\" = [ { \"Channels\" = 2 } ] }",
        "{ \"Study\" = [] }",
        "{ \"Study\" = { \"Calibration\" = { \"Gain\" = 1.0 } } }",
        "{ \"Study\" = [ { \"Calibration\" = 3 } ] }",
        "{ \"Other\" = 1 }",
    };
    int n = 0;
    for (const char *text : settings) {
        SCOPED_TRACE(text ? text : "default");
        const std::string path = Write("NoCal" + std::to_string(n++), {{"C3", kEeg, 100}}, {{kJan2024, 1.0}},
                                       [text](CStudyWriter &w) {
                                           if (text) {
                                               EXPECT_EQ(w.SetSettingsText(text), S_OK);
                                           }
                                       });
        CLegacyFileReader reader;
        ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
        EXPECT_EQ(reader.GetCalibration(), nullptr);
        LONG channels = 0;
        reader.GetSampleInfo(nullptr, &channels);
        EXPECT_EQ(channels, 1);
    }
}

TEST_F(StudyReader, TwoHundredFiftyRowsComeInBlocksOfHundredHundredAndFifty)
{
    TIME_ZONE_INFORMATION zone{};
    zone.Bias = 300;
    zone.StandardName[0] = 'E';
    const std::string path = Write("Rows", {{"C3", kEeg, 100}, {"SpO2", kO2, 100}}, {{kJan2024, 2.5}},
                                   [&zone](CStudyWriter &w) { w.SetTimeZone(zone); });
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    ClearTrace();

    std::vector<NvWaveRecord> records(100);
    LONG next = 0;
    for (LONG expected : {100, 100, 50, 0}) {
        LONG read = -1;
        ASSERT_TRUE(reader.Read(100, records.data(), &read));
        ASSERT_EQ(read, expected);
        for (LONG j = 0; j < read; ++j, ++next) {
            ASSERT_EQ(records[j].sampleStamp, next);
            ASSERT_EQ(records[j].values[0], ValueOf(0, next));
            ASSERT_EQ(records[j].values[1], ValueOf(1, next));
            ASSERT_EQ(memcmp(&records[j].timeZone, &zone, sizeof zone), 0);
        }
    }
    EXPECT_EQ(next, 250);
    const std::vector<std::string> expectedLines = {
        "CLegacyFileReader::Read asked for 100 values. Actually read 100",
        "CLegacyFileReader::Read asked for 100 values. Actually read 100",
        "CLegacyFileReader::Read asked for 100 values. Actually read 50",
        "CLegacyFileReader::Read asked for 100 values. Actually read 0",
    };
    EXPECT_EQ(ReaderLines(), expectedLines);
}

TEST_F(StudyReader, AThousandValuesFillEachBufferExactly)
{
    const std::string path = Write("Long", {{"C3", kEeg, 100}, {"SpO2", kO2, 100}}, {{kJan2024, 12.0}});
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    std::vector<NvWaveRecord> records(NV_READ_BUFFER_VALUES);
    LONG read = 0;
    ASSERT_TRUE(reader.Read(NV_READ_BUFFER_VALUES, records.data(), &read));
    ASSERT_EQ(read, NV_READ_BUFFER_VALUES);
    EXPECT_EQ(records[999].sampleStamp, 999);
    EXPECT_EQ(records[999].values[1], ValueOf(1, 999));
}

TEST_F(StudyReader, MoreThanARecordsChannelsStreamsTheFirstOnes)
{
    std::vector<Channel> channels;
    for (int c = 0; c < 270; ++c)
        channels.push_back({std::string("E").append(std::to_string(c)), kEeg, 100});
    const std::string path = Write("Wide", channels, {{kJan2024, 0.03}});
    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    LONG served = 0;
    reader.GetSampleInfo(nullptr, &served);
    EXPECT_EQ(served, NV_MAX_WAVE_CHANNELS);
    const std::vector<std::string> lines = ReaderLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "CLegacyFileReader::Init 270 accepted channels, only the first 264 are streamed"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "CLegacyFileReader::Init Wave 264 Wave Channels. Play @000000"),
              lines.end());

    // Exactly three records, so that a write past them is caught.
    auto records = std::make_unique<NvWaveRecord[]>(3);
    LONG read = 0;
    ASSERT_TRUE(reader.Read(3, records.get(), &read));
    ASSERT_EQ(read, 3);
    EXPECT_EQ(records[2].values[0], ValueOf(0, 2));
    EXPECT_EQ(records[2].values[263], ValueOf(263, 2));
    BSTR label = nullptr;
    GUID type;
    EXPECT_FALSE(reader.GetChannelInfo(264, &label, &type));
    ASSERT_TRUE(reader.GetChannelInfo(263, &label, &type));
    EXPECT_STREQ(static_cast<const char *>(_bstr_t(label, false)), "E263");
}

TEST_F(StudyReader, OnlyTheFirstMatchingNoteCanBeTheLightsOffNote)
{
    const char kOff[] = "{ \"Data\" = { \"Lights_On/Off\" = \"Lights Off\" } }";
    const char kOn[] = "{ \"Data\" = { \"Lights_On/Off\" = \"Lights On\" } }";
    const struct {
        const char *name;
        std::vector<std::tuple<LONG, std::string, std::string>> notes; // stamp, text, data item
        LONG expected;
    } cases[] = {
        {"marked", {{30, "Comment", ""}, {70, "Lights Off", kOff}}, 70},
        {"not first", {{50, "Lights On", kOn}, {70, "Lights Off", kOff}}, 0},
        {"not a string", {{80, "Anything", "{ \"Data\" = { \"Lights_On/Off\" = 1 } }"}}, 80},
        {"no data item", {{60, "Lights Off", ""}}, 0},
        {"case counts", {{90, "x", "{ \"Data\" = { \"Lights_On/Off\" = \"lights off\" } }"}}, 0},
        {"none", {}, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            Write("Notes" + std::to_string(n++), {{"C3", kEeg, 100}}, {{kJan2024, 1.0}}, [&c](CStudyWriter &w) {
                for (const auto &[stamp, text, data] : c.notes)
                    EXPECT_EQ(w.AddNote(stamp, text, data), S_OK) << w.LastError();
            });
        CLegacyFileReader reader;
        ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
        EXPECT_EQ(reader.GetLightsOffStamp(), c.expected);
    }
}

TEST_F(StudyReader, APreferredTemporaryCopyIsTheStudyFileWhenItCanBeRead)
{
    const std::string path = Write("Copy", {{"C3", kEeg, 100}}, {{kJan2024, 1.0}}, [](CStudyWriter &w) {
        EXPECT_EQ(w.SetCalibrationText("{ \"Where\" = \"own\" }"), S_OK);
    });
    const std::string tempDir = File("tmp");
    ASSERT_EQ(mkdir(tempDir.c_str(), 0700), 0);
    // The same study again, with another calibration, as the temporary copy.
    {
        CStudyWriter writer;
        const int box = writer.AddBox(kBox, "Box 1");
        ASSERT_GE(writer.AddWaveChannel("C3", kEeg, 100, box), 0);
        ASSERT_EQ(writer.SetCalibrationText("{ \"Where\" = \"temp\" }"), S_OK);
        ASSERT_EQ(writer.Begin(tempDir + "/Copy.eeg"), S_OK);
        ASSERT_EQ(writer.BeginRange(kJan2024), S_OK);
        std::vector<float> values(100);
        for (int i = 0; i < 100; ++i)
            values[i] = ValueOf(0, i);
        ASSERT_EQ(writer.AppendValues(0, values.data(), values.size()), S_OK);
        ASSERT_EQ(writer.EndRange(), S_OK);
        ASSERT_EQ(writer.Finish(), S_OK);
    }
    const char *oldTmp = getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tempDir.c_str(), 1);

    CLegacyFileReader reader;
    ASSERT_TRUE(reader.Init(path.c_str(), 0, true));
    EXPECT_EQ(std::string(reader.GetStudyFilePath(true)), tempDir + "/Copy.eeg");
    EXPECT_EQ(std::string(reader.GetSiblingFilePath(".erd")), File("Copy.erd"));
    ASSERT_NE(reader.GetCalibration(), nullptr);
    EXPECT_EQ(CItem::AsCStr(reader.GetCalibration()->GetAt("Where"), ""), CString("temp"));
    reader.Close();

    // Not preferred: the study's own file.
    ASSERT_TRUE(reader.Init(path.c_str(), 0, false));
    ASSERT_NE(reader.GetCalibration(), nullptr);
    EXPECT_EQ(CItem::AsCStr(reader.GetCalibration()->GetAt("Where"), ""), CString("own"));

    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
