// The night's figures from hypnograms and traces built so that every figure
// is known by construction: sleep figures per hypnogram, oximetry over sleep
// against over valid recording time, the event rows (start, length,
// baseline, nadir, rule, stage and position) and their agreement with the
// counts, per-position indices.
#include "NightFigures.h"

#include <gtest/gtest.h>

#include <optional>

using namespace nvnight;

namespace {

constexpr int16_t kNone = INT16_MIN;

// Epoch codes in runs: {{code, epochs}, ...}.
std::vector<uint8_t> Hypnogram(std::initializer_list<std::pair<int, size_t>> runs)
{
    std::vector<uint8_t> stages;
    for (const auto &[code, epochs] : runs)
        stages.insert(stages.end(), epochs, static_cast<uint8_t>(code));
    return stages;
}

NightInput Staged(std::vector<uint8_t> stages)
{
    NightInput in;
    in.epochs = stages.size();
    in.epochSeconds = 30;
    in.stages = std::move(stages);
    return in;
}

// A dip of `depth` hundredths below `level` for `plateau` seconds at `at`,
// led in and out through 2.5 points when deeper than 4 points (within the
// step rule).
void Dip(std::vector<int16_t> &trace, size_t at, int level, int depth, size_t plateau)
{
    size_t t = at;
    if (depth > 400)
        trace[t++] = static_cast<int16_t>(level - 250);
    for (size_t i = 0; i < plateau; ++i)
        trace[t++] = static_cast<int16_t>(level - depth);
    if (depth > 400)
        trace[t] = static_cast<int16_t>(level - 250);
}

void ExpectOptional(const std::optional<double> &actual, const std::optional<double> &expected, const char *what)
{
    ASSERT_EQ(actual.has_value(), expected.has_value()) << what;
    if (expected) {
        EXPECT_DOUBLE_EQ(*actual, *expected) << what;
    }
}

} // namespace

TEST(NightFigures, SleepFiguresFollowTheHypnogram)
{
    const std::nullopt_t none = std::nullopt;
    struct Case {
        const char *what;
        std::vector<uint8_t> stages;
        double tib, tst;
        std::optional<double> efficiency, latency, remLatency, waso;
        std::array<double, 8> minutes; // W N1 N2 N3 R MT ? none
    };
    const Case cases[] = {
        {"a wake-only night", Hypnogram({{0, 20}}), 10, 0, 0.0, none, none, none, {10, 0, 0, 0, 0, 0, 0, 0}},
        {"sleep onset after 20 minutes", Hypnogram({{0, 40}, {2, 60}}), 50, 30, 60.0, 20.0, none, 0.0,
         {20, 0, 30, 0, 0, 0, 0, 0}},
        {"REM latency from sleep onset", Hypnogram({{0, 4}, {1, 2}, {2, 20}, {5, 10}, {2, 4}}), 20, 18, 90.0, 2.0,
         11.0, 0.0, {2, 1, 12, 0, 5, 0, 0, 0}},
        {"WASO counts wake after onset up to lights on",
         Hypnogram({{0, 2}, {2, 10}, {0, 6}, {2, 10}, {0, 4}}), 16, 10, 62.5, 1.0, none, 5.0, {6, 0, 10, 0, 0, 0, 0, 0}},
        {"stage 4 counts as N3", Hypnogram({{3, 4}, {4, 2}}), 3, 3, 100.0, 0.0, none, 0.0, {0, 0, 0, 3, 0, 0, 0, 0}},
        {"movement, unscorable and unstaged epochs are neither sleep nor wake",
         Hypnogram({{2, 2}, {6, 2}, {7, 2}, {8, 2}, {0, 2}}), 5, 1, 20.0, 0.0, none, 1.0, {1, 0, 1, 0, 0, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const NightFigures f = ComputeNightFigures(Staged(c.stages));
        EXPECT_TRUE(f.staged);
        EXPECT_STREQ(f.Basis(), "sleep");
        EXPECT_DOUBLE_EQ(f.sleep.timeInBedMinutes, c.tib);
        EXPECT_DOUBLE_EQ(f.sleep.totalSleepMinutes, c.tst);
        ExpectOptional(f.sleep.sleepEfficiency, c.efficiency, "efficiency");
        ExpectOptional(f.sleep.sleepLatencyMinutes, c.latency, "sleep latency");
        ExpectOptional(f.sleep.remLatencyMinutes, c.remLatency, "REM latency");
        ExpectOptional(f.sleep.wasoMinutes, c.waso, "WASO");
        EXPECT_EQ(f.sleep.stageMinutes, c.minutes);
    }
}

TEST(NightFigures, WithoutStagesNothingIsPerHourOfSleep)
{
    for (const std::vector<uint8_t> &stages : {std::vector<uint8_t>{}, Hypnogram({{8, 10}}), Hypnogram({{8, 5}, {200, 5}})}) {
        NightInput in = Staged(stages);
        in.epochs = 10;
        in.trace.assign(300, 9600);
        const NightFigures f = ComputeNightFigures(in);
        EXPECT_FALSE(f.staged);
        EXPECT_STREQ(f.Basis(), "valid recording time");
        EXPECT_DOUBLE_EQ(f.sleep.timeInBedMinutes, 5);
        EXPECT_FALSE(f.sleep.sleepEfficiency || f.sleep.sleepLatencyMinutes || f.sleep.wasoMinutes);
        EXPECT_EQ(f.basisSeconds, 300u);
        EXPECT_FALSE(f.wake.mean || f.nrem.mean || f.rem.mean);
    }
    NightInput odd = Staged(Hypnogram({{2, 3}, {9, 2}, {255, 1}}));
    EXPECT_EQ(ComputeNightFigures(odd).sleep.otherCodes, 3u);
}

// One hour: 20 minutes awake, 30 minutes N2, 10 minutes REM; dips of 5
// points in wake (at 600 s), in N2 (at 1800 s) and in REM (at 3300 s), and a
// stretch at 89 % for 60 s in N2 (at 2700 s).
struct StagedHour {
    NightInput in;
    StagedHour()
    {
        in = Staged(Hypnogram({{0, 40}, {2, 60}, {5, 20}}));
        in.trace.assign(3600, 9600);
        Dip(in.trace, 600, 9600, 500, 20);
        Dip(in.trace, 1800, 9600, 500, 20);
        Dip(in.trace, 3300, 9600, 500, 20);
        for (size_t t = 2700; t < 2760; ++t)
            in.trace[t] = 8900;
        in.trace[2699] = 9250; // the steps to and from 89 % within the step rule
        in.trace[2760] = 9250;
    }
};

TEST(NightFigures, OximetryCountsSleepWhenStagedAndValidTimeOtherwise)
{
    StagedHour night;
    const NightFigures staged = ComputeNightFigures(night.in);
    // The fall to 89 % is an event too; the wake dip is found but not counted.
    ASSERT_EQ(staged.events.size(), 4u);
    EXPECT_FALSE(staged.events[0].counted);
    EXPECT_EQ(staged.events[0].stage, kStageWake);
    EXPECT_EQ(staged.odi3Events, 3u);
    EXPECT_EQ(staged.odi4Events, 3u);
    EXPECT_EQ(staged.basisSeconds, 2400u);
    ASSERT_TRUE(staged.odi3PerHour && staged.t90Minutes);
    EXPECT_DOUBLE_EQ(*staged.odi3PerHour, 3 / (2400 / 3600.0));
    EXPECT_DOUBLE_EQ(*staged.t90Minutes, 1.0);
    EXPECT_DOUBLE_EQ(*staged.t90Percent, 100.0 * 60 / 2400);
    EXPECT_DOUBLE_EQ(*staged.saturation.lowest, 89.0);
    // Per stage group: wake holds its dip, REM its own, NREM the 89 % stretch.
    EXPECT_DOUBLE_EQ(*staged.wake.lowest, 91.0);
    EXPECT_DOUBLE_EQ(*staged.wake.mean, (1200 * 96.0 - 20 * 5 - 2 * 2.5) / 1200);
    EXPECT_DOUBLE_EQ(*staged.rem.lowest, 91.0);
    EXPECT_DOUBLE_EQ(*staged.nrem.lowest, 89.0);
    EXPECT_EQ(staged.wake.validSeconds + staged.nrem.validSeconds + staged.rem.validSeconds, 3600u);

    NightInput unstaged = night.in;
    unstaged.stages.clear();
    const NightFigures plain = ComputeNightFigures(unstaged);
    EXPECT_EQ(plain.odi3Events, 4u);
    EXPECT_EQ(plain.basisSeconds, 3600u);
    EXPECT_DOUBLE_EQ(*plain.odi3PerHour, 4.0);
    EXPECT_DOUBLE_EQ(*plain.odi3PerHour, plain.recording.odi3);

    // No sleep at all: nothing per hour of sleep can be had.
    NightInput awake = night.in;
    awake.stages.assign(120, kStageWake);
    const NightFigures w = ComputeNightFigures(awake);
    EXPECT_TRUE(w.staged);
    EXPECT_FALSE(w.odi3PerHour || w.saturation.mean || w.t90Minutes || w.desaturationAreaPerHour);
    EXPECT_EQ(w.odi3Events, 0u);
    ASSERT_TRUE(w.wake.mean);
}

TEST(NightFigures, EventRowsCarryWhatTheTraceWasBuiltWith)
{
    // At 97 %: a 3.5-point dip of 15 s at 400 s, a 6-point dip of 30 s at
    // 1000 s (led in and out through 94.5 %), a 4-point dip of 9 s at 1600 s
    // (too short); supine until 900 s, then left.
    NightInput in;
    in.epochs = 70;
    in.epochSeconds = 30;
    in.trace.assign(2100, 9700);
    Dip(in.trace, 400, 9700, 350, 15);
    Dip(in.trace, 1000, 9700, 600, 30);
    Dip(in.trace, 1600, 9700, 400, 9);
    in.positions.assign(70, 2);
    std::fill(in.positions.begin(), in.positions.begin() + 30, 1);
    const NightFigures f = ComputeNightFigures(in);
    ASSERT_EQ(f.events.size(), 2u);
    const NightEvent &a = f.events[0], &b = f.events[1];
    EXPECT_EQ(a.start, 400u);
    EXPECT_EQ(a.seconds, 15u);
    EXPECT_DOUBLE_EQ(a.baseline, 97.0);
    EXPECT_DOUBLE_EQ(a.nadir, 93.5);
    EXPECT_EQ(a.nadirAt, 400u);
    EXPECT_TRUE(a.drop3);
    EXPECT_FALSE(a.drop4);
    EXPECT_EQ(a.position, 1);
    EXPECT_NEAR(a.area, 15 * 3.5, 1e-9);
    EXPECT_EQ(b.start, 1001u); // the lead-in second is above the 3-point line
    EXPECT_EQ(b.seconds, 30u);
    EXPECT_DOUBLE_EQ(b.baseline, (119 * 9700 + 9450) / 120.0 / 100);
    EXPECT_DOUBLE_EQ(b.nadir, 91.0);
    EXPECT_TRUE(b.drop3 && b.drop4);
    EXPECT_EQ(b.position, 2);
    EXPECT_EQ(b.stage, kStageNone);
    EXPECT_TRUE(a.counted && b.counted);

    // The rows and the counts agree, rule by rule.
    size_t drop3 = 0, drop4 = 0;
    for (const NightEvent &e : f.events) {
        drop3 += e.counted && e.drop3;
        drop4 += e.counted && e.drop4;
    }
    EXPECT_EQ(drop3, f.odi3Events);
    EXPECT_EQ(drop4, f.odi4Events);
    EXPECT_EQ(f.odi3Events, f.recording.events3.size());
    EXPECT_EQ(f.odi4Events, f.recording.events4.size());
    EXPECT_DOUBLE_EQ(*f.meanEventDepth, (a.Depth() + b.Depth()) / 2);
    EXPECT_DOUBLE_EQ(*f.meanEventSeconds, 22.5);
    EXPECT_DOUBLE_EQ(*f.desaturationAreaPerHour, (a.area + b.area) / 60 / (2100 / 3600.0));

    // Supine: 900 valid seconds with one 3 % event; non-supine: 1200 s with one.
    EXPECT_EQ(f.supine.validSeconds, 900u);
    EXPECT_DOUBLE_EQ(*f.supine.odi3PerHour, 4.0);
    EXPECT_DOUBLE_EQ(*f.nonSupine.odi3PerHour, 3.0);
}

TEST(NightFigures, MergedRowsKeepEveryEventOfEachRule)
{
    auto d = [](size_t start, size_t seconds) {
        Desaturation e;
        e.start = start;
        e.seconds = seconds;
        return e;
    };
    // A 3 % event holding two 4 % events, a 3 % event alone, a 4 % event alone.
    const std::vector<NightEvent> rows = MergeEvents({d(100, 60), d(300, 20)}, {d(110, 15), d(140, 15), d(500, 12)});
    struct Row {
        size_t start;
        bool drop3, drop4;
    } const expected[] = {{100, true, true}, {140, false, true}, {300, true, false}, {500, false, true}};
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].start, expected[i].start) << i;
        EXPECT_EQ(rows[i].drop3, expected[i].drop3) << i;
        EXPECT_EQ(rows[i].drop4, expected[i].drop4) << i;
    }
}

TEST(NightFigures, InvalidSecondsAreCountedByReason)
{
    NightInput in;
    in.epochs = 1;
    in.epochSeconds = 10;
    in.trace = {9600, kNone, 12000, -300, 4000, kNone, 9600, 9000, 9000, 9200};
    const NightFigures f = ComputeNightFigures(in);
    // No value, out of range (above 100 % and below 0 %), below 50 %, a step of 6 points.
    const std::array<size_t, kSecondStates> states = {4, 2, 2, 1, 1};
    EXPECT_EQ(f.secondStates, states);
    EXPECT_EQ(f.validSeconds, 4u);
    // A second after an out-of-range one is not judged against it.
    EXPECT_EQ(ClassifySeconds({12000, 9600}, OximetryRules())[1], SecondState::Valid);
}

TEST(NightFigures, HostileInputsStayBounded)
{
    // Epoch lengths the figures do not accept give no figure at all.
    for (size_t seconds : {size_t{0}, size_t{301}, size_t{2147483647}}) {
        NightInput in;
        in.epochs = 1000000000;
        in.epochSeconds = seconds;
        in.trace.assign(100, 9600);
        const NightFigures f = ComputeNightFigures(in);
        EXPECT_EQ(f.windowSeconds, 0u);
        EXPECT_TRUE(f.events.empty());
    }
    // An epoch count near the largest: no product of it overflows.
    NightInput most;
    most.epochs = SIZE_MAX;
    most.trace.assign(90, 9600);
    EXPECT_EQ(ComputeNightFigures(most).windowSeconds, 90u);
    // More epochs than stages, positions or trace: the trace bounds the work.
    NightInput in;
    in.epochs = 100000;
    in.epochSeconds = 30;
    in.trace.assign(60, 9600);
    in.stages = {2};
    in.positions = {1, 99};
    const NightFigures f = ComputeNightFigures(in);
    EXPECT_EQ(f.windowSeconds, 60u);
    EXPECT_DOUBLE_EQ(f.sleep.stageMinutes[7], 99999 * 0.5);
    EXPECT_EQ(f.supine.validSeconds, 30u); // code 99 is no position
}
