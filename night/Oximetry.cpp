// Oximetry figures from a per-second saturation trace (rules in docs/oximetry.md).
#include "Oximetry.h"

#include <cstdlib>

namespace nvnight {

namespace {

// Sorts each second of a saturation trace into usable or not, then derives the night's figures
// from the usable ones. ComputeOximetry drives this: ValidSeconds reduces the states from
// ClassifySeconds to a mask, one pass over the mask gathers the totals, and FindDesaturations
// scans the same mask once for each size of drop. Trace and mask are indexed by the same second,
// so they must have equal length. PositionSeconds is separate and works on epochs instead of the
// trace.
constexpr int16_t kMissing = INT16_MIN;

} // namespace

// A code outside 0 to 5 gets the text of code 0, so the result is never null.
const char *PositionName(int code)
{
    static const char *const kNames[kPositionCodes] = {"No position", "Supine", "Left", "Right", "Prone", "Upright"};
    return code >= 0 && code < kPositionCodes ? kNames[code] : kNames[0];
}

std::vector<SecondState> ClassifySeconds(const std::vector<int16_t> &trace, const OximetryRules &rules)
{
    auto inRange = [](int v) { return v != kMissing && v >= 0 && v <= 10000; };
    std::vector<SecondState> states(trace.size(), SecondState::Valid);
    // The no-value mark is negative, so it must be tested before the range. The step test needs
    // only an in-range second before, not a valid one: in 9600, 9000, 8990 the second value is a
    // Step (600 > 400), while the third differs by 10 and is Valid.
    for (size_t t = 0; t < trace.size(); ++t) {
        const int v = trace[t];
        if (v == kMissing)
            states[t] = SecondState::NoValue;
        else if (!inRange(v))
            states[t] = SecondState::OutOfRange;
        else if (v < rules.lowestPlausible)
            states[t] = SecondState::Implausible;
        else if (t > 0 && inRange(trace[t - 1]) && std::abs(v - trace[t - 1]) > rules.largestStep)
            states[t] = SecondState::Step;
    }
    return states;
}

std::vector<bool> ValidSeconds(const std::vector<int16_t> &trace, const OximetryRules &rules)
{
    const std::vector<SecondState> states = ClassifySeconds(trace, rules);
    std::vector<bool> valid(trace.size(), false);
    for (size_t t = 0; t < trace.size(); ++t)
        valid[t] = states[t] == SecondState::Valid;
    return valid;
}

std::vector<Desaturation> FindDesaturations(const std::vector<int16_t> &trace, const std::vector<bool> &valid,
                                            int drop, const OximetryRules &rules)
{
    std::vector<Desaturation> events;
    // With a window of 0, advance adds and removes the same second, so count stays 0 and no event
    // is found.
    const size_t window = rules.baselineSeconds > 0 ? static_cast<size_t>(rules.baselineSeconds) : 0;
    // Sum and count of the valid seconds in [t - window, t - 1], kept as t moves.
    long long sum = 0;
    long long count = 0;
    // Must run exactly once for each second, in order. With a window of 120, advance(120) adds
    // second 120 and drops second 0, leaving 1 to 120 for t = 121.
    auto advance = [&](size_t t) { // the window moves from ending before t to ending before t + 1
        if (valid[t]) {
            sum += trace[t];
            ++count;
        }
        if (t >= window && valid[t - window]) {
            sum -= trace[t - window];
            --count;
        }
    };
    size_t t = 0;
    // Multiplying by count avoids rounding the mean. With 30 valid seconds summing to 288000 (96
    // %) and a drop of 300, the value 9300 gives 279000 <= 288000 - 9000 and just qualifies. The
    // test count > 0 also keeps the baseline division away from zero.
    while (t < trace.size()) {
        // Below the baseline by drop: v <= sum / count - drop, in integers.
        if (valid[t] && count >= rules.baselineMinValid && count > 0 &&
            static_cast<long long>(trace[t]) * count <= sum - static_cast<long long>(drop) * count) {
            // Copied because advance changes sum and count while the event is being followed.
            const long long baseSum = sum, baseCount = count;
            size_t end = t;
            int nadir = trace[t];
            size_t nadirAt = t;
            long long below = 0; // sum of the values, hundredths
            // The first pass repeats the test that just succeeded, so end moves past t and the
            // outer loop makes progress. An invalid second ends the event.
            while (end < trace.size() && valid[end] &&
                   static_cast<long long>(trace[end]) * baseCount <= baseSum - static_cast<long long>(drop) * baseCount) {
                if (trace[end] < nadir) {
                    nadir = trace[end];
                    nadirAt = end;
                }
                below += trace[end];
                advance(end);
                ++end;
            }
            if (end - t >= static_cast<size_t>(rules.eventMinSeconds)) {
                Desaturation d;
                d.start = t;
                d.seconds = end - t;
                d.baseline = static_cast<double>(baseSum) / static_cast<double>(baseCount) / 100.0;
                d.nadir = nadir / 100.0;
                d.nadirAt = nadirAt;
                // Ten seconds at 92 % under a baseline of 96 % give 960 - 920 = 40.
                d.area = d.baseline * static_cast<double>(d.seconds) - static_cast<double>(below) / 100.0;
                events.push_back(d);
            }
            // The inner loop has already passed these seconds to advance, even for a dip too short
            // to keep, so the call below must be skipped.
            t = end;
            continue;
        }
        advance(t);
        ++t;
    }
    return events;
}

OximetryFigures ComputeOximetry(const std::vector<int16_t> &trace, const OximetryRules &rules)
{
    OximetryFigures f;
    f.seconds = trace.size();
    const std::vector<bool> valid = ValidSeconds(trace, rules);
    long long sum = 0;
    int lowest = 10000;
    for (size_t t = 0; t < trace.size(); ++t) {
        if (!valid[t])
            continue;
        ++f.validSeconds;
        sum += trace[t];
        if (trace[t] < lowest)
            lowest = trace[t];
        if (trace[t] < rules.below)
            ++f.secondsBelow;
        size_t band = 0;
        // Ends at the last band at the latest, since its floor is 0 and valid values are not
        // negative. 8990 passes 9500 and 9000 and stops at index 2.
        while (trace[t] < kBandFloors[band])
            ++band;
        ++f.bandSeconds[band];
    }
    // Leaves before the divisions by valid time.
    if (f.validSeconds == 0)
        return f;
    f.hasValues = true;
    const double validSeconds = static_cast<double>(f.validSeconds);
    f.mean = static_cast<double>(sum) / validSeconds / 100.0;
    f.lowest = lowest / 100.0;
    f.minutesBelow = static_cast<double>(f.secondsBelow) / 60.0;
    f.percentBelow = 100.0 * static_cast<double>(f.secondsBelow) / validSeconds;
    f.events3 = FindDesaturations(trace, valid, 300, rules);
    f.events4 = FindDesaturations(trace, valid, 400, rules);
    // Invalid seconds do not dilute the index: 20 events in 14400 valid seconds are 5 per hour.
    const double hours = validSeconds / 3600.0;
    f.odi3 = static_cast<double>(f.events3.size()) / hours;
    f.odi4 = static_cast<double>(f.events4.size()) / hours;
    return f;
}

std::array<double, kPositionCodes> PositionSeconds(const std::vector<double> &epochPositions, double epochSeconds)
{
    std::array<double, kPositionCodes> seconds{};
    for (double p : epochPositions) {
        // The range is tested before the cast, because converting NaN or a huge double to int is
        // undefined. A fraction such as 2.5 counts as 0.
        const int code = p >= 1 && p <= 5 && p == static_cast<int>(p) ? static_cast<int>(p) : 0;
        seconds[static_cast<size_t>(code)] += epochSeconds;
    }
    return seconds;
}

} // namespace nvnight
