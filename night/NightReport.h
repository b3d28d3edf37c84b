// The night report: the night's oximetry figures taken from an epoch table
// (from the lights-off epoch on), as text lines and as an SVG picture with
// the saturation trace, pulse rate, body position and a clock-time axis.
// Pure functions of the table; any thread.
#ifndef NVNIGHT_NIGHT_REPORT_H
#define NVNIGHT_NIGHT_REPORT_H

#include "EpochTable.h"
#include "NightFigures.h"
#include "Oximetry.h"

#include <array>
#include <string>
#include <vector>

namespace nvnight {

// The night of one epoch table: the analysis window (from the lights-off
// epoch to the last epoch that begins before lights on, else to the last
// epoch), the figures over it, and what the picture draws.
struct NightSummary {
    OximetryRules rules;         // what the figures and the picture count as valid
    std::vector<int16_t> trace;  // per-second saturation from epoch 1, hundredths
    std::vector<bool> valid;     // per second of trace: valid under rules
    bool hasTrace = false;       // the file holds a per-second saturation channel
    size_t firstEpoch = 1;       // the lights-off epoch, where the figures begin
    size_t lastEpoch = 0;        // the window's last epoch (0: no epoch)
    bool fromLightsOff = false;  // the window starts at lights off (else at the first epoch)
    bool toLightsOn = false;     // the window ends at lights on (else at the last epoch)
    size_t epochs = 0;
    OximetryFigures oximetry;    // over the window's valid time: trace[(firstEpoch - 1) * epoch seconds ...]
    NightFigures figures;        // every figure of the window
    std::array<double, kPositionCodes> positionSeconds{};
    bool hasPosition = false;
    bool hasPulse = false;
    double pulseMean = 0, pulseLowest = 0, pulseHighest = 0; // beats per minute
    size_t pulseOutOfRange = 0;  // window epochs left out: a pulse value outside 0 to 300 /min
    size_t pulseLost = 0;        // window epochs left out: the pulse signal was lost
    std::vector<std::string> notes; // what the reader should know about the figures, one line each

    size_t WindowEpochs() const { return lastEpoch >= firstEpoch ? lastEpoch - firstEpoch + 1 : 0; }
};

// True for the spellings of lights on ("Lights on", "LIGHTS_ON", "lightson", ...).
bool IsLightsOnText(const std::string &text);

NightSummary SummariseNight(const EpochTable &table, const OximetryRules &rules = OximetryRules());
// The figures as lines of text, "Label: value".
std::string NightFiguresText(const EpochTable &table, const NightSummary &night);
// The picture, a complete SVG document.
std::string NightReportSvg(const EpochTable &table, const NightSummary &night);

} // namespace nvnight

#endif
