// The night's figures from an epoch table: the summary, the figure rows and
// their text.
#include "NightDetail.h"

#include "StudyTime.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace nvnight {

namespace detail {

namespace {
// Both this constant and the values divided by it are in MTime units, so HourMinute gets whole
// minutes.
constexpr LONGLONG kMTimePerMinute = 60 * kMTimePerSecond;
}


// Formats printf-style into a string of whatever length the text needs. The arguments pass through
// C varargs, so they must match the format exactly: strings as c_str(), size_t as %zu.
std::string Format(const char *format, ...)
{
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    // vsnprintf returns the length the whole text needs, without the terminator. A result equal to
    // the buffer size has therefore already been cut and takes the longer way below.
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    // One byte more than the text, because vsnprintf also writes a terminating null; the resize at
    // the end takes it off again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it has to be started again before the arguments
    // are read a second time.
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
        // The lead byte gives the length of the sequence. Length 0 marks a byte that cannot start
        // one, such as a stray continuation byte (0x80 to 0xBF).
        const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // 0xC0 and 0xC1 could only start overlong forms, and above 0xF4 lies nothing in Unicode.
        // The length test comes before the loop so that it does not read past the end of the text.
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
        // Also reached for a control character, which matched no branch above and so leaves
        // nothing in the output.
        i += length;
    }
    return s;
}

// "7 h 41 min" / "12 min" / "30 s": under a minute in seconds, so that a
// short span is not rounded up to a minute it never had.
std::string Duration(double seconds)
{
    // The limit is 59.5 because anything from there on would round to "60 s"; 59.4 gives "59 s"
    // and 59.5 gives "1 min". Negative spans show as "0 s".
    if (seconds < 59.5)
        return Format("%lld s", std::llround(std::max(seconds, 0.0)));
    // Rounded to whole minutes before the split into hours, so the minutes part never reads 60:
    // 27660 s is 461 min, shown as "7 h 41 min".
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

// Expects a wall-clock time, as LocalClock returns it, not a plain MTime. FILETIME counts from a
// midnight, so the remainder by 1440 minutes is the minute of the day. Seconds are cut off, not
// rounded: 23:59:59 shows "23:59".
std::string HourMinute(LONGLONG localMTime)
{
    const long long minuteOfDay = static_cast<long long>((localMTime / kMTimePerMinute) % (24 * 60));
    return Format("%02lld:%02lld", minuteOfDay / 60, minuteOfDay % 60);
}

// The clock time at a second counted from the start of epoch 1. It starts from the stamp of the
// epoch that holds the second, so uneven stamps between epochs are followed. False without a clock
// or for a second that is not finite; *pMTime is then untouched.
bool MTimeAt(const EpochTable &table, double second, LONGLONG *pMTime)
{
    if (!table.HasClock() || !std::isfinite(second))
        return false;
    // Keeps the division below from dividing by zero when the table has no epoch length.
    const double epochSeconds = table.epochSeconds > 0 ? table.epochSeconds : 1;
    // The epoch that holds the second; past the last, the last one's clock runs on.
    const double index = std::max(second, 0.0) / epochSeconds;
    // e is an epoch number counted from 1. With 30 s epochs, second 75 has index 2.5 and so e = 3.
    // In a table of three epochs, second 100 has index 3.33 and stays at e = 3.
    const size_t e = index >= static_cast<double>(table.epochStart.size()) ? table.epochStart.size()
                                                                            : static_cast<size_t>(index) + 1;
    // Seconds into epoch e: 75 - 60 = 15 in the first example above, and 100 - 60 = 40 in the
    // second, which runs past the end of the last epoch.
    const double offset = second - static_cast<double>(e - 1) * epochSeconds;
    *pMTime = table.epochStart[e - 1] + static_cast<LONGLONG>(offset * kMTimePerSecond);
    return true;
}

// Clock text "HH:MM" at second `second` of the trace, or elapsed "h:mm".
std::string ClockAt(const EpochTable &table, double second)
{
    LONGLONG mtime = 0, local = 0;
    if (MTimeAt(table, second, &mtime) && LocalClock(mtime, table.zone, &local))
        return HourMinute(local);
    // Reached when the table has no clock or the conversion to local time fails. The hours are not
    // padded, so second 4500 shows as "1:15".
    const long long minutes = static_cast<long long>(second / 60.0);
    return Format("%lld:%02lld", minutes / 60, minutes % 60);
}

// The part after the last slash: the whole path when it has none, and empty when it ends in one.
std::string FileName(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks up once the channels that the figures need. A channel may be null, so readers test the
// pointer first, as HasValue and PulseOf do.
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

// Zero means that the epoch length is unknown, and callers must test for it before dividing by it.
// The upper limit on the length is not applied here but in SummariseNight.
size_t SecondsPerEpoch(const EpochTable &t)
{
    return t.epochSeconds > 0 ? static_cast<size_t>(t.epochSeconds) : 0;
}

// True when epoch e (counted from 1) has a finite number in the channel. A null channel counts as
// having no value, so callers can pass an entry of Channels as it is.
bool HasValue(const EpochChannel *c, size_t e)
{
    return c != nullptr && c->hasValues && !IsEpochNoValue(c->Value(e)) && std::isfinite(c->Value(e));
}

// Epochs (index: epoch number) whose saturation values are not to be trusted:
// with a per-second trace, those holding an invalid second (in the last
// epoch only before its last valid second, since the recording may end
// inside it); without one, those whose minimum is outside the plausible range.
std::vector<bool> SaturationLost(const NightSummary &night, const Channels &ch, size_t perEpoch)
{
    // One entry more than there are epochs, so that the epoch number is the index; entry 0 stays
    // false.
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
    // Without a trace the epoch minimum decides. Channel values are in percent and lowestPlausible
    // in hundredths, hence the factor 100. An epoch with no minimum is not marked as lost.
    for (size_t e = 1; e <= night.epochs; ++e) {
        const double v = ch.satMin != nullptr && ch.satMin->hasValues ? ch.satMin->Value(e) : kEpochNoValue;
        lost[e] = !IsEpochNoValue(v) && (!std::isfinite(v) || v * 100 < night.rules.lowestPlausible || v > 100);
    }
    return lost;
}

// Judges the pulse values of one epoch together. Absent values are passed over, so an epoch with
// no pulse value at all is Good, and callers must still ask HasValue before reading one.
PulseState PulseOf(const Channels &ch, size_t e)
{
    bool lost = false;
    for (const EpochChannel *c : {ch.pulseMin, ch.pulseMax, ch.pulseAvg}) {
        if (c == nullptr || !c->hasValues || IsEpochNoValue(c->Value(e)))
            continue;
        const double v = c->Value(e);
        // Returns at once, so out of range outranks lost: minimum 0 with maximum 350 is
        // OutOfRange, while minimum 0 with maximum 80 is Lost.
        if (!std::isfinite(v) || v < 0 || v > kPulseHighest)
            return PulseState::OutOfRange;
        // A zero minimum or average marks the signal as lost; a zero maximum alone does not. The
        // loop goes on, since a later channel may still be out of range.
        if (c != ch.pulseMax && v <= 0)
            lost = true;
    }
    return lost ? PulseState::Lost : PulseState::Good;
}

// Epochs whose pulse values are left out: lost or out of range.
std::vector<bool> PulseLost(const Channels &ch, size_t epochs)
{
    std::vector<bool> lost(epochs + 1, false);
    for (size_t e = 1; e <= epochs; ++e)
        lost[e] = PulseOf(ch, e) != PulseState::Good;
    return lost;
}

namespace {

std::string Percent(const std::optional<double> &v)
{
    return v ? Format("%.1f %%", *v) : std::string("none");
}

// Takes minutes and passes seconds on to Duration, so half a minute reads "30 s". The caller's
// text for a missing value says why there is none.
std::string Minutes(const std::optional<double> &v, const char *none)
{
    return v ? Duration(*v * 60.0) : std::string(none);
}

// A missing rate means that there was no valid time to divide by, which is not the same as a rate
// of 0. basis names that time for the reader.
std::string PerHourText(const std::optional<double> &rate, size_t events, const char *basis)
{
    if (!rate)
        return Format("none (no valid %s)", basis);
    return Format("%.1f /h (%zu event%s)", *rate, events, events == 1 ? "" : "s");
}

// Only the mean is tested, so whoever fills SaturationFigures must set the lowest value whenever
// the mean is set.
std::string MeanLowest(const SaturationFigures &s)
{
    if (!s.mean)
        return "no valid time";
    return Format("mean %.1f %%, lowest %.1f %%", *s.mean, *s.lowest);
}

} // namespace

// Turns the summary into titled groups of label and value, in the order they are shown. It only
// formats and takes shares; the measuring was done in SummariseNight. A group whose data is absent
// is left out, except oxygen saturation, which then says so.
std::vector<FigureGroup> Figures(const EpochTable &table, const NightSummary &night)
{
    std::vector<FigureGroup> groups;
    const size_t perEpoch = SecondsPerEpoch(table);
    // Length of the window in seconds, the whole for the shares of valid time and body position.
    // It is 0 for an empty window, so each division by it is guarded.
    const double analysed = static_cast<double>(night.WindowEpochs() * perEpoch);
    const NightFigures &f = night.figures;
    const SleepFigures &sl = f.sleep;
    if (f.staged) {
        FigureGroup sleep{"Sleep", {}};
        sleep.rows.push_back({"Time in bed", Duration(sl.timeInBedMinutes * 60)});
        sleep.rows.push_back({"Total sleep time", Duration(sl.totalSleepMinutes * 60)});
        sleep.rows.push_back({"Sleep efficiency", Percent(sl.sleepEfficiency)});
        sleep.rows.push_back({"Sleep latency", Minutes(sl.sleepLatencyMinutes, "no sleep")});
        sleep.rows.push_back({"REM latency", Minutes(sl.remLatencyMinutes, "no REM sleep")});
        sleep.rows.push_back({"WASO", Minutes(sl.wasoMinutes, "no sleep")});
        static const char *const kStages[8] = {"W", "N1", "N2", "N3", "REM", "Movement", "Unscorable", "Not staged"};
        for (size_t k = 0; k < 8; ++k) {
            const double minutes = sl.stageMinutes[k];
            // W, N1, N2, N3 and REM are listed even at zero minutes; the last three rows appear
            // only when they hold time.
            if (k >= 5 && minutes == 0)
                continue;
            const bool ofSleep = k >= 1 && k <= 4;
            // Sleep stages are shares of the total sleep time, all other rows of the time in bed.
            // 200 min of N2 in 400 min of sleep gives "3 h 20 min (50.0 % of sleep)".
            const double whole = ofSleep ? sl.totalSleepMinutes : sl.timeInBedMinutes;
            sleep.rows.push_back({kStages[k], Format("%s (%.1f %% of %s)", Duration(minutes * 60).c_str(),
                                                     whole > 0 ? 100.0 * minutes / whole : 0.0,
                                                     ofSleep ? "sleep" : "time in bed")});
        }
        groups.push_back(sleep);
    }
    FigureGroup sat{"Oxygen saturation", {}};
    if (!night.hasTrace) {
        sat.rows.push_back({"Per-second trace", "none in this file"});
    } else if (f.validSeconds == 0) {
        sat.rows.push_back({"Valid time", "none"});
    } else {
        const char *basis = f.staged ? "sleep" : "recording time";
        sat.rows.push_back({"Counted over", f.staged ? Format("sleep, %s valid", Duration(static_cast<double>(f.basisSeconds)).c_str())
                                                    : std::string("valid recording time")});
        // The mean stands for the whole block: the lowest value and the times below each limit are
        // read without a test of their own, so they must be set along with it.
        if (f.saturation.mean) {
            sat.rows.push_back({"Mean SpO2", Format("%.1f %%", *f.saturation.mean)});
            sat.rows.push_back({"Lowest SpO2", Format("%.1f %%", *f.saturation.lowest)});
            sat.rows.push_back({"Time below 90 %", Format("%.1f min (%.1f %%)", *f.t90Minutes, *f.t90Percent)});
            sat.rows.push_back({"Below 88 / 80 %", Format("%.1f / %.1f min", *f.t88Minutes, *f.t80Minutes)});
        }
        sat.rows.push_back({"ODI 3 %", PerHourText(f.odi3PerHour, f.odi3Events, basis)});
        sat.rows.push_back({"ODI 4 %", PerHourText(f.odi4PerHour, f.odi4Events, basis)});
        if (f.meanEventDepth)
            sat.rows.push_back({"Mean event", Format("%.1f %% deep, %.0f s", *f.meanEventDepth, *f.meanEventSeconds)});
        if (f.desaturationAreaPerHour)
            sat.rows.push_back({"Desaturation area", Format("%.1f %%·min/h", *f.desaturationAreaPerHour)});
        // Valid time is measured against the whole window, even when the figures count sleep only:
        // 25920 s of 28800 s gives "7 h 12 min (90.0 %)".
        sat.rows.push_back({"Valid time", Format("%s (%.1f %%)", Duration(static_cast<double>(f.validSeconds)).c_str(),
                                                  analysed > 0 ? 100.0 * static_cast<double>(f.validSeconds) / analysed : 0.0)});
    }
    if (night.hasTrace && f.validSeconds < f.windowSeconds) {
        // Indexed by SecondState, so the texts must keep the order of that enumeration. Entry 0 is
        // the valid state and is skipped. The row then reads, for example, "no value 120 s, step 4
        // s".
        static const char *const kWhy[kSecondStates] = {"", "no value", "out of range", "below 50 %", "step"};
        std::string why;
        for (int k = 1; k < kSecondStates; ++k)
            if (f.secondStates[static_cast<size_t>(k)] > 0)
                why += Format("%s%s %zu s", why.empty() ? "" : ", ", kWhy[k], f.secondStates[static_cast<size_t>(k)]);
        sat.rows.push_back({"Invalid time", why});
    }
    groups.push_back(sat);
    if (night.hasTrace && f.basisSeconds > 0) {
        static const char *const kBands[5] = {"95 % and above", "90 to 95 %", "85 to 90 %", "80 to 85 %", "Below 80 %"};
        FigureGroup bands{f.staged ? "Time at SpO2 in sleep" : "Time at SpO2", {}};
        for (size_t b = 0; b < 5; ++b) {
            const double share = static_cast<double>(f.bandSeconds[b]) / static_cast<double>(f.basisSeconds);
            // The share goes into the row a second time as a plain fraction, so that a reader of
            // the row need not parse the text.
            bands.rows.push_back({kBands[b], Format("%.1f %%", 100.0 * share), share});
        }
        groups.push_back(bands);
    }
    if (night.hasTrace && f.staged && f.validSeconds > 0) {
        FigureGroup byStage{"SpO2 by stage", {}};
        byStage.rows.push_back({"Wake", MeanLowest(f.wake)});
        byStage.rows.push_back({"NREM", MeanLowest(f.nrem)});
        byStage.rows.push_back({"REM", MeanLowest(f.rem)});
        groups.push_back(byStage);
    }
    if (night.hasTrace && f.hasPositions && f.basisSeconds > 0) {
        FigureGroup byPosition{"ODI 3 % by position", {}};
        byPosition.rows.push_back({"Supine", PerHourText(f.supine.odi3PerHour, f.supine.events3, "supine time")});
        byPosition.rows.push_back({"Non-supine", PerHourText(f.nonSupine.odi3PerHour, f.nonSupine.events3, "lateral or prone time")});
        groups.push_back(byPosition);
    }
    // Out-of-range epochs alone are enough for this group, so that the reader sees why there is no
    // mean or range. Epochs with a lost signal alone do not bring it up.
    if (night.hasPulse || night.pulseOutOfRange > 0) {
        FigureGroup pulse{"Pulse rate", {}};
        if (night.hasPulse) {
            pulse.rows.push_back({"Mean", Format("%.0f /min", night.pulseMean)});
            pulse.rows.push_back({"Range", Format("%.0f to %.0f /min", night.pulseLowest, night.pulseHighest)});
        }
        if (night.pulseOutOfRange > 0)
            pulse.rows.push_back({"Left out", Format("%zu epoch%s out of range (0 to 300 /min)", night.pulseOutOfRange,
                                                     night.pulseOutOfRange == 1 ? "" : "s")});
        groups.push_back(pulse);
    }
    if (night.hasPosition) {
        FigureGroup position{"Body position", {}};
        for (int code = 1; code <= kPositionCodes; ++code) {
            const int c = code % kPositionCodes; // 1..5, then 0 last
            const double s = night.positionSeconds[static_cast<size_t>(c)];
            // Code 0 is listed only when it holds time; the other positions appear even at 0 s.
            if (c == 0 && s == 0)
                continue;
            position.rows.push_back(
                {PositionName(c), Format("%s (%.0f %%)", Duration(s).c_str(), analysed > 0 ? 100.0 * s / analysed : 0.0)});
        }
        groups.push_back(position);
    }
    return groups;
}

// On the time axis of the trace, where 0 is the start of epoch 1: with 30 s epochs, a window from
// epoch 21 starts at second 600.
double WindowStartSecond(const EpochTable &table, const NightSummary &night)
{
    return static_cast<double>((night.firstEpoch - 1) * SecondsPerEpoch(table));
}

// The first second after the window. It is built on WindowEpochs, so an empty window ends where it
// starts: epochs 21 to 900 of 30 s end at second 27000.
double WindowEndSecond(const EpochTable &table, const NightSummary &night)
{
    return static_cast<double>((night.firstEpoch - 1 + night.WindowEpochs()) * SecondsPerEpoch(table));
}

// Reads, for example, "22:41 to 06:22 (7 h 41 min), from lights off to lights on"; without a
// clock, ClockAt gives elapsed times instead.
std::string AnalysedSpan(const EpochTable &table, const NightSummary &night)
{
    const double from = WindowStartSecond(table, night);
    const double to = WindowEndSecond(table, night);
    return Format("%s to %s (%s), from %s to %s", ClockAt(table, from).c_str(), ClockAt(table, to).c_str(),
                  Duration(to - from).c_str(), night.fromLightsOff ? "lights off" : "the start",
                  night.toLightsOn ? "lights on" : "the end");
}

} // namespace detail

using namespace detail;

// Compares letters and digits only, in lower case, so spaces and underscores do not matter. The
// whole text must match: "Lights on 06:10" becomes "lightson0610" and is refused.
bool IsLightsOnText(const std::string &text)
{
    std::string key;
    // unsigned char because isalnum and tolower are undefined for negative values, which bytes
    // above 0x7F can be as plain char.
    for (unsigned char c : text)
        if (std::isalnum(c))
            key += static_cast<char>(std::tolower(c));
    return key == "lightson" || key == "lighton";
}

// Fixes the window first, since all later steps count over it. The trace and its validity are then
// built for the whole file, the window's part goes to ComputeNightFigures, and the pulse is
// averaged here. Whatever had to be ignored is told in notes.
NightSummary SummariseNight(const EpochTable &table, const OximetryRules &rules)
{
    NightSummary night;
    night.rules = rules;
    const Channels ch = FindChannels(table);
    size_t perEpoch = SecondsPerEpoch(table);
    if (perEpoch > static_cast<size_t>(kMaxEpochSeconds)) {
        night.notes.push_back(Format("The epoch length of %zu s is outside 1 to %d s; no figure is computed from it.",
                                     perEpoch, kMaxEpochSeconds));
        // From here on a length of 0 means no per-second work: no trace is built, and the
        // positions get no time.
        perEpoch = 0;
    }
    night.epochs = table.Epochs();
    // zeroEpoch counts from 0 and is negative when there is no lights-off epoch; 20 gives epoch
    // 21.
    night.firstEpoch = table.zeroEpoch >= 0 ? static_cast<size_t>(table.zeroEpoch) + 1 : 1;
    // Lights off past the end falls back to the last epoch. An empty table gets first epoch 1 and
    // last epoch 0, which WindowEpochs counts as none.
    if (night.firstEpoch > night.epochs)
        night.firstEpoch = night.epochs > 0 ? night.epochs : 1;
    night.fromLightsOff = night.firstEpoch > 1;
    night.lastEpoch = night.epochs;
    if (table.hasLightsOn && table.samplesPerEpoch > 0) {
        // The epochs that begin before lights on.
        // Kept within the grid first, so that no stamp overflows the sums.
        const LONGLONG span = static_cast<LONGLONG>(night.epochs + 1) * table.samplesPerEpoch;
        const LONGLONG start = table.startStamp;
        // Lights on in samples from the start. A stamp far past the end is cut to epochs + 1
        // epochs, still one more than the recording has, so it is recognised as too late below.
        const LONGLONG offset = std::clamp<LONGLONG>(table.lightsOnStamp, start - span, start + span) - start;
        // Division rounded up, because an epoch that starts exactly at lights on does not count.
        // With 6000 samples per epoch, offset 12000 gives 2 epochs and 12001 gives 3.
        const LONGLONG before = offset <= 0 ? 0 : (offset + table.samplesPerEpoch - 1) / table.samplesPerEpoch;
        // Not even the first epoch of the window begins before lights on, so using the note would
        // leave nothing to analyse.
        if (before < static_cast<LONGLONG>(night.firstEpoch)) {
            night.notes.push_back("The lights-on note lies before lights off; the night is analysed to its end.");
        } else if (before <= static_cast<LONGLONG>(night.epochs)) {
            night.lastEpoch = static_cast<size_t>(before);
            night.toLightsOn = true;
        } else {
            night.notes.push_back("The lights-on note lies after the recording; the night is analysed to its end.");
        }
    }
    const size_t first = night.firstEpoch, last = night.lastEpoch;

    NightInput input;
    input.rules = rules;
    input.epochs = night.WindowEpochs();
    input.epochSeconds = perEpoch;
    if (ch.trace != nullptr && perEpoch > 0) {
        night.hasTrace = true;
        // The trace starts at epoch 1, not at the window, so second t belongs to epoch t /
        // perEpoch + 1, which SaturationLost relies on.
        night.trace.reserve(night.epochs * perEpoch);
        for (size_t e = 1; e <= night.epochs; ++e)
            for (size_t s = 0; s < perEpoch; ++s)
                night.trace.push_back(ch.trace->Second(e, static_cast<LONG>(s)));
        night.valid = ValidSeconds(night.trace, rules);
        // Epochs counted from 1 become a half-open range of seconds: epochs 21 to 900 of 30 s give
        // 600 up to 27000. The limits keep the iterators inside the trace.
        const size_t from = std::min(night.trace.size(), (first - 1) * perEpoch);
        const size_t to = std::min(night.trace.size(), last * perEpoch);
        input.trace.assign(night.trace.begin() + static_cast<std::ptrdiff_t>(from),
                           night.trace.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)));
    }
    // The staging may be shorter than the recording; input.stages then ends early too.
    for (size_t e = first; e <= last && e <= table.stages.size(); ++e)
        input.stages.push_back(table.stages[e - 1]);
    if (ch.position != nullptr) {
        night.hasPosition = true;
        std::vector<double> positions;
        for (size_t e = first; e <= last; ++e) {
            positions.push_back(HasValue(ch.position, e) ? ch.position->Value(e) : 0.0);
            const double p = positions.back();
            // Only the whole codes 1 to 5 pass: 2.0 gives 2, while 2.5 and 7 give 0. The range is
            // tested before the casts, since converting a double that does not fit an int is
            // undefined.
            input.positions.push_back(p >= 1 && p <= 5 && p == static_cast<int>(p) ? static_cast<int>(p) : 0);
        }
        night.positionSeconds = PositionSeconds(positions, static_cast<double>(perEpoch));
    }
    // Needs the input complete, so it comes after the trace, the stages and the positions; the
    // notes below read its counts.
    night.figures = ComputeNightFigures(input);
    night.oximetry = night.figures.recording;
    if (night.figures.sleep.otherCodes > 0)
        night.notes.push_back(Format("%zu epoch%s of the staging set %s a code above 8; counted as not staged.",
                                     night.figures.sleep.otherCodes, night.figures.sleep.otherCodes == 1 ? "" : "s",
                                     night.figures.sleep.otherCodes == 1 ? "holds" : "hold"));
    if (night.hasTrace && night.figures.secondStates[static_cast<size_t>(SecondState::OutOfRange)] > 0)
        night.notes.push_back(Format("%zu s of saturation outside 0 to 100 %% are counted as invalid.",
                                     night.figures.secondStates[static_cast<size_t>(SecondState::OutOfRange)]));

    double sum = 0;
    size_t n = 0;
    for (size_t e = first; e <= last; ++e) {
        const PulseState state = PulseOf(ch, e);
        if (state == PulseState::OutOfRange)
            ++night.pulseOutOfRange;
        if (state == PulseState::Lost)
            ++night.pulseLost;
        if (state != PulseState::Good)
            continue;
        // Each good epoch adds its average once, so the mean weighs all such epochs alike.
        if (HasValue(ch.pulseAvg, e)) {
            sum += ch.pulseAvg->Value(e);
            ++n;
        }
        // hasPulse tells whether a minimum has been taken yet. Without it the initial 0 would stay
        // the lowest, since no good minimum lies below it.
        if (HasValue(ch.pulseMin, e) && (!night.hasPulse || ch.pulseMin->Value(e) < night.pulseLowest)) {
            night.pulseLowest = ch.pulseMin->Value(e);
            night.hasPulse = true;
        }
        if (HasValue(ch.pulseMax, e) && ch.pulseMax->Value(e) > night.pulseHighest)
            night.pulseHighest = ch.pulseMax->Value(e);
    }
    // hasPulse is set for the averages only after the loop. Set inside, it would make the first
    // minimum compare against the initial 0 and be turned down.
    if (n > 0) {
        night.pulseMean = sum / static_cast<double>(n);
        night.hasPulse = true;
    }
    if (night.pulseOutOfRange > 0)
        night.notes.push_back(Format("%zu epoch%s with a pulse rate outside 0 to 300 /min %s left out of the pulse figures.",
                                     night.pulseOutOfRange, night.pulseOutOfRange == 1 ? "" : "s",
                                     night.pulseOutOfRange == 1 ? "is" : "are"));
    return night;
}

// The span comes first, then the groups of Figures and last the notes. Labels are padded to 18
// characters, colon included, so that the values line up.
std::string NightFiguresText(const EpochTable &table, const NightSummary &night)
{
    std::string out = "Analysed: " + AnalysedSpan(table, night) + "\n";
    for (const FigureGroup &g : Figures(table, night)) {
        out += g.title + ":\n";
        for (const Figure &f : g.rows)
            out += Format("  %-18s %s\n", (f.label + ":").c_str(), f.value.c_str());
    }
    for (const std::string &note : night.notes)
        out += "Note: " + note + "\n";
    return out;
}

} // namespace nvnight
