// The night's figures from an epoch table: the summary, the figure rows and
// their text.
#include "NightDetail.h"

#include "StudyTime.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace nvnight {

namespace detail {

namespace {
constexpr LONGLONG kMTimePerMinute = 60 * kMTimePerSecond;
}


std::string Format(const char *format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Text for the picture: XML's special characters escaped, control
// characters dropped and bytes that are not UTF-8 shown as "?", so that any
// file name gives a well-formed document.
std::string Xml(const std::string &text)
{
    std::string s;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = length > 0 && i + length <= text.size() && (length == 1 || c >= 0xC2) && c <= 0xF4;
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!whole) {
            s += '?';
            ++i;
            continue;
        }
        if (length > 1) {
            s.append(text, i, length);
        } else if (c == '&') {
            s += "&amp;";
        } else if (c == '<') {
            s += "&lt;";
        } else if (c == '>') {
            s += "&gt;";
        } else if (c == '"') {
            s += "&quot;";
        } else if (c >= 0x20 && c != 0x7F) {
            s += static_cast<char>(c);
        }
        i += length;
    }
    return s;
}

// "7 h 41 min" / "12 min" / "30 s": under a minute in seconds, so that a
// short span is not rounded up to a minute it never had.
std::string Duration(double seconds)
{
    if (seconds < 59.5)
        return Format("%lld s", std::llround(std::max(seconds, 0.0)));
    const long long minutes = std::llround(seconds / 60.0);
    if (minutes >= 60)
        return Format("%lld h %02lld min", minutes / 60, minutes % 60);
    return Format("%lld min", minutes);
}

// The local clock of an MTime as an MTime of the zone's wall clock.
bool LocalClock(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone, LONGLONG *pLocal)
{
    SYSTEMTIME local;
    FILETIME back;
    if (!LocalSystemTime(mtime, zone, &local) || !SystemTimeToFileTime(&local, &back))
        return false;
    *pLocal = static_cast<LONGLONG>((static_cast<ULONGLONG>(back.dwHighDateTime) << 32) | back.dwLowDateTime);
    return true;
}

std::string HourMinute(LONGLONG localMTime)
{
    const long long minuteOfDay = static_cast<long long>((localMTime / kMTimePerMinute) % (24 * 60));
    return Format("%02lld:%02lld", minuteOfDay / 60, minuteOfDay % 60);
}

// Clock text "HH:MM" at second `second` of the trace, or elapsed "h:mm".
std::string ClockAt(const EpochTable &table, double second)
{
    const double epochSeconds = table.epochSeconds > 0 ? table.epochSeconds : 1;
    LONGLONG local = 0;
    if (table.HasClock()) {
        // The epoch that holds the second; past the last, the last one's clock runs on.
        const size_t e = std::min(static_cast<size_t>(std::max(second, 0.0) / epochSeconds) + 1, table.epochStart.size());
        const double offset = second - static_cast<double>(e - 1) * epochSeconds;
        if (LocalClock(table.epochStart[e - 1] + static_cast<LONGLONG>(offset * kMTimePerSecond), table.zone, &local))
            return HourMinute(local);
    }
    const long long minutes = static_cast<long long>(second / 60.0);
    return Format("%lld:%02lld", minutes / 60, minutes % 60);
}

std::string FileName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Channels FindChannels(const EpochTable &t)
{
    Channels c;
    c.trace = t.Find("OSat", kKindPerSecond, kParamSaturation, -1);
    c.satMin = t.Find("Minimum OSat", kKindEpochValue, kParamSaturation, kCalcMinimum);
    c.satAvg = t.Find("Average OSat", kKindEpochValue, kParamSaturation, kCalcAverage);
    c.pulseMin = t.Find("Minimum Pulse Rate", kKindEpochValue, kParamPulse, kCalcMinimum);
    c.pulseMax = t.Find("Maximum Pulse Rate", kKindEpochValue, kParamPulse, kCalcMaximum);
    c.pulseAvg = t.Find("Average Pulse Rate", kKindEpochValue, kParamPulse, kCalcAverage);
    c.position = t.Find("Body Position", kKindEpochValue, kParamPosition, kCalcPosition);
    return c;
}

size_t SecondsPerEpoch(const EpochTable &t)
{
    return t.epochSeconds > 0 ? static_cast<size_t>(t.epochSeconds) : 0;
}

bool HasValue(const EpochChannel *c, size_t e)
{
    return c != nullptr && c->hasValues && !IsEpochNoValue(c->Value(e)) && std::isfinite(c->Value(e));
}

// Epochs (index: epoch number) whose saturation values are not to be trusted:
// with a per-second trace, those holding an invalid second (in the last
// epoch only before its last valid second, since the recording may end
// inside it); without one, those whose minimum is below the plausible range.
std::vector<bool> SaturationLost(const NightSummary &night, const Channels &ch, size_t perEpoch)
{
    std::vector<bool> lost(night.epochs + 1, false);
    if (night.hasTrace && perEpoch > 0) {
        const std::vector<bool> &valid = night.valid;
        size_t lastValid = 0;
        for (size_t t = 0; t < valid.size(); ++t)
            if (valid[t])
                lastValid = t;
        for (size_t t = 0; t < valid.size() && t <= lastValid; ++t)
            if (!valid[t])
                lost[t / perEpoch + 1] = true;
        return lost;
    }
    for (size_t e = 1; e <= night.epochs; ++e)
        lost[e] = HasValue(ch.satMin, e) && ch.satMin->Value(e) * 100 < night.rules.lowestPlausible;
    return lost;
}

// Epochs in which the pulse signal was lost: a minimum or average of 0 or less.
std::vector<bool> PulseLost(const Channels &ch, size_t epochs)
{
    std::vector<bool> lost(epochs + 1, false);
    for (size_t e = 1; e <= epochs; ++e)
        lost[e] = (HasValue(ch.pulseMin, e) && ch.pulseMin->Value(e) <= 0) ||
                  (HasValue(ch.pulseAvg, e) && ch.pulseAvg->Value(e) <= 0);
    return lost;
}


std::vector<FigureGroup> Figures(const EpochTable &table, const NightSummary &night)
{
    std::vector<FigureGroup> groups;
    const size_t perEpoch = SecondsPerEpoch(table);
    const double analysed = static_cast<double>((night.epochs - std::min(night.epochs, night.firstEpoch - 1)) * perEpoch);
    const OximetryFigures &o = night.oximetry;
    FigureGroup sat{"Oxygen saturation", {}};
    if (!night.hasTrace) {
        sat.rows.push_back({"Per-second trace", "none in this file"});
    } else if (!o.hasValues) {
        sat.rows.push_back({"Valid time", "none"});
    } else {
        sat.rows.push_back({"Mean SpO2", Format("%.1f %%", o.mean)});
        sat.rows.push_back({"Lowest SpO2", Format("%.1f %%", o.lowest)});
        sat.rows.push_back({"Time below 90 %", Format("%.1f min (%.1f %%)", o.minutesBelow, o.percentBelow)});
        sat.rows.push_back({"ODI 3 %", Format("%.1f /h (%zu event%s)", o.odi3, o.events3.size(),
                                               o.events3.size() == 1 ? "" : "s")});
        sat.rows.push_back({"ODI 4 %", Format("%.1f /h (%zu event%s)", o.odi4, o.events4.size(),
                                               o.events4.size() == 1 ? "" : "s")});
        sat.rows.push_back({"Valid time", Format("%s (%.1f %%)", Duration(static_cast<double>(o.validSeconds)).c_str(),
                                                  analysed > 0 ? 100.0 * static_cast<double>(o.validSeconds) / analysed : 0.0)});
    }
    groups.push_back(sat);
    if (night.hasTrace && o.hasValues) {
        static const char *const kBands[5] = {"95 % and above", "90 to 95 %", "85 to 90 %", "80 to 85 %", "Below 80 %"};
        FigureGroup bands{"Time at SpO2", {}};
        for (size_t b = 0; b < 5; ++b) {
            const double share = static_cast<double>(o.bandSeconds[b]) / static_cast<double>(o.validSeconds);
            bands.rows.push_back({kBands[b], Format("%.1f %%", 100.0 * share), share});
        }
        groups.push_back(bands);
    }
    if (night.hasPulse) {
        FigureGroup pulse{"Pulse rate", {}};
        pulse.rows.push_back({"Mean", Format("%.0f /min", night.pulseMean)});
        pulse.rows.push_back({"Range", Format("%.0f to %.0f /min", night.pulseLowest, night.pulseHighest)});
        groups.push_back(pulse);
    }
    if (night.hasPosition) {
        FigureGroup position{"Body position", {}};
        for (int code = 1; code <= kPositionCodes; ++code) {
            const int c = code % kPositionCodes; // 1..5, then 0 last
            const double s = night.positionSeconds[static_cast<size_t>(c)];
            if (c == 0 && s == 0)
                continue;
            position.rows.push_back(
                {PositionName(c), Format("%s (%.0f %%)", Duration(s).c_str(), analysed > 0 ? 100.0 * s / analysed : 0.0)});
        }
        groups.push_back(position);
    }
    return groups;
}

std::string AnalysedSpan(const EpochTable &table, const NightSummary &night)
{
    const size_t perEpoch = SecondsPerEpoch(table);
    const double from = static_cast<double>((night.firstEpoch - 1) * perEpoch);
    const double to = static_cast<double>(night.epochs * perEpoch);
    return Format("%s to %s (%s), from %s", ClockAt(table, from).c_str(), ClockAt(table, to).c_str(),
                  Duration(to - from).c_str(), night.firstEpoch > 1 ? "lights off" : "the start");
}


} // namespace detail

using namespace detail;

NightSummary SummariseNight(const EpochTable &table, const OximetryRules &rules)
{
    NightSummary night;
    night.rules = rules;
    const Channels ch = FindChannels(table);
    const size_t perEpoch = SecondsPerEpoch(table);
    night.epochs = table.Epochs();
    night.firstEpoch = table.zeroEpoch >= 0 ? static_cast<size_t>(table.zeroEpoch) + 1 : 1;
    if (night.firstEpoch > night.epochs)
        night.firstEpoch = night.epochs > 0 ? night.epochs : 1;
    if (ch.trace != nullptr && perEpoch > 0) {
        night.hasTrace = true;
        night.trace.reserve(night.epochs * perEpoch);
        for (size_t e = 1; e <= night.epochs; ++e)
            for (size_t s = 0; s < perEpoch; ++s)
                night.trace.push_back(ch.trace->Second(e, static_cast<LONG>(s)));
        night.valid = ValidSeconds(night.trace, rules);
        const size_t from = std::min(night.trace.size(), (night.firstEpoch - 1) * perEpoch);
        night.oximetry =
            ComputeOximetry(std::vector<int16_t>(night.trace.begin() + static_cast<std::ptrdiff_t>(from), night.trace.end()),
                            rules);
    }
    if (ch.position != nullptr) {
        night.hasPosition = true;
        std::vector<double> positions;
        for (size_t e = night.firstEpoch; e <= night.epochs; ++e)
            positions.push_back(HasValue(ch.position, e) ? ch.position->Value(e) : 0.0);
        night.positionSeconds = PositionSeconds(positions, static_cast<double>(perEpoch));
    }
    const std::vector<bool> pulseLost = PulseLost(ch, night.epochs);
    double sum = 0;
    size_t n = 0;
    for (size_t e = night.firstEpoch; e <= night.epochs; ++e) {
        if (pulseLost[e])
            continue;
        if (HasValue(ch.pulseAvg, e)) {
            sum += ch.pulseAvg->Value(e);
            ++n;
        }
        if (HasValue(ch.pulseMin, e) && (!night.hasPulse || ch.pulseMin->Value(e) < night.pulseLowest)) {
            night.pulseLowest = ch.pulseMin->Value(e);
            night.hasPulse = true;
        }
        if (HasValue(ch.pulseMax, e) && ch.pulseMax->Value(e) > night.pulseHighest)
            night.pulseHighest = ch.pulseMax->Value(e);
    }
    if (n > 0) {
        night.pulseMean = sum / static_cast<double>(n);
        night.hasPulse = true;
    }
    return night;
}

std::string NightFiguresText(const EpochTable &table, const NightSummary &night)
{
    std::string out = "Analysed: " + AnalysedSpan(table, night) + "\n";
    for (const FigureGroup &g : Figures(table, night)) {
        out += g.title + ":\n";
        for (const Figure &f : g.rows)
            out += Format("  %-18s %s\n", (f.label + ":").c_str(), f.value.c_str());
    }
    return out;
}

} // namespace nvnight
