// One night from its recording to its figures, end to end: an EDF+
// recording written by EDFlib (1 Hz saturation, pulse rate and body
// position, lights off and lights on as annotations) and a text hypnogram
// beside it go through `nvstudy analyze REC.edf --stages HYP`, and
// `nvstudy report REC.edf.epo --json` must give the sleep and oximetry
// figures that this file computes from the same made night by its own
// reckoning. Also what analyze of an EDF says of the import.
#include "EdfTestFile.h"

#include <edflib.h>
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::ToolFolderTest;

class NightEndToEnd : public ToolFolderTest {
protected:
    NightEndToEnd() : ToolFolderTest("night") {}
};

// ---- The made night -------------------------------------------------------
//
// Two hours from 2026-01-15 22:30:00, 30-second epochs counted from the
// recording's start. Lights off at 00:05:00 of the recording, lights on at
// 01:55:00; the hypnogram goes on after lights on (sleep that must not count).

constexpr int kSeconds = 7200, kEpoch = 30;
constexpr int kLightsOff = 300, kLightsOn = 6900;
constexpr int kSupineUntil = 3600; // supine (code 1) before, left (2) after

enum Stage { W, N1, N2, N3, N4, R };
const char *const kToken[] = {"W", "N1", "N2", "N3", "N4", "R"};

struct Segment {
    Stage stage;
    int epochs;
};
// From the recording's start: wake until 20 minutes after lights off, a
// stage-4 epoch inside N3, wake after sleep onset twice, REM 50 minutes
// after sleep onset, sleep after lights on.
const std::vector<Segment> kHypnogram = {
    {W, 10},  {W, 40}, {N1, 10}, {N2, 40}, {N3, 20}, {N4, 1}, {N2, 19},
    {W, 10},  {R, 30}, {N2, 30}, {W, 20},  {N2, 10},
};

Stage StageAt(int second)
{
    int epoch = second / kEpoch;
    for (const Segment &s : kHypnogram) {
        if (epoch < s.epochs)
            return s.stage;
        epoch -= s.epochs;
    }
    return W;
}

// A desaturation: from 96 % down a ramp to its nadir, held, and back up,
// every step within the 4-point step rule. A deep one (nadir 89 %) is a 3 %
// and a 4 % event over the ramp's 91 % seconds and the nadir; a shallow one
// (92.5 %) a 3 % event over its nadir only.
struct Dip {
    int at;   // first second below 96 %
    int hold; // seconds at the nadir
    bool deep;
    std::vector<double> Shape() const
    {
        std::vector<double> v = deep ? std::vector<double>{93.5, 91} : std::vector<double>{94};
        v.insert(v.end(), static_cast<size_t>(hold), deep ? 89 : 92.5);
        if (deep)
            v.insert(v.end(), {91, 93.5});
        else
            v.push_back(94);
        return v;
    }
    // Its seconds at least 3 (4) points below the 96 % baseline.
    int Below(int points) const { return points == 3 ? hold + (deep ? 2 : 0) : (deep ? hold + 2 : 0); }
};
const std::vector<Dip> kDips = {
    {600, 20, true},   // wake, before sleep onset: found, not counted
    {2000, 20, true},  // N2, supine
    {2400, 15, false}, // N2, supine
    {4700, 30, true},  // REM, left
    {5000, 12, false}, // REM, left
    {5800, 15, true},  // N2, left
    {7000, 20, true},  // after lights on: outside the window
};

double SpO2At(int second)
{
    for (const Dip &d : kDips) {
        const std::vector<double> shape = d.Shape();
        if (second >= d.at && second < d.at + static_cast<int>(shape.size()))
            return shape[static_cast<size_t>(second - d.at)];
    }
    return 96;
}

void WriteRecording(const std::string &path)
{
    const int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 3);
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, edf_set_startdatetime(h, 2026, 1, 15, 22, 30, 0));
    const struct {
        const char *label, *unit;
        double physMax;
        int digMax;
    } signals[] = {{"SpO2", "%", 100, 10000}, {"Pulse", "bpm", 250, 2500}, {"Position", "", 5, 5}};
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(0, edf_set_samplefrequency(h, s, 1));
        ASSERT_EQ(0, edf_set_physical_maximum(h, s, signals[s].physMax));
        ASSERT_EQ(0, edf_set_physical_minimum(h, s, 0));
        ASSERT_EQ(0, edf_set_digital_maximum(h, s, signals[s].digMax));
        ASSERT_EQ(0, edf_set_digital_minimum(h, s, 0));
        ASSERT_EQ(0, edf_set_label(h, s, signals[s].label));
        ASSERT_EQ(0, edf_set_physical_dimension(h, s, signals[s].unit));
    }
    for (int t = 0; t < kSeconds; ++t) {
        double spo2 = SpO2At(t), pulse = 60, position = t < kSupineUntil ? 1 : 2;
        ASSERT_EQ(0, edfwrite_physical_samples(h, &spo2));
        ASSERT_EQ(0, edfwrite_physical_samples(h, &pulse));
        ASSERT_EQ(0, edfwrite_physical_samples(h, &position));
    }
    // Onsets in EDFlib's units of 100 us.
    ASSERT_EQ(0, edfwrite_annotation_utf8(h, kLightsOff * 10000LL, -1, "Lights off"));
    ASSERT_EQ(0, edfwrite_annotation_utf8(h, kLightsOn * 10000LL, -1, "Lights on"));
    ASSERT_EQ(0, edfclose_file(h));
}

// ---- Reading the JSON document ---------------------------------------------

// The text of the value of "key" in json (a number, null, a string or an
// object); "" when the key is not there.
std::string ValueText(const std::string &json, const std::string &key)
{
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos)
        return std::string();
    size_t begin = at + tag.size(), end = begin;
    if (json[begin] == '{') {
        int depth = 0;
        for (; end < json.size(); ++end) {
            depth += json[end] == '{' ? 1 : json[end] == '}' ? -1 : 0;
            if (depth == 0)
                break;
        }
        return json.substr(begin, end + 1 - begin);
    }
    if (json[begin] == '"')
        return json.substr(begin + 1, json.find('"', begin + 1) - begin - 1);
    while (end < json.size() && json[end] != ',' && json[end] != '\n' && json[end] != '}')
        ++end;
    return json.substr(begin, end - begin);
}

double NumberOf(const std::string &json, const std::string &key)
{
    const std::string text = ValueText(json, key);
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    EXPECT_TRUE(!text.empty() && *end == '\0') << key << " is \"" << text << "\"";
    return v;
}

// ---- The figures, reckoned here --------------------------------------------

struct Expected {
    double timeInBed = 0, totalSleep = 0, efficiency = 0, latency = 0, remLatency = 0, waso = 0;
    double stageMinutes[5] = {}; // W, N1, N2, N3 (with stage 4), R
    int odi3 = 0, odi4 = 0;
    double odi3PerHour = 0, odi4PerHour = 0, odi3Supine = 0, odi3NonSupine = 0;
    double meanSpO2 = 0, lowestSpO2 = 100, t90 = 0;
    double meanW = 0, meanNrem = 0, meanRem = 0;
};

bool Sleep(Stage s) { return s != W; }

Expected Reckon()
{
    Expected e;
    int firstSleep = -1, firstRem = -1;
    double sum = 0, sumW = 0, sumNrem = 0, sumRem = 0;
    int sleepSeconds = 0, wSeconds = 0, nremSeconds = 0, remSeconds = 0, supineSleep = 0;
    for (int t = kLightsOff; t < kLightsOn; ++t) {
        const Stage s = StageAt(t);
        const double v = SpO2At(t);
        e.stageMinutes[s == N4 ? N3 : s == R ? 4 : s] += 1.0 / 60;
        if (Sleep(s) && firstSleep < 0)
            firstSleep = t;
        if (s == R && firstRem < 0)
            firstRem = t;
        if (s == W && firstSleep >= 0)
            e.waso += 1.0 / 60;
        if (Sleep(s)) {
            ++sleepSeconds;
            sum += v;
            e.lowestSpO2 = std::min(e.lowestSpO2, v);
            e.t90 += v < 90 ? 1.0 / 60 : 0;
            supineSleep += t < kSupineUntil;
        }
        (s == W ? sumW : s == R ? sumRem : sumNrem) += v;
        ++(s == W ? wSeconds : s == R ? remSeconds : nremSeconds);
    }
    e.timeInBed = (kLightsOn - kLightsOff) / 60.0;
    e.totalSleep = sleepSeconds / 60.0;
    e.efficiency = 100 * e.totalSleep / e.timeInBed;
    e.latency = (firstSleep - kLightsOff) / 60.0;
    e.remLatency = (firstRem - firstSleep) / 60.0;
    e.meanSpO2 = sum / sleepSeconds;
    e.meanW = sumW / wSeconds;
    e.meanNrem = sumNrem / nremSeconds;
    e.meanRem = sumRem / remSeconds;
    int supine3 = 0, nonSupine3 = 0;
    for (const Dip &d : kDips) {
        const int nadir = d.at + (d.deep ? 2 : 1);
        if (nadir < kLightsOff || nadir >= kLightsOn || !Sleep(StageAt(nadir)))
            continue;
        // Each event lasts 10 s or more by construction.
        EXPECT_GE(d.Below(3), 10);
        ++e.odi3;
        (nadir < kSupineUntil ? supine3 : nonSupine3) += 1;
        e.odi4 += d.Below(4) >= 10;
    }
    e.odi3PerHour = e.odi3 / (sleepSeconds / 3600.0);
    e.odi4PerHour = e.odi4 / (sleepSeconds / 3600.0);
    e.odi3Supine = supine3 / (supineSleep / 3600.0);
    e.odi3NonSupine = nonSupine3 / ((sleepSeconds - supineSleep) / 3600.0);
    return e;
}

TEST_F(NightEndToEnd, AnalyzeWithStagesThenReportJsonGivesTheReckonedFigures)
{
    const std::string rec = Path("rec.edf"), hyp = Path("rec-hypnogram.txt");
    WriteRecording(rec);
    {
        std::ofstream out(hyp);
        for (const Segment &s : kHypnogram)
            for (int i = 0; i < s.epochs; ++i)
                out << kToken[s.stage] << "\n";
    }
    Result r = Run({"analyze", rec, "--stages", hyp});
    ASSERT_EQ(r.code, 0) << r.err;
    // "NIGHT: N epochs of 30 s, ... -> EPOCHFILE (imported from the EDF into STUDY)"
    const size_t arrow = r.out.find(" -> "), paren = r.out.find(" (", arrow);
    ASSERT_NE(arrow, std::string::npos) << r.out;
    const std::string epo = r.out.substr(arrow + 4, paren - arrow - 4);
    EXPECT_EQ(epo, Path("rec.edf.epo")) << r.out;

    r = Run({"report", epo, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string &json = r.out;
    const Expected e = Reckon();
    // The made night's own figures, as a check on the reckoning itself.
    ASSERT_DOUBLE_EQ(e.totalSleep, 75);
    ASSERT_EQ(e.odi3, 5);
    ASSERT_EQ(e.odi4, 3);

    const std::string window = ValueText(json, "window");
    EXPECT_EQ(ValueText(window, "start"), "2026-01-15T22:35:00") << window;
    EXPECT_EQ(ValueText(window, "end"), "2026-01-16T00:25:00") << window;
    EXPECT_EQ(ValueText(window, "from"), "lights off") << window;
    EXPECT_EQ(ValueText(window, "to"), "lights on") << window;
    EXPECT_EQ(ValueText(json, "staged"), "true");
    EXPECT_EQ(ValueText(json, "odiBasis"), "sleep");
    const struct {
        const char *key;
        double value;
        double tolerance;
    } figures[] = {
        {"timeInBedMinutes", e.timeInBed, 1e-9},     {"totalSleepMinutes", e.totalSleep, 1e-9},
        {"sleepEfficiency", e.efficiency, 0.05},     {"sleepLatencyMinutes", e.latency, 1e-9},
        {"remLatencyMinutes", e.remLatency, 1e-9},   {"wasoMinutes", e.waso, 1e-9},
        {"odi3Events", double(e.odi3), 0},           {"odi4Events", double(e.odi4), 0},
        {"odi3PerHour", e.odi3PerHour, 0.005},       {"odi4PerHour", e.odi4PerHour, 0.005},
        {"odi3Supine", e.odi3Supine, 0.005},         {"odi3NonSupine", e.odi3NonSupine, 0.005},
        {"meanSpO2", e.meanSpO2, 0.005},             {"lowestSpO2", e.lowestSpO2, 1e-9},
        {"t90Minutes", e.t90, 1e-9},
    };
    for (const auto &f : figures)
        EXPECT_NEAR(NumberOf(json, f.key), f.value, f.tolerance) << f.key;
    const std::string stages = ValueText(json, "stageMinutes");
    const char *const names[] = {"W", "N1", "N2", "N3", "R"};
    for (int s = 0; s < 5; ++s)
        EXPECT_NEAR(NumberOf(stages, names[s]), e.stageMinutes[s], 1e-9) << names[s] << " in " << stages;
    const std::string byStage = ValueText(json, "meanSpO2ByStage");
    EXPECT_NEAR(NumberOf(byStage, "W"), e.meanW, 0.005) << byStage;
    EXPECT_NEAR(NumberOf(byStage, "NREM"), e.meanNrem, 0.005) << byStage;
    EXPECT_NEAR(NumberOf(byStage, "REM"), e.meanRem, 0.005) << byStage;

    // The event list holds the wake event too, not counted; nothing after lights on.
    r = Run({"events", epo, "--csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    size_t rows = 0;
    for (size_t at = r.out.find('\n'); at != std::string::npos && at + 1 < r.out.size(); at = r.out.find('\n', at + 1))
        ++rows;
    EXPECT_EQ(rows, kDips.size() - 1) << r.out;
}

// A signal left out for its unit and implausible values: analyze of the
// EDF says what import-edf says, once, and not again when it reuses the
// import.
TEST_F(NightEndToEnd, AnalyzeOfAnEdfSaysWhatItsImportLeftOutOnce)
{
    edftest::File f;
    f.recording = "Startdate 15-JAN-2026 X X X";
    f.records = 120;
    f.signals = {{"SpO2", "", "%", "0", "150", "0", "1500", 1}, // up to 150 %: implausible values
                 {"SaO2", "", "uV", "-3200", "3200", "-32768", "32767", 1},
                 {"Pulse", "", "bpm", "20", "250", "-32768", "32767", 1}};
    const std::string edf = Path("n.edf");
    std::ofstream(edf, std::ios::binary) << f.Build();

    Result r = Run({"analyze", edf});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string left = "nvstudy: " + edf + ": \"SaO2\" (unit \"uV\"): left out, ";
    const size_t at = r.err.find(left);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(left, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; nvstudy import-edf --map \"SaO2=TYPE\" takes it\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nvstudy: " + edf + ": \"SpO2\": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s of values outside 0 to 100 %, from "), std::string::npos) << r.err;

    r = Run({"analyze", edf});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("reused"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(edf + ": \""), std::string::npos) << r.err;

    // With nothing the analysis can use, the import fails; the unit's word
    // still says why the saturation signal was not taken.
    f.signals = {{"SaO2", "", "uV", "-3200", "3200", "-32768", "32767", 1}};
    const std::string bad = Path("bad.edf");
    std::ofstream(bad, std::ios::binary) << f.Build();
    r = Run({"analyze", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("nvstudy: " + bad + ": \"SaO2\" (unit \"uV\"): left out, "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nvstudy: " + bad + ": no oxygen saturation, pulse rate or body position signal, so analyze "
                         "has nothing to summarise\n"),
              std::string::npos)
        << r.err;
}

} // namespace
