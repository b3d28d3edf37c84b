// What the night summary and the night picture share: text helpers, the
// epoch file's channels that the report reads, and the figure rows. Internal
// to the night library; pure functions, any thread.
#ifndef NVNIGHT_NIGHT_DETAIL_H
#define NVNIGHT_NIGHT_DETAIL_H

#include "NightReport.h"

#include <optional>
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
// The clock (MTime, UTC) at second `second` of the trace; false without the study's clock.
bool MTimeAt(const EpochTable &table, double second, LONGLONG *pMTime);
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
// An epoch's pulse values: good, lost (a minimum or average of 0 or less) or
// out of range (a value outside 0 to kPulseHighest, or not finite).
constexpr double kPulseHighest = 300;
enum class PulseState { Good, Lost, OutOfRange };
PulseState PulseOf(const Channels &ch, size_t e);
// Epochs whose pulse values are left out: lost or out of range.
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


// One figure as the JSON document and the CSV table name it: a value, or an
// object of further fields (whose CSV names join the keys).
struct Field {
    enum Kind { Number, Text, Bool, Object, TextList } kind = Number;
    std::string name;
    std::optional<double> number;  // Number: null when empty
    std::optional<std::string> text; // Text: null when empty
    bool flag = false;              // Bool
    std::vector<Field> children;    // Object
    std::vector<std::string> list;  // TextList
};
// Every figure of the night, in column order (without file and study).
std::vector<Field> NightFields(const EpochTable &table, const NightSummary &night);

std::vector<FigureGroup> Figures(const EpochTable &table, const NightSummary &night);
// "22:35 to 06:30 (7 h 55 min), from lights off to lights on".
std::string AnalysedSpan(const EpochTable &table, const NightSummary &night);
// The window's ends in seconds of the trace (from epoch 1).
double WindowStartSecond(const EpochTable &table, const NightSummary &night);
double WindowEndSecond(const EpochTable &table, const NightSummary &night);

} // namespace nvnight::detail

#endif
