// The night's oximetry figures from a per-second saturation trace: which
// seconds are valid, mean and lowest saturation, time below 90 %, the 3 %
// and 4 % desaturation events and their indices, and time in each body
// position. The rules are written down in docs/oximetry.md. Pure functions
// of their inputs; any thread.
#ifndef NVNIGHT_OXIMETRY_H
#define NVNIGHT_OXIMETRY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nvnight {

// Values are in hundredths of a percent, as the per-second rows hold them;
// INT16_MIN (0x8000) is a second without a value.
struct OximetryRules {
    int lowestPlausible = 5000;  // a value below this is an artefact
    int largestStep = 400;       // a change from the previous second beyond this is an artefact
    int baselineSeconds = 120;   // the baseline is the mean of the valid seconds before, this far back
    int baselineMinValid = 30;   // fewer valid seconds in that window: no baseline
    int eventMinSeconds = 10;    // an event lasts at least this long
    int below = 9000;            // "time below 90 %"
};

struct Desaturation {
    size_t start = 0;    // index of its first second in the trace
    size_t seconds = 0;  // length
    double baseline = 0; // percent, frozen at the start
    double nadir = 0;    // lowest value within it, percent
    size_t nadirAt = 0;  // index of its first second at the nadir
    double area = 0;     // sum over its seconds of baseline - value, percent x seconds
};

// Why a second of the trace is not valid (docs/oximetry.md, "Which seconds
// are valid").
enum class SecondState : uint8_t {
    Valid,
    NoValue,     // the no-value mark
    OutOfRange,  // outside 0 to 100 %
    Implausible, // below the lowest plausible value
    Step,        // a jump from the second before beyond the largest step
};
constexpr int kSecondStates = 5;

struct OximetryFigures {
    size_t seconds = 0;      // analysed
    size_t validSeconds = 0; // of those, valid
    bool hasValues = false;  // false: no valid second; the figures below are then 0
    double mean = 0;         // percent
    double lowest = 0;       // percent
    size_t secondsBelow = 0; // valid seconds below rules.below
    double minutesBelow = 0;
    double percentBelow = 0; // of valid time
    // Valid seconds per saturation band: >= 95, 90 to 95, 85 to 90, 80 to 85, below 80 (%).
    std::array<size_t, 5> bandSeconds{};
    std::vector<Desaturation> events3, events4;
    double odi3 = 0, odi4 = 0; // events per hour of valid time
};

// The lower bounds of the saturation bands, in hundredths.
constexpr int kBandFloors[5] = {9500, 9000, 8500, 8000, 0};

// Body position codes 1 to 5 as the study's calibration maps them; 0: none.
constexpr int kPositionCodes = 6;
const char *PositionName(int code);

// For each second: valid, or why not.
std::vector<SecondState> ClassifySeconds(const std::vector<int16_t> &trace, const OximetryRules &rules);
// For each second: true when it holds a value that is not an artefact.
std::vector<bool> ValidSeconds(const std::vector<int16_t> &trace, const OximetryRules &rules);
// Events of at least `drop` hundredths below the baseline (valid is from ValidSeconds).
std::vector<Desaturation> FindDesaturations(const std::vector<int16_t> &trace, const std::vector<bool> &valid,
                                            int drop, const OximetryRules &rules);
OximetryFigures ComputeOximetry(const std::vector<int16_t> &trace, const OximetryRules &rules = OximetryRules());
// Seconds spent in each position code (index 0: no position), from the
// epochs' most frequent positions; codes outside 0 to 5 count as 0.
std::array<double, kPositionCodes> PositionSeconds(const std::vector<double> &epochPositions, double epochSeconds);

} // namespace nvnight

#endif
