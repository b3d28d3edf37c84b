// What the night summary and the night picture share: text helpers, the
// epoch file's channels that the report reads, and the figure rows. Internal
// to the night library; pure functions, any thread.
#ifndef NVNIGHT_NIGHT_DETAIL_H
#define NVNIGHT_NIGHT_DETAIL_H

#include "NightReport.h"

#include <string>
#include <vector>

namespace nvnight::detail {

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text for the picture: XML's special characters escaped, control
// characters dropped and bytes that are not UTF-8 shown as "?".
std::string Xml(const std::string &text);
// "7 h 41 min" / "12 min" / "30 s" (under a minute in seconds).
std::string Duration(double seconds);
// The local clock of an MTime as an MTime of the zone's wall clock.
bool LocalClock(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone, LONGLONG *pLocal);
std::string HourMinute(LONGLONG localMTime);
// Clock text "HH:MM" at second `second` of the trace, or elapsed "h:mm".
std::string ClockAt(const EpochTable &table, double second);
std::string FileName(const std::string &path);

struct Channels {
    const EpochChannel *trace = nullptr;
    const EpochChannel *satMin = nullptr;
    const EpochChannel *satAvg = nullptr;
    const EpochChannel *pulseMin = nullptr;
    const EpochChannel *pulseMax = nullptr;
    const EpochChannel *pulseAvg = nullptr;
    const EpochChannel *position = nullptr;
};

Channels FindChannels(const EpochTable &t);
size_t SecondsPerEpoch(const EpochTable &t);
bool HasValue(const EpochChannel *c, size_t e);
// Epochs (index: epoch number) whose saturation values are not to be trusted.
std::vector<bool> SaturationLost(const NightSummary &night, const Channels &ch, size_t perEpoch);
// Epochs in which the pulse signal was lost: a minimum or average of 0 or less.
std::vector<bool> PulseLost(const Channels &ch, size_t epochs);

// One "label, value" row of the figures.
struct Figure {
    std::string label;
    std::string value;
    double bar = -1; // 0 to 1: drawn as a bar in the picture; -1: none
};

struct FigureGroup {
    std::string title;
    std::vector<Figure> rows;
};


std::vector<FigureGroup> Figures(const EpochTable &table, const NightSummary &night);
std::string AnalysedSpan(const EpochTable &table, const NightSummary &night);

} // namespace nvnight::detail

#endif
