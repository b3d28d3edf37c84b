// The night report over an epoch table built from a known trace: the
// figures start at the lights-off epoch, come from the per-second channel,
// and the picture carries them.
#include "NightReport.h"
#include "NightScene.h"
#include "StudyTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace nvnight;

namespace {

// An hour of 30-second epochs at 96 % with one 5-point dip in epoch 3
// (before lights off) and one in epoch 20; lights off at epoch 11.
EpochTable Night()
{
    const size_t epochs = 120;
    std::vector<int16_t> trace(epochs * 30, 9600);
    for (size_t dipAt : {70u, 580u}) {
        trace[dipAt] = 9350;
        for (size_t i = 1; i <= 15; ++i)
            trace[dipAt + i] = 9100;
        trace[dipAt + 16] = 9350;
    }
    EpochTable t;
    t.path = "/data/a&b.epo";
    t.study = "/data/a&b";
    t.epochSeconds = 30;
    t.epochCount = static_cast<LONG>(epochs);
    t.zeroEpoch = 10;
    EpochChannel osat;
    osat.name = "OSat";
    osat.kind = kKindPerSecond;
    osat.parameter = kParamSaturation;
    osat.calculation = kCalcMinimum;
    osat.rowLength = 30;
    osat.seconds = trace;
    std::vector<double> minimum, average, pulseLo, pulseHi, pulseAvg, position;
    for (size_t e = 0; e < epochs; ++e) {
        const auto first = trace.begin() + static_cast<std::ptrdiff_t>(e * 30);
        minimum.push_back(*std::min_element(first, first + 30) / 100.0);
        double sum = 0;
        for (auto it = first; it != first + 30; ++it)
            sum += *it / 100.0;
        average.push_back(sum / 30);
        pulseLo.push_back(e == 50 ? kEpochNoValue : 58);
        pulseHi.push_back(e == 50 ? -kEpochNoValue : 66);
        pulseAvg.push_back(e == 50 ? kEpochNoValue : 62);
        position.push_back(e < 70 ? 1 : e < 100 ? 2 : 0);
    }
    t.channels.push_back(EpochChannel::OfValues("Minimum OSat", kParamSaturation, kCalcMinimum, minimum));
    t.channels.push_back(EpochChannel::OfValues("Average OSat", kParamSaturation, kCalcAverage, average));
    t.channels.push_back(osat);
    t.channels.push_back(EpochChannel::OfValues("Minimum Pulse Rate", kParamPulse, kCalcMinimum, pulseLo));
    t.channels.push_back(EpochChannel::OfValues("Maximum Pulse Rate", kParamPulse, kCalcMaximum, pulseHi));
    t.channels.push_back(EpochChannel::OfValues("Average Pulse Rate", kParamPulse, kCalcAverage, pulseAvg));
    t.channels.push_back(EpochChannel::OfValues("Body Position", kParamPosition, kCalcPosition, position));
    LONGLONG start = 0;
    EXPECT_TRUE(ParseLocalTime("2026-01-15 22:30:00", t.zone, &start));
    for (size_t e = 0; e < epochs; ++e)
        t.epochStart.push_back(start + static_cast<LONGLONG>(e) * 30 * kMTimePerSecond);
    return t;
}

// Every text of the picture, one per line.
std::string PictureText(const EpochTable &t)
{
    std::string text;
    for (const scene::Mark &m : scene::NightScene(t, SummariseNight(t)).marks)
        if (m.kind == scene::Mark::Text)
            text += m.text + "\n";
    return text;
}

} // namespace

TEST(NightReport, FiguresBeginAtLightsOff)
{
    const EpochTable t = Night();
    const NightSummary n = SummariseNight(t);
    ASSERT_TRUE(n.hasTrace);
    EXPECT_EQ(n.firstEpoch, 11u);
    EXPECT_EQ(n.trace.size(), 3600u);
    // 110 epochs analysed; only the dip after lights off counts.
    EXPECT_EQ(n.oximetry.seconds, 3300u);
    ASSERT_EQ(n.oximetry.events3.size(), 1u);
    EXPECT_EQ(n.oximetry.events3[0].start, 580u + 1 - 300);
    EXPECT_EQ(n.oximetry.events4.size(), 1u);
    EXPECT_DOUBLE_EQ(n.oximetry.odi4, 1 / (3300 / 3600.0));
    EXPECT_DOUBLE_EQ(n.oximetry.lowest, 91.0);
    // Positions from epoch 11: 60 epochs supine, 30 left, 20 without a position.
    EXPECT_DOUBLE_EQ(n.positionSeconds[1], 60 * 30.0);
    EXPECT_DOUBLE_EQ(n.positionSeconds[2], 30 * 30.0);
    EXPECT_DOUBLE_EQ(n.positionSeconds[0], 20 * 30.0);
    ASSERT_TRUE(n.hasPulse);
    EXPECT_DOUBLE_EQ(n.pulseMean, 62);
    EXPECT_DOUBLE_EQ(n.pulseLowest, 58);
    EXPECT_DOUBLE_EQ(n.pulseHighest, 66);

    const std::string text = NightFiguresText(t, n);
    for (const char *line : {"Analysed: 22:35 to 23:30 (55 min), from lights off to the end\n", "  Lowest SpO2:       91.0 %\n",
                             "  ODI 4 %:           1.1 /h (1 event)\n", "  Supine:            30 min (55 %)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// A span under a minute is told in seconds, not rounded up to a minute:
// lights off in the last epoch leaves 30 s analysed.
TEST(NightReport, ASpanUnderAMinuteIsToldInSeconds)
{
    EpochTable t = Night();
    t.zeroEpoch = 119;
    const std::string text = NightFiguresText(t, SummariseNight(t));
    EXPECT_NE(text.find("Analysed: 23:29 to 23:30 (30 s), from lights off to the end\n"), std::string::npos) << text;

    // A night of one epoch: "1 epoch", and 30 s analysed.
    EpochTable one = Night();
    one.zeroEpoch = 0;
    for (EpochChannel &c : one.channels) {
        c.values.resize(std::min<size_t>(c.values.size(), 1));
        c.seconds.resize(std::min<size_t>(c.seconds.size(), 30));
    }
    one.epochStart.resize(1);
    const NightSummary n = SummariseNight(one);
    EXPECT_NE(PictureText(one).find("1 epoch of 30 s"), std::string::npos) << PictureText(one);
    EXPECT_NE(NightFiguresText(one, n).find("(30 s), from the start"), std::string::npos) << NightFiguresText(one, n);
}

TEST(NightReport, PictureShowsTheNightAndCleansNames)
{
    const EpochTable t = Night();
    const std::string text = PictureText(t);
    for (const char *part : {"Night report: a&b\n", "Lights off 22:35\n", "\n23:00\n", "Oxygen saturation (SpO2)\n",
                             "Pulse rate\n", "Body position\n", "\nSupine\n", "ODI 3 %\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("gap "), std::string::npos);

    // A recording gap of 5 minutes after epoch 60 is marked.
    EpochTable gap = t;
    for (size_t e = 60; e < gap.epochStart.size(); ++e)
        gap.epochStart[e] += 300 * kMTimePerSecond;
    EXPECT_NE(PictureText(gap).find("\ngap 5 min\n"), std::string::npos);

    // A name that is not UTF-8 is shown as text without its control characters.
    EpochTable odd = t;
    odd.study = "/data/n\xE9<1>\x01";
    EXPECT_NE(PictureText(odd).find("Night report: n\xEF\xBF\xBD<1>\n"), std::string::npos);
}

TEST(NightReport, FileWithoutTraceOrClockStillDrawsAndSaysSo)
{
    EpochTable t = Night();
    t.channels.erase(t.channels.begin() + 2); // no per-second channel
    t.epochStart.clear();
    t.zeroEpoch = 0;
    const NightSummary n = SummariseNight(t);
    EXPECT_FALSE(n.hasTrace);
    EXPECT_EQ(n.firstEpoch, 1u);
    const std::string text = PictureText(t);
    EXPECT_NE(text.find("none in this file"), std::string::npos);
    EXPECT_NE(text.find("hours since the first epoch"), std::string::npos);
    EXPECT_EQ(text.find("Lights off"), std::string::npos);
}

TEST(NightReport, EmptyFileGivesAnEmptyReport)
{
    EpochTable t;
    t.path = "empty.epo";
    t.epochSeconds = 30;
    const NightSummary n = SummariseNight(t);
    EXPECT_EQ(n.epochs, 0u);
    EXPECT_FALSE(n.oximetry.hasValues);
    const std::string svg = NightReportSvg(t, n);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_EQ(PictureText(t).find("nan"), std::string::npos);
    EXPECT_NE(NightFiguresText(t, n).find("Per-second trace:  none in this file"), std::string::npos)
        << NightFiguresText(t, n);
}

TEST(NightReport, WindowEndsAtLightsOn)
{
    // The clock: 300 samples per epoch from stamp 1000; lights off at epoch 11.
    EpochTable t = Night();
    t.samplesPerEpoch = 300;
    t.startStamp = 1000;
    t.hasLightsOn = true;
    struct Case {
        const char *what;
        LONGLONG stamp;
        size_t lastEpoch;
        bool toLightsOn;
        const char *note; // "" for none
    } const cases[] = {
        {"mid-epoch: the epoch that holds it is the last", 1000 + 99 * 300 + 10, 100, true, ""},
        {"on an epoch's start: that epoch is after lights on", 1000 + 100 * 300, 100, true, ""},
        {"at the end", 1000 + 120 * 300, 120, true, ""},
        {"after the end", 1000 + 200 * 300, 120, false, "after the recording"},
        {"before lights off", 1000 + 5 * 300, 120, false, "before lights off"},
        {"far outside any stamp", INT64_MIN, 120, false, "before lights off"},
        {"far after any stamp", INT64_MAX, 120, false, "after the recording"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t.lightsOnStamp = c.stamp;
        const NightSummary n = SummariseNight(t);
        EXPECT_EQ(n.firstEpoch, 11u);
        EXPECT_EQ(n.lastEpoch, c.lastEpoch);
        EXPECT_EQ(n.toLightsOn, c.toLightsOn);
        EXPECT_EQ(n.figures.windowSeconds, (c.lastEpoch - 10) * 30);
        EXPECT_EQ(n.notes.empty(), *c.note == 0);
        if (*c.note != 0 && !n.notes.empty()) {
            EXPECT_NE(n.notes[0].find(c.note), std::string::npos) << n.notes[0];
        }
    }
    // Lights on before the dip of epoch 20: no event is counted, and the text shows both ends.
    t.lightsOnStamp = 1000 + 15 * 300;
    const NightSummary early = SummariseNight(t);
    EXPECT_EQ(early.lastEpoch, 15u);
    EXPECT_EQ(early.figures.odi3Events, 0u);
    EXPECT_DOUBLE_EQ(early.figures.sleep.timeInBedMinutes, 2.5);
    EXPECT_NE(NightFiguresText(t, early).find("Analysed: 22:35 to 22:37 (3 min), from lights off to lights on\n"),
              std::string::npos)
        << NightFiguresText(t, early);
}

TEST(NightReport, StagedNightIsFiguredPerHourOfSleep)
{
    // Epochs 11 to 40 awake, then N2 to epoch 90, REM to the end: the dip at
    // epoch 20 falls in wake and is not counted.
    EpochTable t = Night();
    t.stages.assign(120, kStageN2);
    std::fill(t.stages.begin(), t.stages.begin() + 40, kStageWake);
    std::fill(t.stages.begin() + 90, t.stages.end(), kStageRem);
    const NightSummary n = SummariseNight(t);
    ASSERT_TRUE(n.figures.staged);
    EXPECT_DOUBLE_EQ(n.figures.sleep.sleepLatencyMinutes.value_or(-1), 15);
    EXPECT_DOUBLE_EQ(n.figures.sleep.remLatencyMinutes.value_or(-1), 25);
    EXPECT_EQ(n.figures.events.size(), 1u);
    EXPECT_EQ(n.figures.odi3Events, 0u);
    EXPECT_DOUBLE_EQ(n.figures.odi3PerHour.value_or(-1), 0);
    const std::string text = NightFiguresText(t, n);
    for (const char *line : {"Sleep:\n", "  Total sleep time:  40 min\n", "  Sleep latency:     15 min\n",
                             "  REM latency:       25 min\n", "  Counted over:      sleep, 40 min valid\n",
                             "  ODI 3 %:           0.0 /h (0 events)\n", "SpO2 by stage:\n",
                             "  Wake:              mean 95.9 %, lowest 91.0 %\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(NightReport, OutOfRangeValuesAreLeftOutAndSaid)
{
    // One bit flip in a pulse average, an absurd maximum, values that are
    // not numbers, and per-second saturation outside 0 to 100 %.
    EpochTable t = Night();
    for (EpochChannel &c : t.channels) {
        if (c.name == "Average Pulse Rate")
            c.values[30] = 8.47e155;
        if (c.name == "Maximum Pulse Rate") {
            c.values[40] = 1e20;
            c.values[41] = std::numeric_limits<double>::infinity();
        }
        if (c.name == "Minimum Pulse Rate")
            c.values[42] = std::nan("");
        if (c.name == "OSat") {
            c.seconds[2000] = 12000;
            c.seconds[2001] = -2000;
        }
    }
    const NightSummary n = SummariseNight(t);
    EXPECT_EQ(n.pulseOutOfRange, 4u);
    EXPECT_DOUBLE_EQ(n.pulseMean, 62);
    EXPECT_DOUBLE_EQ(n.pulseHighest, 66);
    EXPECT_EQ(n.figures.secondStates[static_cast<size_t>(SecondState::OutOfRange)], 2u);
    const std::string text = NightFiguresText(t, n);
    for (const char *part : {"  Range:             58 to 66 /min\n", "  Left out:          4 epochs out of range (0 to 300 /min)\n",
                             "out of range 2 s", "Note: 2 s of saturation outside 0 to 100 % are counted as invalid.\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << text;
    EXPECT_LT(text.size(), 4000u);
    // The picture leaves those epochs out as well, and stays the size of a picture.
    EXPECT_LT(NightReportSvg(t, n).size(), 2000000u);

    // An epoch length beyond what an epoch file holds: no trace is expanded by it.
    EpochTable huge = Night();
    huge.epochSeconds = 2147483647;
    const NightSummary h = SummariseNight(huge);
    EXPECT_FALSE(h.hasTrace);
    EXPECT_TRUE(h.trace.empty());
    ASSERT_FALSE(h.notes.empty());
    EXPECT_NE(h.notes[0].find("outside 1 to 300 s"), std::string::npos);
    // A zero epoch and a root count far beyond the rows change nothing that is allocated.
    EpochTable far = Night();
    far.zeroEpoch = 2147483647;
    far.epochCount = 2147483647;
    const NightSummary f = SummariseNight(far);
    EXPECT_EQ(f.firstEpoch, 120u);
    EXPECT_EQ(f.trace.size(), 3600u);
}

TEST(NightReport, LightsOnSpellings)
{
    for (const char *yes : {"Lights on", "LIGHTS ON", "lights_on", "Lightson", "Light On", "  lights-on. "})
        EXPECT_TRUE(IsLightsOnText(yes)) << yes;
    for (const char *no : {"Lights off", "Lights on?? no: off", "Light", "on", ""})
        EXPECT_FALSE(IsLightsOnText(no)) << no;
}
