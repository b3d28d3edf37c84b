// The night report: the night's oximetry figures taken from an epoch table
// (from the lights-off epoch on), as text lines and as an SVG picture with
// the saturation trace, pulse rate, body position and a clock-time axis.
// Pure functions of the table; any thread.
#ifndef NVNIGHT_NIGHT_REPORT_H
#define NVNIGHT_NIGHT_REPORT_H

#include "EpochTable.h"
#include "Oximetry.h"

#include <array>
#include <string>
#include <vector>

namespace nvnight {

struct NightSummary {
    OximetryRules rules;         // what the figures and the picture count as valid
    std::vector<int16_t> trace;  // per-second saturation from epoch 1, hundredths
    std::vector<bool> valid;     // per second of trace: valid under rules
    bool hasTrace = false;       // the file holds a per-second saturation channel
    size_t firstEpoch = 1;       // the lights-off epoch, where the figures begin
    size_t epochs = 0;
    OximetryFigures oximetry;    // over trace[(firstEpoch - 1) * epoch seconds ...]
    std::array<double, kPositionCodes> positionSeconds{};
    bool hasPosition = false;
    bool hasPulse = false;
    double pulseMean = 0, pulseLowest = 0, pulseHighest = 0; // beats per minute
};

NightSummary SummariseNight(const EpochTable &table, const OximetryRules &rules = OximetryRules());
// The figures as lines of text, "Label: value".
std::string NightFiguresText(const EpochTable &table, const NightSummary &night);
// The picture, a complete SVG document.
std::string NightReportSvg(const EpochTable &table, const NightSummary &night);

} // namespace nvnight

#endif
