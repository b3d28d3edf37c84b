// The average filter in a graph of a composed wave data source and a
// collecting renderer: the channel set, the epoch arithmetic, the values of
// every summary, the summary sample layout, the conversion and the inputs
// it refuses.
#include "AverageFilter.h"
#include "AverageTestSupport.h"
#include "CalibrationRef.h"

#include <Item.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace avgtest;
using srctest::kCo2Type;
using srctest::kO2Type;
using srctest::kPositionType;
using srctest::kPulseType;

namespace {

constexpr GUID kO2ExternalType = {0x41DAEED0, 0xC3E2, 0x4949, {0xA1, 0xEC, 0xB5, 0x63, 0xAB, 0x25, 0x1D, 0x8A}};
constexpr GUID kPulseExternalType = {0x2C8DFA1A, 0x9A0A, 0x4AD9, {0x9F, 0xC9, 0x33, 0xE5, 0x6E, 0x59, 0x30, 0xE1}};
constexpr GUID kPhType = {0x5E6BFB54, 0x56CC, 0x4936, {0x99, 0x89, 0x8A, 0xB3, 0x36, 0xF1, 0x55, 0xE1}};
constexpr int16_t kNoShort = NV_NO_VALUE_SHORT;

NvWaveFormat WaveFormat(int channels, double rate, LONG start, LONG end, DWORD calibration = 0)
{
    NvWaveFormat f = {};
    f.channelCount = channels;
    f.sampleCount = end - start + 1;
    f.samplingRate = rate;
    f.startStamp = start;
    f.endStamp = end;
    f.zeroStamp = start;
    f.calibration = calibration;
    return f;
}

// Channel 0 oxygen saturation, 1 pulse rate, 2 body position.
std::function<std::vector<double>(LONG)> Values(std::function<double(LONG)> osat,
                                                std::function<double(LONG)> pulse = [](LONG) { return 60.0; },
                                                std::function<double(LONG)> position = [](LONG) { return 1.0; })
{
    return [=](LONG s) { return std::vector<double>{osat(s), pulse(s), position(s)}; };
}

// A record by channel name.
const NvSummaryRecord *Find(const Summary &s, const char *name)
{
    for (int32_t k = 0; k < s.Header().recordCount; ++k)
        if (std::strcmp(s.Record(k).name, name) == 0)
            return &s.Record(k);
    return nullptr;
}

double Value(const Summary &s, const char *name)
{
    const NvSummaryRecord *r = Find(s, name);
    EXPECT_NE(nullptr, r) << name;
    return r ? r->epochValue : 0.0;
}

std::vector<int32_t> Epochs(const std::vector<Summary> &samples)
{
    std::vector<int32_t> epochs;
    for (const Summary &s : samples)
        epochs.push_back(s.Header().epochNumber);
    return epochs;
}

class AverageTest : public srctest::SourceTest
{
protected:
    Held<CAverageFilter> m_filter{nullptr, nullptr};
    Held<CSummaryCollector> m_collector;

    // Streams the blocks through the filter as it is configured now.
    std::vector<Summary> Stream(const NvWaveFormat &format, const std::vector<WaveBlock> &blocks,
                                srctest::RunResult *pRun = nullptr)
    {
        Held<CBlockSource> source(format, blocks);
        CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
        EXPECT_EQ(S_OK, graph.ConnectInput());
        EXPECT_EQ(S_OK, graph.ConnectOutput());
        srctest::RunResult run = graph.Run();
        EXPECT_EQ(EC_COMPLETE, run.completion);
        if (pRun)
            *pRun = run;
        std::vector<Summary> samples = m_collector->Samples();
        m_collector->Clear();
        return samples;
    }

    void AddStandardChannels()
    {
        ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
        ASSERT_EQ(S_OK, m_filter->AddChannel(1, kPulseType));
        ASSERT_EQ(S_OK, m_filter->AddChannel(2, kPositionType));
    }
};

struct ExpectedRow {
    const char *name;
    LONG calculation, elementKind, parameter;
    MTG_DISPLAY_TYPE displayType;
    BYTE backup;
    bool perSecondEpochLength;
};

struct ExpectedType {
    GUID waveType;
    std::vector<ExpectedRow> rows;
};

const std::vector<ExpectedType> &ChannelTable()
{
    static const std::vector<ExpectedType> table = {
        {kO2Type,
         {{"Minimum OSat", 4, 4, 2, MTG_DISPLAY_OSAT, 0, false},
          {"Maximum OSat", 5, 4, 2, MTG_DISPLAY_OSAT, 0, false},
          {"Average OSat", 3, 4, 2, MTG_DISPLAY_OSAT, 0, false},
          {"OSat", 4, 7, 2, MTG_DISPLAY_OSAT, 0, true}}},
        {kPulseType,
         {{"Minimum Pulse Rate", 4, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false},
          {"Maximum Pulse Rate", 5, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false},
          {"Average Pulse Rate", 3, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false}}},
        {kO2ExternalType,
         {{"Minimum OSat(external)", 4, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
          {"Maximum OSat(external)", 5, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
          {"Average OSat(external)", 3, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
          {"OSat(external)", 4, 7, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, true}}},
        {kPulseExternalType,
         {{"Minimum Pulse Rate(external)", 4, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false},
          {"Maximum Pulse Rate(external)", 5, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false},
          {"Average Pulse Rate(external)", 3, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false}}},
        {kPositionType,
         {{"Body Position", 6, 4, 4, MTG_DISPLAY_BODY_POSITION, 0, false},
          {"9E7DE986-55D6-4437-85EE-351D4C5C6EE2(Backup Body Position)", 6, 4, 4, MTG_DISPLAY_BODY_POSITION, 1,
           false}}},
        {kCo2Type,
         {{"Minimum CO2", 4, 4, 6, MTG_DISPLAY_CO2, 0, false},
          {"Maximum CO2", 5, 4, 6, MTG_DISPLAY_CO2, 0, false},
          {"Average CO2", 3, 4, 6, MTG_DISPLAY_CO2, 0, false}}},
        {kPhType,
         {{"Minimum PH", 4, 4, 7, MTG_DISPLAY_PH, 0, false},
          {"Maximum PH", 5, 4, 7, MTG_DISPLAY_PH, 0, false},
          {"Average PH", 3, 4, 7, MTG_DISPLAY_PH, 0, false}}},
    };
    return table;
}

} // namespace

TEST_F(AverageTest, EachWaveTypeYieldsItsSummaryChannelsInOrder)
{
    for (const ExpectedType &type : ChannelTable()) {
        ASSERT_EQ(S_OK, m_filter->ClearChannels());
        ASSERT_EQ(S_OK, m_filter->AddChannel(3, type.waveType));
        ASSERT_EQ(type.rows.size(), m_filter->ChannelCount());
        for (size_t i = 0; i < type.rows.size(); ++i) {
            const ExpectedRow &want = type.rows[i];
            const CSummaryChannel &c = m_filter->ChannelAt(i);
            SCOPED_TRACE(want.name);
            EXPECT_EQ(want.name, c.name);
            EXPECT_LT(c.name.size(), static_cast<size_t>(NV_SUMMARY_NAME_SIZE));
            EXPECT_EQ(want.calculation, c.calculation);
            EXPECT_EQ(want.elementKind, c.elementKind);
            EXPECT_EQ(want.parameter, c.parameter);
            EXPECT_EQ(want.displayType, c.displayType);
            EXPECT_EQ(want.backup, c.backup);
            EXPECT_EQ(want.perSecondEpochLength ? 30 : 1, c.perSecondCount);
            EXPECT_EQ(3, c.inputIndex);
            ASSERT_NE(nullptr, c.pWaveType);
            EXPECT_EQ(want.displayType, c.pWaveType->GetDisplayType());
        }
    }

    // Unknown types add nothing; the same channel twice adds its rows twice.
    ASSERT_EQ(S_OK, m_filter->ClearChannels());
    const GUID kEeg = srctest::kEegType;
    EXPECT_EQ(S_OK, m_filter->AddChannel(0, GUID_NULL));
    EXPECT_EQ(S_OK, m_filter->AddChannel(0, kEeg));
    EXPECT_EQ(0u, m_filter->ChannelCount());
    EXPECT_EQ(S_OK, m_filter->AddChannel(1, kPulseType));
    EXPECT_EQ(S_OK, m_filter->AddChannel(1, kPulseType));
    EXPECT_EQ(6u, m_filter->ChannelCount());
}

TEST_F(AverageTest, PerSecondCountFollowsTheEpochLengthOfTheMomentOfAdding)
{
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    ASSERT_EQ(S_OK, m_filter->put_EpochLength(20));
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    EXPECT_EQ(30, m_filter->ChannelAt(3).perSecondCount);
    EXPECT_EQ(20, m_filter->ChannelAt(7).perSecondCount);

    // Epoch length 20 at 1 Hz: the old "OSat" writes 30 values, the new 20.
    std::vector<Summary> out =
        Stream(WaveFormat(3, 1.0, 0, 19), Blocks(Rows(0, 20, Values([](LONG) { return 95.0; }))));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(30, out[0].Record(3).valueCount);
    EXPECT_EQ(20, out[0].Record(7).valueCount);
    EXPECT_EQ(9500, out[0].Record(7).perSecond[19]);
    EXPECT_EQ(kNoShort, out[0].Record(3).perSecond[25]);
}

TEST_F(AverageTest, SamplesPerEpochRoundUp)
{
    struct Case {
        double rate;
        LONG epoch;
        LONG samples;
    } cases[] = {{10.0, 30, 300}, {10.01, 30, 301}, {1.0, 30, 30}, {256.0, 30, 7680}, {10.0, 20, 200}, {0.0, 30, 0}};
    for (const Case &c : cases) {
        Held<CAverageFilter> filter(nullptr, nullptr);
        ASSERT_EQ(S_OK, filter->put_EpochLength(c.epoch));
        CMediaType mt;
        mt.SetType(&MEDIATYPE_NvWaveData);
        NvWaveFormat format = WaveFormat(3, c.rate, 0, 1000);
        ASSERT_TRUE(mt.SetFormat(reinterpret_cast<BYTE *>(&format), sizeof format));
        ASSERT_EQ(S_OK, filter->SetMediaType(PINDIR_INPUT, &mt));
        EXPECT_EQ(c.samples, filter->SamplesPerEpoch()) << c.rate << " x " << c.epoch;
    }
}

TEST_F(AverageTest, StampsBelongToTheirEpochAndSecond)
{
    // Rate 10, epoch 30, start 100: stamp 399 is epoch 1 at second 29, and
    // stamp 400 opens epoch 2 and emits epoch 1.
    AddStandardChannels();
    auto values = Values([](LONG s) { return s / 10.0; });
    std::vector<Summary> out = Stream(WaveFormat(3, 10.0, 100, 100000), Blocks(Rows(100, 300, values)));
    EXPECT_TRUE(out.empty()) << "no record of epoch 2 yet";

    out = Stream(WaveFormat(3, 10.0, 100, 100000), Blocks(Rows(100, 301, values)));
    ASSERT_EQ(1u, out.size());
    const Summary &s = out[0];
    EXPECT_EQ(1, s.Header().epochNumber);
    EXPECT_DOUBLE_EQ(10.0, Value(s, "Minimum OSat"));
    EXPECT_DOUBLE_EQ(39.9, Value(s, "Maximum OSat"));
    EXPECT_NEAR(24.95, Value(s, "Average OSat"), 1e-9);
    const NvSummaryRecord *trace = Find(s, "OSat");
    ASSERT_NE(nullptr, trace);
    EXPECT_EQ(1090, trace->perSecond[0]);  // stamp 109, the last of second 0
    EXPECT_EQ(3990, trace->perSecond[29]); // stamp 399
    EXPECT_EQ(1090, Find(s, "Minimum OSat")->perSecond[0]);
}

TEST_F(AverageTest, EveryEpochOfABlockIsDeliveredInOrderAndRowsAfterTheEndAreIgnored)
{
    // 1 Hz, 30 s epochs, end stamp 89: one block of 100 rows closes epochs 1
    // and 2 at boundaries and epoch 3 at the end stamp; rows 90..99 come
    // after the end and count for nothing.
    AddStandardChannels();
    auto osat = [](LONG s) { return 90.0 + (s * 7 % 11); };
    auto pulse = [](LONG s) { return 50.0 + s; };
    auto position = [](LONG s) { return static_cast<double>(1 + s / 30); };
    srctest::RunResult run;
    std::vector<Summary> out =
        Stream(WaveFormat(3, 1.0, 0, 89), Blocks(Rows(0, 100, Values(osat, pulse, position))), &run);
    ASSERT_EQ((std::vector<int32_t>{1, 2, 3}), Epochs(out));
    for (int e = 1; e <= 3; ++e) {
        SCOPED_TRACE(e);
        const Summary &s = out[static_cast<size_t>(e - 1)];
        double lo = 1e9, hi = -1e9, sum = 0;
        for (LONG t = 30 * (e - 1); t < 30 * e; ++t) {
            lo = std::min(lo, osat(t));
            hi = std::max(hi, osat(t));
            sum += pulse(t);
        }
        EXPECT_EQ(lo, Value(s, "Minimum OSat"));
        EXPECT_EQ(hi, Value(s, "Maximum OSat"));
        EXPECT_DOUBLE_EQ(sum / 30, Value(s, "Average Pulse Rate"));
        EXPECT_EQ(e, Value(s, "Body Position"));
        for (int32_t k = 0; k < s.Header().recordCount; ++k)
            EXPECT_EQ(e, s.Record(k).epochNumber);
    }
}

// A record whose stamp goes backwards counts in the epoch being summed, at
// the second it has within its own epoch: at 1 Hz, stamps 0 to 34 at 95,
// then stamp 5 at 80, then stamp 60.
TEST_F(AverageTest, AStampGoingBackwardsCountsInTheCurrentEpochAtItsOwnSecond)
{
    AddStandardChannels();
    std::vector<WaveRow> rows = Rows(0, 35, Values([](LONG) { return 95.0; }));
    rows.push_back({5, {80.0, 60.0, 1.0}});
    rows.push_back({60, {95.0, 60.0, 1.0}});
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, 1000), Blocks(rows));
    ASSERT_EQ((std::vector<int32_t>{1, 2}), Epochs(out));
    EXPECT_EQ(95.0, Value(out[0], "Minimum OSat"));
    EXPECT_EQ(80.0, Value(out[1], "Minimum OSat"));
    const NvSummaryRecord *trace = Find(out[1], "OSat");
    ASSERT_NE(nullptr, trace);
    EXPECT_EQ(9500, trace->perSecond[4]);
    EXPECT_EQ(8000, trace->perSecond[5]);
    EXPECT_EQ(kNoShort, trace->perSecond[6]);
}

TEST_F(AverageTest, AnEpochWithoutRecordsHasNoValues)
{
    // The first record lies in epoch 3: epoch 1 closes empty, epoch 2 yields
    // nothing, and stamp 90 closes epoch 3.
    AddStandardChannels();
    std::vector<WaveRow> rows = Rows(60, 6, Values([](LONG) { return 97.0; }));
    rows.push_back({90, {97.0, 60.0, 1.0}});
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, 1000), Blocks(rows));
    ASSERT_EQ((std::vector<int32_t>{1, 3}), Epochs(out));
    const Summary &empty = out[0];
    EXPECT_EQ(NV_NO_VALUE, Value(empty, "Minimum OSat"));
    EXPECT_EQ(-NV_NO_VALUE, Value(empty, "Maximum OSat"));
    EXPECT_EQ(NV_NO_VALUE, Value(empty, "Average OSat"));
    EXPECT_EQ(NV_NO_VALUE, Value(empty, "Average Pulse Rate"));
    EXPECT_EQ(0.0, Value(empty, "Body Position"));
    const NvSummaryRecord *trace = Find(empty, "OSat");
    for (int j = 0; j < 30; ++j)
        EXPECT_EQ(kNoShort, trace->perSecond[j]) << j;
    EXPECT_EQ(97.0, Value(out[1], "Average OSat"));
}

// A value that is not a number is no value at that moment (a blank cell of
// an imported CSV): it is in no average, minimum or maximum, no position,
// and its second of the trace has no value.
TEST_F(AverageTest, AValueThatIsNotANumberCountsInNoFigure)
{
    AddStandardChannels();
    const double nan = std::nan("");
    std::vector<WaveRow> rows;
    for (LONG s = 0; s < 30; ++s)
        rows.push_back({s, {s % 2 == 0 ? nan : (s % 4 == 1 ? 90.0 : 94.0), nan, s < 10 ? nan : 2.0}});
    rows.push_back({30, {95.0, 60.0, 1.0}});
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, 30), Blocks(rows));
    ASSERT_EQ((std::vector<int32_t>{1, 2}), Epochs(out));
    EXPECT_DOUBLE_EQ((8 * 90.0 + 7 * 94.0) / 15, Value(out[0], "Average OSat")); // 15 values, 15 without
    EXPECT_EQ(90.0, Value(out[0], "Minimum OSat"));
    EXPECT_EQ(94.0, Value(out[0], "Maximum OSat"));
    EXPECT_EQ(NV_NO_VALUE, Value(out[0], "Average Pulse Rate"));
    EXPECT_EQ(NV_NO_VALUE, Value(out[0], "Minimum Pulse Rate"));
    EXPECT_EQ(2.0, Value(out[0], "Body Position"));
    const NvSummaryRecord *trace = Find(out[0], "OSat");
    EXPECT_EQ(kNoShort, trace->perSecond[0]);
    EXPECT_EQ(9000, trace->perSecond[1]);
    EXPECT_EQ(kNoShort, trace->perSecond[2]);
    EXPECT_EQ(9400, trace->perSecond[3]);
    EXPECT_EQ(95.0, Value(out[1], "Average OSat"));
}

TEST_F(AverageTest, BodyPositionIsTheMostFrequentWithTiesToTheLower)
{
    // One 4-second epoch per case at 1 Hz.
    struct Case {
        std::vector<double> values;
        double position;
    } cases[] = {
        {{2, 2, 3, 3}, 2}, {{0.5, 6, 7, -1}, 0}, {{5, 4, 4, 1}, 4}, {{5.9, 5, 1.2, 3}, 5}, {{3, 1, 4, 2}, 1},
        {{3, 7, 3, 2}, 3}, {{3, 3, 3, 3}, 3},
    };
    ASSERT_EQ(S_OK, m_filter->put_EpochLength(4));
    ASSERT_EQ(S_OK, m_filter->AddChannel(2, kPositionType));
    std::vector<WaveRow> rows;
    for (size_t c = 0; c < std::size(cases); ++c)
        for (size_t i = 0; i < 4; ++i)
            rows.push_back({static_cast<LONG>(c * 4 + i), {0, 0, cases[c].values[i]}});
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, static_cast<LONG>(rows.size()) - 1), Blocks(rows));
    ASSERT_EQ(std::size(cases), out.size());
    for (size_t c = 0; c < std::size(cases); ++c) {
        EXPECT_EQ(cases[c].position, out[c].Record(0).epochValue) << "case " << c;
        EXPECT_EQ(cases[c].position, out[c].Record(1).epochValue) << "backup, case " << c;
    }
}

TEST_F(AverageTest, PerSecondValuesAreHundredthsOrNoValue)
{
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    const double seconds[] = {97.456, 100, 0.004, 0, -3, 100.01, 50};
    const int16_t want[] = {9746, 10000, 0, kNoShort, kNoShort, kNoShort, 5000};
    std::vector<WaveRow> rows;
    for (LONG s = 0; s < static_cast<LONG>(std::size(seconds)); ++s)
        rows.push_back({s, {seconds[s]}});
    rows.push_back({30, {90.0}}); // opens epoch 2, at the end stamp
    std::vector<Summary> out = Stream(WaveFormat(1, 1.0, 0, 30), Blocks(rows));
    ASSERT_EQ((std::vector<int32_t>{1, 2}), Epochs(out));
    const NvSummaryRecord *trace = Find(out[0], "OSat");
    ASSERT_EQ(30, trace->valueCount);
    for (size_t j = 0; j < std::size(want); ++j)
        EXPECT_EQ(want[j], trace->perSecond[j]) << "second " << j;
    for (int j = static_cast<int>(std::size(want)); j < 30; ++j)
        EXPECT_EQ(kNoShort, trace->perSecond[j]) << "empty second " << j;
    EXPECT_EQ(1, Find(out[0], "Minimum OSat")->valueCount);
    EXPECT_EQ(9746, Find(out[0], "Minimum OSat")->perSecond[0]);
    // Emitting reset the slots: epoch 2 had only its second 0.
    EXPECT_EQ(9000, Find(out[1], "OSat")->perSecond[0]);
    EXPECT_EQ(kNoShort, Find(out[1], "OSat")->perSecond[1]);
}

TEST_F(AverageTest, TheEndStampClosesTheLastEpochAndAnEarlyEndLeavesItOpen)
{
    AddStandardChannels();
    auto values = Values([](LONG s) { return 80.0 + s; });
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, 44), Blocks(Rows(0, 45, values)));
    ASSERT_EQ((std::vector<int32_t>{1, 2}), Epochs(out));
    EXPECT_EQ(124.0, Value(out[1], "Maximum OSat"));

    // The stream ends before the end stamp: epoch 2 stays unemitted, and the
    // end of the stream still reaches the renderer.
    out = Stream(WaveFormat(3, 1.0, 0, 1000), Blocks(Rows(0, 45, values)));
    EXPECT_EQ((std::vector<int32_t>{1}), Epochs(out));
}

TEST_F(AverageTest, EveryRunStartsWithEmptyAccumulators)
{
    AddStandardChannels();
    Held<CBlockSource> source(WaveFormat(3, 1.0, 0, 1000),
                              Blocks(Rows(0, 45, Values([](LONG s) { return 50.0 + s; }))));
    CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
    ASSERT_EQ(S_OK, graph.ConnectInput());
    ASSERT_EQ(S_OK, graph.ConnectOutput());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        graph.Run(); // stops in the middle of epoch 2
        std::vector<Summary> out = m_collector->Samples();
        m_collector->Clear();
        ASSERT_EQ((std::vector<int32_t>{1}), Epochs(out));
        EXPECT_EQ(50.0, Value(out[0], "Minimum OSat"));
        EXPECT_EQ(79.0, Value(out[0], "Maximum OSat"));
        EXPECT_DOUBLE_EQ(64.5, Value(out[0], "Average OSat"));
    }
}

TEST_F(AverageTest, EpochLengthBelowOneIsRefusedAndRateZeroEmitsNothing)
{
    for (LONG bad : {LONG(0), LONG(-1), LONG(INT32_MIN)})
        EXPECT_EQ(E_INVALIDARG, m_filter->put_EpochLength(bad)) << bad;
    LONG length = 0;
    ASSERT_EQ(S_OK, m_filter->get_EpochLength(&length));
    EXPECT_EQ(30, length);
    EXPECT_EQ(S_OK, m_filter->put_EpochLength(1));

    AddStandardChannels();
    std::vector<Summary> out =
        Stream(WaveFormat(3, 0.0, 0, 150), Blocks(Rows(0, 151, Values([](LONG) { return 95.0; }))));
    EXPECT_TRUE(out.empty());
}

TEST_F(AverageTest, NothingOutsideTheRecordOrTheBufferIsTouched)
{
    auto rows = Blocks(Rows(0, 40, Values([](LONG) { return 95.0; })));
    EXPECT_EQ(E_INVALIDARG, m_filter->AddChannel(-1, kO2Type));
    EXPECT_EQ(E_INVALIDARG, m_filter->AddChannel(NV_WAVE_MAX_CHANNELS, kO2Type));
    EXPECT_EQ(0u, m_filter->ChannelCount());

    {
        // A format block one byte short.
        Held<CBlockSource> source(WaveFormat(3, 1.0, 0, 39), rows, ULONG(sizeof(NvWaveFormat) - 1));
        CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
        EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, graph.ConnectInput());
    }
    {
        // More channels than a record holds.
        Held<CBlockSource> source(WaveFormat(NV_WAVE_MAX_CHANNELS + 1, 1.0, 0, 39), rows);
        CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
        EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, graph.ConnectInput());
    }
    {
        // A summary channel reads channel 3 of a 3-channel study.
        ASSERT_EQ(S_OK, m_filter->AddChannel(3, kO2Type));
        Held<CBlockSource> source(WaveFormat(3, 1.0, 0, 39), rows);
        CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
        EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, graph.ConnectInput());
        ASSERT_EQ(S_OK, m_filter->ClearChannels());
    }
    Held<CBlockSource> source(WaveFormat(3, 1.0, 0, 39), rows);
    CAverageGraph graph(source.Filter(), m_filter.Filter(), m_collector.Get());
    ASSERT_EQ(S_OK, graph.ConnectInput());
    EXPECT_EQ(E_INVALIDARG, m_filter->AddChannel(3, kO2Type)) << "the input's channel count is known now";
    ASSERT_EQ(S_OK, m_filter->AddChannel(2, kPositionType));
    ASSERT_EQ(S_OK, graph.ConnectOutput());
    // The output buffer holds two records: the set stays as it is.
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, m_filter->AddChannel(0, kO2Type));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, m_filter->ClearChannels());
    EXPECT_EQ(2u, m_filter->ChannelCount());
    graph.Run();
    std::vector<Summary> out = m_collector->Samples();
    ASSERT_EQ(2u, out.size());
    for (const Summary &s : out) {
        EXPECT_EQ(2, s.Header().recordCount);
        EXPECT_EQ(static_cast<long>(NvSummarySampleSize(2)), s.size);
    }
}

TEST_F(AverageTest, SummarySamplesHaveTheirLayout)
{
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    ASSERT_EQ(S_OK, m_filter->AddChannel(2, kPositionType));
    std::vector<Summary> out =
        Stream(WaveFormat(3, 1.0, 0, 59), Blocks(Rows(0, 60, Values([](LONG) { return 95.0; }))));
    ASSERT_EQ(2u, out.size());
    const Summary &s = out[1];
    EXPECT_EQ(static_cast<long>(NvSummarySampleSize(6)), s.size);
    EXPECT_EQ(6, s.Header().recordCount);
    const int32_t kinds[] = {4, 4, 4, 7, 4, 4};
    const int32_t counts[] = {1, 0, 0, 30, 0, 0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(kinds[k], s.Record(k).elementKind) << k;
        EXPECT_EQ(counts[k], s.Record(k).valueCount) << k;
        EXPECT_EQ(2, s.Record(k).epochNumber) << k;
    }
    EXPECT_EQ(0, s.Record(0).backup);
    EXPECT_EQ(1, s.Record(5).backup);
    const BYTE *name = s.bytes.data() + sizeof(NvSummaryHeader) + 5 * NV_SUMMARY_RECORD_SIZE + 12;
    EXPECT_EQ(0, std::memcmp(name, "9E7DE986-55D6-4437-85EE-351D4C5C6EE2(Backup Body Position)", 58));
    EXPECT_EQ('\0', name[58]);

    const NvSummaryFormat f = m_collector->Format();
    EXPECT_EQ(6, f.recordCount);
    EXPECT_EQ(30, f.epochLength);
    EXPECT_EQ(60, f.sampleCount);
    EXPECT_EQ(3, f.waveChannelCount);
    EXPECT_EQ(30, f.samplesPerEpoch);
    EXPECT_EQ(1.0, f.samplingRate);
    EXPECT_EQ(0, f.startStamp);
    EXPECT_EQ(59, f.endStamp);

    // The stamps of the input, a current stamp of 0, and no setting of any.
    LONG stamp = -1;
    EXPECT_EQ(S_OK, m_filter->get_EndStamp(&stamp));
    EXPECT_EQ(59, stamp);
    EXPECT_EQ(S_OK, m_filter->get_CurrentStamp(&stamp));
    EXPECT_EQ(0, stamp);
    EXPECT_EQ(E_NOTIMPL, m_filter->put_EndStamp(5));
    EXPECT_EQ(E_NOTIMPL, m_filter->put_ZeroStamp(5));
}

TEST_F(AverageTest, WithoutChannelsEverySampleIsItsHeader)
{
    std::vector<Summary> out =
        Stream(WaveFormat(3, 1.0, 0, 59), Blocks(Rows(0, 60, Values([](LONG) { return 95.0; }))));
    ASSERT_EQ((std::vector<int32_t>{1, 2}), Epochs(out));
    for (const Summary &s : out) {
        EXPECT_EQ(8, s.size);
        EXPECT_EQ(0, s.Header().recordCount);
    }
}

TEST_F(AverageTest, ValuesAreConvertedWithTheStudysCalibration)
{
    CKeyTree calibration;
    ASSERT_TRUE(calibration.FromString(
        "{ \"Sat\" = { \"WaveType\" = \"8546FD95-A82C-41FE-BD52-136222C2AE00\", \"Gain\" = 0.5, \"Offset\" = 10 },"
        "  \"Pos\" = { \"WaveType\" = \"{0750c545-e965-42e4-a01e-e83074f4abb9}\","
        "              \"Codes\" = { \"0\" = 3, \"1\" = 1, \"7\" = 2 } },"
        "  \"EEG\" = { \"Gain\" = 100.0 } }",
        -1));
    const DWORD ref = CCalibrationRef::Register(&calibration);
    const double osat[] = {100, 120, 110, 160};
    const double position[] = {7, 7, 0, 9};
    std::vector<WaveRow> rows;
    for (LONG s = 0; s < 4; ++s)
        rows.push_back({s, {osat[s], 60.0, position[s]}});
    ASSERT_EQ(S_OK, m_filter->put_EpochLength(4));
    AddStandardChannels();
    std::vector<Summary> out = Stream(WaveFormat(3, 1.0, 0, 3, ref), Blocks(rows));
    CCalibrationRef::Unregister(ref);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(60.0, Value(out[0], "Minimum OSat"));
    EXPECT_EQ(90.0, Value(out[0], "Maximum OSat"));
    EXPECT_EQ(71.25, Value(out[0], "Average OSat"));
    EXPECT_EQ(6000, Find(out[0], "OSat")->perSecond[0]);
    EXPECT_EQ(60.0, Value(out[0], "Average Pulse Rate")) << "no entry: unchanged";
    EXPECT_EQ(2.0, Value(out[0], "Body Position")) << "codes 7, 7, 0, 9 are positions 2, 2, 3, none";

    // Another study without calibration: nothing of the first stays behind.
    out = Stream(WaveFormat(3, 1.0, 0, 3), Blocks(rows));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(100.0, Value(out[0], "Minimum OSat"));
}

TEST_F(AverageTest, PerSecondSlotsFollowTheDivisionAtFractionalRates)
{
    // Each slot holds the last record whose stamp, counted from the epoch's
    // first stamp and divided by the rate, truncates to that second.
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    for (double rate : {10.01, 3.3, 1.0, 0.99999, 0.9999, 0.7, 0.5, 256.0}) {
        SCOPED_TRACE(rate);
        const LONG start = 7;
        const LONG perEpoch = static_cast<LONG>(std::ceil(30 * rate));
        auto value = [&](LONG t) { return 1.0 + (t - start) % 397 * 0.25; };
        std::vector<Summary> out = Stream(WaveFormat(1, rate, start, start + 2 * perEpoch - 1),
                                          Blocks(Rows(start, 2 * perEpoch, [&](LONG t) {
                                              return std::vector<double>{value(t)};
                                          })));
        ASSERT_EQ(2u, out.size());
        for (int e = 0; e < 2; ++e) {
            std::vector<int16_t> want(30, kNoShort);
            const LONG first = start + e * perEpoch;
            for (LONG t = first; t < first + perEpoch; ++t) {
                const double s = std::trunc((t - first) / rate);
                if (s >= 0 && s < 30)
                    want[static_cast<size_t>(s)] = static_cast<int16_t>(std::trunc(value(t) * 100 + 0.5));
            }
            const NvSummaryRecord *trace = Find(out[static_cast<size_t>(e)], "OSat");
            for (int j = 0; j < 30; ++j)
                EXPECT_EQ(want[static_cast<size_t>(j)], trace->perSecond[j]) << "epoch " << e + 1 << " second " << j;
        }
    }
}

TEST_F(AverageTest, TransformStaysInsideBuffersOfAnySizeAndAlignment)
{
    // Called the way the transform base calls it: a 2-byte input has no room
    // for a record count, and an output buffer behind a 4-byte prefix is not
    // aligned for the records' doubles.
    ASSERT_EQ(S_OK, m_filter->AddChannel(0, kO2Type));
    CMediaType mt;
    mt.SetType(&MEDIATYPE_NvWaveData);
    NvWaveFormat format = WaveFormat(1, 1.0, 0, 29);
    ASSERT_TRUE(mt.SetFormat(reinterpret_cast<BYTE *>(&format), sizeof format));
    ASSERT_EQ(S_OK, m_filter->SetMediaType(PINDIR_INPUT, &mt));
    ASSERT_EQ(S_OK, m_filter->StartStreaming());
    HRESULT hr = S_OK;
    const LONG cbOut = static_cast<LONG>(NvSummarySampleSize(4));
    std::vector<BYTE> out(4 + static_cast<size_t>(cbOut));
    CMediaSample outSample(NAME("out"), nullptr, &hr, out.data() + 4, cbOut);

    std::vector<BYTE> tiny(2, 0x7F);
    CMediaSample tinySample(NAME("tiny"), nullptr, &hr, tiny.data(), static_cast<LONG>(tiny.size()));
    EXPECT_EQ(S_FALSE, m_filter->Transform(&tinySample, &outSample));

    std::vector<BYTE> in(NV_WAVE_SAMPLE_SIZE);
    const int32_t n = 30;
    std::memcpy(in.data(), &n, sizeof n);
    for (int32_t s = 0; s < n; ++s) {
        BYTE *rec = in.data() + offsetof(NvWaveSample, records) + static_cast<size_t>(s) * NV_WAVE_RECORD_SIZE;
        const double value = 60.0 + s;
        std::memcpy(rec + offsetof(NvWaveRecord, sampleStamp), &s, sizeof s);
        std::memcpy(rec + offsetof(NvWaveRecord, values), &value, sizeof value);
    }
    CMediaSample inSample(NAME("in"), nullptr, &hr, in.data(), static_cast<LONG>(in.size()));
    ASSERT_EQ(S_OK, m_filter->Transform(&inSample, &outSample));
    Summary s;
    s.size = cbOut;
    s.bytes.assign(out.begin() + 4, out.end());
    EXPECT_EQ(1, s.Header().epochNumber);
    EXPECT_EQ(60.0, Value(s, "Minimum OSat"));
    EXPECT_EQ(89.0, Value(s, "Maximum OSat"));
    const NvSummaryRecord *trace = Find(s, "OSat");
    ASSERT_NE(nullptr, trace);
    EXPECT_EQ(30, trace->valueCount);
    EXPECT_EQ(8900, trace->perSecond[29]);
    EXPECT_EQ(1, trace->epochNumber);
}

// A set of a few channels keeps its accumulators in registers over a run of
// records of one second; a larger set goes record by record. Both give the
// same bytes for every channel they share, over seconds split between
// blocks, a stamp going back, values that are not numbers, signed zeros and
// position changes.
TEST_F(AverageTest, ASmallChannelSetSummarisesAsALargeOneDoes)
{
    std::vector<WaveRow> rows;
    for (LONG s = 0; s < 400; ++s) {
        const LONG stamp = s == 200 ? 150 : s;
        double osat = 90.0 + (s * 7 % 11) * 0.5;
        if (s % 37 == 0)
            osat = std::nan("");
        if (s % 53 == 0)
            osat = s % 2 ? -0.0 : 0.0;
        const double pulse = s % 41 == 0 ? std::nan("") : 50.0 + (s * 3 % 17);
        const double position = (s / 9) % 7 == 6 ? 2.5 : static_cast<double>((s / 9) % 7);
        rows.push_back({stamp, {osat, pulse, position, 40.0 + s % 5, 7.4}});
    }
    const NvWaveFormat format = WaveFormat(5, 4.0, 0, 399);
    const std::vector<WaveBlock> blocks = Blocks(rows, 7);

    AddStandardChannels();
    const size_t shared = m_filter->ChannelCount();
    std::vector<std::string> names;
    for (size_t i = 0; i < shared; ++i)
        names.push_back(m_filter->ChannelAt(i).name);
    const std::vector<Summary> small = Stream(format, blocks);
    ASSERT_EQ(S_OK, m_filter->AddChannel(3, kCo2Type));
    ASSERT_EQ(S_OK, m_filter->AddChannel(4, kPhType));
    const std::vector<Summary> large = Stream(format, blocks);

    ASSERT_EQ(Epochs(small), Epochs(large));
    ASSERT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Epochs(small));
    for (size_t e = 0; e < small.size(); ++e)
        for (const std::string &name : names) {
            SCOPED_TRACE(name + " in epoch " + std::to_string(e + 1));
            const NvSummaryRecord *a = Find(small[e], name.c_str());
            const NvSummaryRecord *b = Find(large[e], name.c_str());
            ASSERT_NE(nullptr, a);
            ASSERT_NE(nullptr, b);
            EXPECT_EQ(0, std::memcmp(a, b, sizeof *a));
        }
}
