// The night's figures from its trace, stages and positions (rules in
// docs/oximetry.md).
#include "NightFigures.h"

#include <algorithm>

namespace nvnight {

namespace {

// The stage groups of SleepFigures::stageMinutes.
size_t StageGroup(int code)
{
    switch (code) {
    case kStageWake: return 0;
    case kStageN1: return 1;
    case kStageN2: return 2;
    case kStageN3:
    case kStageN4: return 3;
    case kStageRem: return 4;
    case kStageMovement: return 5;
    case kStageUnscorable: return 6;
    // Takes kStageNone and any code above it, so the group is a valid index of stageMinutes for
    // every input.
    default: return 7;
    }
}

// Mean and lowest of the seconds chosen, as the sums gather them.
struct Gather {
    long long sum = 0;
    size_t n = 0;
    // In hundredths of a percent, so 10000 is 100 %. It is only a start value: Figures does not
    // read it while n is 0.
    int lowest = 10000;
    void Add(int v)
    {
        sum += v;
        ++n;
        lowest = std::min(lowest, v);
    }
    // Turns the sums from hundredths into percent: two seconds of 9500 and 9300 give a mean of
    // 94.0 and a lowest of 93.0. With no seconds gathered both stay empty, which also avoids a
    // division by zero.
    SaturationFigures Figures() const
    {
        SaturationFigures f;
        f.validSeconds = n;
        if (n > 0) {
            f.mean = static_cast<double>(sum) / static_cast<double>(n) / 100.0;
            f.lowest = lowest / 100.0;
        }
        return f;
    }
};

// Copies only what the detector measured. MergeEvents sets the two drop flags afterwards, and
// ComputeNightFigures sets stage, position and counted.
NightEvent Row(const Desaturation &d)
{
    NightEvent e;
    e.start = d.start;
    e.seconds = d.seconds;
    e.baseline = d.baseline;
    e.nadir = d.nadir;
    e.nadirAt = d.nadirAt;
    e.area = d.area;
    return e;
}

std::optional<double> PerHour(double count, size_t seconds)
{
    if (seconds == 0)
        return std::nullopt;
    return count / (static_cast<double>(seconds) / 3600.0);
}

} // namespace

const char *StageShortName(int code)
{
    static const char *const kNames[] = {"W", "N1", "N2", "N3", "N4", "R", "MT", "?"};
    // The table has one entry for each code from 0 to 7, so kStageNone (8) is the first index
    // outside it.
    return code >= 0 && code < kStageNone ? kNames[code] : "";
}

const char *StageName(int code)
{
    static const char *const kNames[] = {"wake", "N1", "N2", "N3", "N4", "REM", "movement", "unscorable"};
    return code >= 0 && code < kStageNone ? kNames[code] : "not staged";
}

bool IsSleepStage(int code)
{
    // Relies on the numeric order of StageCode: N1 to REM are the adjacent codes 1 to 5, with wake
    // below and movement and unscorable above them.
    return code >= kStageN1 && code <= kStageRem;
}

bool IsNremStage(int code)
{
    return code >= kStageN1 && code <= kStageN4;
}

// Walks both lists once, with j at the first 4 % event that no row has taken yet. Both lists must
// be in start order, or overlaps are missed.
std::vector<NightEvent> MergeEvents(const std::vector<Desaturation> &events3, const std::vector<Desaturation> &events4)
{
    std::vector<NightEvent> rows;
    rows.reserve(events3.size() + events4.size());
    size_t j = 0;
    auto own4 = [&rows](const Desaturation &d) {
        NightEvent e = Row(d);
        e.drop4 = true;
        rows.push_back(e);
    };
    for (const Desaturation &a : events3) {
        // An event's end is exclusive: a 4 % event from second 100 with length 20 ends at 120 and
        // does not overlap a 3 % event that starts at 120, so it becomes a row of its own.
        while (j < events4.size() && events4[j].start + events4[j].seconds <= a.start)
            own4(events4[j++]);
        NightEvent e = Row(a);
        e.drop3 = true;
        // The loop above has passed everything that ends by a.start, so testing the start is
        // enough to prove an overlap. Only one 4 % event is taken; a second one inside the same 3
        // % event waits for a later row.
        if (j < events4.size() && events4[j].start < a.start + a.seconds) {
            e.drop4 = true;
            ++j;
        }
        rows.push_back(e);
    }
    while (j < events4.size())
        own4(events4[j++]);
    std::stable_sort(rows.begin(), rows.end(), [](const NightEvent &x, const NightEvent &y) { return x.start < y.start; });
    return rows;
}

NightFigures ComputeNightFigures(const NightInput &in)
{
    NightFigures f;
    const size_t perEpoch = in.epochSeconds;
    // The default result has no figures and no events. The check must come first, because the
    // epoch length is a divisor below.
    if (perEpoch == 0 || perEpoch > static_cast<size_t>(kMaxEpochSeconds))
        return f;
    auto stageOf = [&in](size_t e) -> int {
        // Epochs beyond the stages given, and codes above 8, both count as not staged.
        const int code = e < in.stages.size() ? static_cast<int>(in.stages[e]) : static_cast<int>(kStageNone);
        return code > kStageNone ? kStageNone : code;
    };
    auto positionOf = [&in](size_t e) -> int {
        // -1 means that the night has no positions at all, 0 that this epoch has no usable code.
        if (in.positions.empty())
            return -1;
        const int code = e < in.positions.size() ? in.positions[e] : 0;
        return code >= 1 && code < kPositionCodes ? code : 0;
    };

    // Sleep.
    SleepFigures &s = f.sleep;
    const double epochMinutes = static_cast<double>(perEpoch) / 60.0;
    s.timeInBedMinutes = static_cast<double>(in.epochs) * epochMinutes;
    // The epoch count serves as "not found" for onset and firstRem, since every real index is
    // smaller.
    size_t onset = in.epochs, firstRem = in.epochs, sleepEpochs = 0, wakeAfterOnset = 0;
    // Epochs past the staging set are not staged: counted at once, so that
    // the work is bounded by the stages held, not by the count.
    const size_t stagedEpochs = std::min(in.epochs, in.stages.size());
    s.stageMinutes[StageGroup(kStageNone)] += static_cast<double>(in.epochs - stagedEpochs) * epochMinutes;
    for (size_t e = 0; e < stagedEpochs; ++e) {
        // Tested on the raw code, because stageOf turns these codes into kStageNone.
        if (in.stages[e] > kStageNone)
            ++s.otherCodes;
        const int code = stageOf(e);
        if (code != kStageNone)
            f.staged = true;
        s.stageMinutes[StageGroup(code)] += epochMinutes;
        if (IsSleepStage(code)) {
            ++sleepEpochs;
            onset = std::min(onset, e);
        }
        if (code == kStageRem)
            firstRem = std::min(firstRem, e);
        // Until the first sleep epoch, onset still holds the epoch count, so wake before sleep is
        // not counted.
        if (code == kStageWake && onset < e)
            ++wakeAfterOnset;
    }
    // On a staged night without sleep the total and the efficiency are 0 while the latencies stay
    // empty; on an unstaged night all of them stay empty.
    if (f.staged) {
        s.totalSleepMinutes = static_cast<double>(sleepEpochs) * epochMinutes;
        if (s.timeInBedMinutes > 0)
            s.sleepEfficiency = 100.0 * s.totalSleepMinutes / s.timeInBedMinutes;
        if (onset < in.epochs) {
            s.sleepLatencyMinutes = static_cast<double>(onset) * epochMinutes;
            s.wasoMinutes = static_cast<double>(wakeAfterOnset) * epochMinutes;
        }
        // REM is itself a sleep stage, so onset is never after firstRem and the unsigned
        // difference cannot wrap.
        if (firstRem < in.epochs)
            s.remLatencyMinutes = static_cast<double>(firstRem - onset) * epochMinutes;
    }

    // Saturation over the basis, and per stage group.
    const std::vector<int16_t> &trace = in.trace;
    // (epochs >= trace seconds: the trace is the shorter, without a product that could overflow)
    f.windowSeconds = in.epochs >= trace.size() ? trace.size() : std::min(trace.size(), in.epochs * perEpoch);
    const std::vector<SecondState> states = ClassifySeconds(trace, in.rules);
    Gather basis, wake, nrem, rem;
    size_t below90 = 0, below88 = 0, below80 = 0;
    std::array<size_t, kCumulativeCount> below{};
    f.hasPositions = !in.positions.empty();
    for (size_t t = 0; t < f.windowSeconds; ++t) {
        ++f.secondStates[static_cast<size_t>(states[t])];
        if (states[t] != SecondState::Valid)
            continue;
        ++f.validSeconds;
        const int v = trace[t];
        const int code = stageOf(t / perEpoch);
        if (code == kStageWake)
            wake.Add(v);
        else if (IsNremStage(code))
            nrem.Add(v);
        else if (code == kStageRem)
            rem.Add(v);
        // The stage groups above take their seconds before this test. From here on a staged night
        // keeps sleep only, an unstaged one every valid second.
        if (f.staged && !IsSleepStage(code))
            continue;
        basis.Add(v);
        // The limits are strict: a second at exactly 90.00 % (9000) is not below 90.
        below90 += v < 9000;
        below88 += v < 8800;
        below80 += v < 8000;
        for (size_t k = 0; k < kCumulativeCount; ++k)
            below[k] += v < kCumulativeThresholds[k] * 100;
        size_t band = 0;
        // The search has no bound of its own, so the last entry of kBandFloors must not lie above
        // any valid value.
        while (v < kBandFloors[band])
            ++band;
        ++f.bandSeconds[band];
        const int position = positionOf(t / perEpoch);
        // Code 1 goes to supine and 2 to 4 to nonSupine; codes -1, 0 and 5 add to neither, so the
        // two need not sum to the basis.
        if (position == 1)
            ++f.supine.validSeconds;
        else if (position >= 2 && position <= 4)
            ++f.nonSupine.validSeconds;
    }
    f.basisSeconds = basis.n;
    f.saturation = basis.Figures();
    if (f.staged) {
        f.wake = wake.Figures();
        f.nrem = nrem.Figures();
        f.rem = rem.Figures();
    }
    if (f.basisSeconds > 0) {
        f.t90Minutes = static_cast<double>(below90) / 60.0;
        f.t88Minutes = static_cast<double>(below88) / 60.0;
        f.t80Minutes = static_cast<double>(below80) / 60.0;
        f.t90Percent = 100.0 * static_cast<double>(below90) / static_cast<double>(f.basisSeconds);
        for (size_t k = 0; k < kCumulativeCount; ++k)
            f.percentBelow[k] = 100.0 * static_cast<double>(below[k]) / static_cast<double>(f.basisSeconds);
    }

    // Events: found over the whole window (a baseline reaches back into
    // wake), counted where their nadir lies in the basis.
    const std::vector<int16_t> window(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(f.windowSeconds));
    f.recording = ComputeOximetry(window, in.rules);
    f.events = MergeEvents(f.recording.events3, f.recording.events4);
    double depth = 0, length = 0, area = 0;
    size_t counted = 0;
    for (NightEvent &e : f.events) {
        // Both count from the window's start: a nadir at second 95 with 30-second epochs lies in
        // index 3, the fourth epoch.
        const size_t epoch = e.nadirAt / perEpoch;
        e.stage = stageOf(epoch);
        e.position = positionOf(epoch);
        // A row made from two overlapping events has the 3 % event's nadir, so that nadir decides
        // the stage for both rules.
        e.counted = !f.staged || IsSleepStage(e.stage);
        if (!e.counted)
            continue;
        ++counted;
        f.odi3Events += e.drop3;
        f.odi4Events += e.drop4;
        depth += e.Depth();
        length += static_cast<double>(e.seconds);
        // Percent x seconds become percent x minutes, the unit of desaturationAreaPerHour.
        area += e.area / 60.0;
        if (e.drop3 && e.position == 1)
            ++f.supine.events3;
        else if (e.drop3 && e.position >= 2 && e.position <= 4)
            ++f.nonSupine.events3;
    }
    f.odi3PerHour = PerHour(static_cast<double>(f.odi3Events), f.basisSeconds);
    f.odi4PerHour = PerHour(static_cast<double>(f.odi4Events), f.basisSeconds);
    f.desaturationAreaPerHour = PerHour(area, f.basisSeconds);
    if (counted > 0) {
        f.meanEventDepth = depth / static_cast<double>(counted);
        f.meanEventSeconds = length / static_cast<double>(counted);
    }
    if (f.hasPositions) {
        f.supine.odi3PerHour = PerHour(static_cast<double>(f.supine.events3), f.supine.validSeconds);
        f.nonSupine.odi3PerHour = PerHour(static_cast<double>(f.nonSupine.events3), f.nonSupine.validSeconds);
    }
    return f;
}

} // namespace nvnight
