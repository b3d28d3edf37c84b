// The night's figures from what a night is made of: the per-second
// saturation trace of the analysis window (lights off to lights on), the
// epoch length, the sleep stage and body position of each epoch. Sleep
// figures, oximetry over sleep (or over valid recording time when the night
// is not staged), and the desaturation events that those figures count, one
// row per event. Any host can call it: nothing here reads a file. The rules
// are written down in docs/oximetry.md. Pure functions; any thread.
#ifndef NVNIGHT_NIGHT_FIGURES_H
#define NVNIGHT_NIGHT_FIGURES_H

#include "Oximetry.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvnight {

// The codes of a staging set.
enum StageCode : uint8_t {
    kStageWake = 0,
    kStageN1 = 1,
    kStageN2 = 2,
    kStageN3 = 3,
    kStageN4 = 4, // stage 4 of the older rules: counted as N3 in every figure
    kStageRem = 5,
    kStageMovement = 6,
    kStageUnscorable = 7, // unscorable or artefact
    kStageNone = 8,       // not staged
};
// "W", "N1", "N2", "N3", "N4", "R", "MT", "?" and "" (not staged, and any
// code above 8).
const char *StageShortName(int code);
// "wake", "N1", ..., "REM", "movement", "unscorable", "not staged".
const char *StageName(int code);
bool IsSleepStage(int code);
bool IsNremStage(int code);

// Epoch seconds the figures accept (the epoch file's own bounds).
constexpr int kMaxEpochSeconds = 300;

struct NightInput {
    size_t epochs = 0;            // epochs in the window
    std::vector<int16_t> trace;   // per-second saturation of the window, hundredths; INT16_MIN: no value
    size_t epochSeconds = 30;     // seconds per epoch, 1 to kMaxEpochSeconds
    std::vector<uint8_t> stages;  // one per epoch of the window; empty: not staged
    std::vector<int> positions;   // one per epoch of the window (codes 0 to 5); empty: no position
    OximetryRules rules;
};

// One desaturation event: a 3 % event, with the 4 % event that overlaps it,
// or a 4 % event that overlaps none. Seconds count from the window's start.
struct NightEvent {
    size_t start = 0;    // its first second
    size_t seconds = 0;  // its length
    double baseline = 0; // percent
    double nadir = 0;    // percent
    size_t nadirAt = 0;  // the second of the nadir
    double area = 0;     // percent x seconds between baseline and trace
    bool drop3 = false;  // a 3 % event
    bool drop4 = false;  // a 4 % event (or overlaps one)
    int stage = kStageNone; // the stage of the epoch at the nadir
    int position = -1;      // the position code at the nadir; -1: no position channel
    bool counted = false;   // counts in the figures (in sleep, when staged)
    double Depth() const { return baseline - nadir; }
};

struct SleepFigures {
    double timeInBedMinutes = 0; // the window
    double totalSleepMinutes = 0;
    std::optional<double> sleepEfficiency;     // percent of time in bed
    std::optional<double> sleepLatencyMinutes; // window start to the first sleep epoch
    std::optional<double> remLatencyMinutes;   // sleep onset to the first REM epoch
    std::optional<double> wasoMinutes;         // wake epochs after sleep onset
    // W, N1, N2, N3 (with stage 4), R, movement, unscorable, not staged.
    std::array<double, 8> stageMinutes{};
    size_t otherCodes = 0; // epochs with a code above 8 (counted as not staged)
};

// Mean and lowest saturation over one set of seconds.
struct SaturationFigures {
    size_t validSeconds = 0;
    std::optional<double> mean, lowest; // percent
};

// Events per hour over the seconds spent in one position group.
struct PositionIndex {
    size_t validSeconds = 0;
    size_t events3 = 0;
    std::optional<double> odi3PerHour;
};

// The thresholds of the cumulative saturation histogram, percent.
constexpr int kCumulativeThresholds[] = {100, 95, 90, 88, 85, 80, 75, 70, 65, 60, 55, 50};
constexpr size_t kCumulativeCount = sizeof kCumulativeThresholds / sizeof kCumulativeThresholds[0];

struct NightFigures {
    bool staged = false; // some epoch of the window holds a stage code 0 to 7
    SleepFigures sleep;
    // The seconds the figures count: sleep when staged, else all of the window.
    size_t windowSeconds = 0;
    size_t validSeconds = 0;      // valid seconds of the window
    size_t basisSeconds = 0;      // valid seconds that the figures count
    std::array<size_t, kSecondStates> secondStates{}; // window seconds per state
    SaturationFigures saturation; // over the basis
    std::optional<double> t90Minutes, t88Minutes, t80Minutes, t90Percent;
    std::array<std::optional<double>, kCumulativeCount> percentBelow{}; // of the basis, per threshold
    // Basis seconds per band: >= 95, 90 to 95, 85 to 90, 80 to 85, below 80 (%).
    std::array<size_t, 5> bandSeconds{};
    std::vector<NightEvent> events; // every event of the window, in time order
    size_t odi3Events = 0, odi4Events = 0;         // counted events per rule
    std::optional<double> odi3PerHour, odi4PerHour; // per hour of the basis
    std::optional<double> meanEventDepth, meanEventSeconds, desaturationAreaPerHour; // %, s, %·min/h
    SaturationFigures wake, nrem, rem;    // valid seconds of the window per stage group
    bool hasPositions = false;
    PositionIndex supine, nonSupine;      // over the basis
    OximetryFigures recording;            // the plain oximetry of the window's valid time
    // "sleep" or "valid recording time".
    const char *Basis() const { return staged ? "sleep" : "valid recording time"; }
};

// Every figure of one night. An epoch without a stage counts as not
// staged, one without a position as no position; a trace shorter than the
// window leaves its end without saturation figures.
NightFigures ComputeNightFigures(const NightInput &input);

// The event rows from the 3 % and 4 % events of one trace (start order):
// each 3 % event with the first 4 % event overlapping it that no earlier
// row took; each 4 % event left over as a row of its own.
std::vector<NightEvent> MergeEvents(const std::vector<Desaturation> &events3, const std::vector<Desaturation> &events4);

} // namespace nvnight

#endif
