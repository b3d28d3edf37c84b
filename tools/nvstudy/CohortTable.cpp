// The cohort table and the figures' window.
#include "CohortTable.h"

#include "EpochTableText.h"
#include "StudyTime.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace nvstudy {

using namespace nvnight;

namespace {

// A clock time: "HH:MM[:SS]" from the recording's start, or a full local
// time. False when the text is neither.
bool ParseClock(const std::string &text, const EpochTable &table, LONGLONG *pTime)
{
    if (ParseLocalTime(text, table.zone, pTime))
        return true;
    int h = 0, m = 0, s = 0, used = 0;
    // Each %n stores how far the scan got and isn't counted in the result, so 2 means hour and
    // minute were read. "22:30" gives used 5 and "22:30:15" gives 8, both the full length;
    // "22:30x" also stops at 5 but is 6 long, so it is refused.
    if (std::sscanf(text.c_str(), "%2d:%2d%n:%2d%n", &h, &m, &used, &s, &used) < 2 ||
        static_cast<size_t>(used) != text.size() || h > 23 || m > 59 || s > 59)
        return false;
    SYSTEMTIME day {};
    if (!LocalSystemTime(table.epochStart.front(), table.zone, &day))
        return false;
    char full[40];
    std::snprintf(full, sizeof full, "%04d-%02d-%02d %02d:%02d:%02d", day.wYear, day.wMonth, day.wDay, h, m, s);
    if (!ParseLocalTime(full, table.zone, pTime))
        return false;
    // The time was placed on the date the recording starts. For a start at 22:00, "06:30" falls
    // before it and moves to the next morning.
    if (*pTime < table.epochStart.front())
        *pTime += 24LL * 3600 * kMTimePerSecond;
    return true;
}

} // namespace

std::string CohortCsv(const std::vector<CohortRow> &rows, const std::vector<FigureColumn> &emptyColumns)
{
    const std::vector<FigureColumn> *names = &emptyColumns;
    for (const CohortRow &row : rows)
        if (!row.figures.empty()) {
            // Points into rows without copying. This row fixes the columns for the whole table: a
            // figure that only another row has is left out, and one a row lacks becomes an empty
            // cell, so each row keeps the same number of cells.
            names = &row.figures;
            break;
        }
    std::string csv = "id,study";
    for (const FigureColumn &c : *names)
        csv.append(",").append(CsvCell(c.name));
    csv += ",error\n";
    for (const CohortRow &row : rows) {
        std::map<std::string, const std::string *> values;
        // If a name occurs twice in a row, emplace keeps the first value.
        for (const FigureColumn &c : row.figures)
            values.emplace(c.name, &c.value);
        csv.append(CsvCell(row.id)).append(",").append(CsvCell(row.study));
        for (const FigureColumn &c : *names) {
            const auto it = values.find(c.name);
            csv.append(",").append(it == values.end() ? std::string() : CsvCell(*it->second));
        }
        csv.append(",").append(CsvCell(row.error)).append("\n");
    }
    return csv;
}

// All checks come before the first change to the table, so an error return leaves it as it was.
std::string ApplyLightsWindow(EpochTable &table, const std::string &lightsOff, const std::string &lightsOn)
{
    if (lightsOff.empty() && lightsOn.empty())
        return std::string();
    if (!table.HasClock() || table.epochSeconds <= 0)
        return "the study's clock is not known, so lights off and on cannot be placed";
    const LONGLONG step = static_cast<LONGLONG>(table.epochSeconds) * kMTimePerSecond;
    const LONGLONG start = table.epochStart.front(), end = table.epochStart.back() + step;
    const std::string span =
        FormatLocalTime(start, table.zone).substr(0, 19) + " to " + FormatLocalTime(end, table.zone).substr(0, 19);
    // The epoch (from 1) whose span holds t.
    auto epochAt = [&](LONGLONG t, bool endOfSpan) {
        // Gives the number of the last epoch that starts at or before t, or strictly before t when
        // t ends a span. With starts at 0, 30 and 60 seconds, t = 60 gives 3 as a beginning but 2
        // as an end, so lights on exactly at a boundary doesn't keep the epoch that begins there.
        size_t e = 0;
        for (size_t i = 0; i < table.epochStart.size(); ++i)
            if (endOfSpan ? table.epochStart[i] < t : table.epochStart[i] <= t)
                e = i + 1;
        return e;
    };
    LONGLONG off = start, on = end;
    if (!lightsOff.empty()) {
        if (!ParseClock(lightsOff, table, &off))
            return "lights off \"" + lightsOff + "\" is no time (HH:MM[:SS] or YYYY-MM-DD HH:MM[:SS])";
        // Lights off may equal the start but not the end; for lights on it is the reverse.
        if (off < start || off >= end)
            return "lights off " + lightsOff + " lies outside the recording (" + span + ")";
    }
    if (!lightsOn.empty()) {
        if (!ParseClock(lightsOn, table, &on))
            return "lights on \"" + lightsOn + "\" is no time (HH:MM[:SS] or YYYY-MM-DD HH:MM[:SS])";
        // A clock time resolves to its first occurrence after the start, which in a long recording
        // can precede lights off. From 20:00 to 23:00 the next day, with lights off 22:00, lights
        // on 21:00 moves to the second evening if that still lies within the recording.
        if (!lightsOff.empty() && on < off && on + 24LL * 3600 * kMTimePerSecond <= end)
            on += 24LL * 3600 * kMTimePerSecond;
        if (on <= start || on > end)
            return "lights on " + lightsOn + " lies outside the recording (" + span + ")";
    }
    if (on <= off)
        return "lights on " + lightsOn + " is not after lights off " + lightsOff;
    // zeroEpoch counts from 0, hence the minus 1. The epochs before lights off stay in the table;
    // only the zero point moves.
    if (!lightsOff.empty())
        table.zeroEpoch = static_cast<LONG>(epochAt(off, false)) - 1;
    if (!lightsOn.empty()) {
        const size_t last = epochAt(on, true);
        for (EpochChannel &c : table.channels) {
            // The arrays are only ever shortened: resizing a shorter one would append made-up zero
            // values.
            if (c.values.size() > last)
                c.values.resize(last);
            // seconds holds rowLength values per epoch, so 960 epochs of 30 keep 28800. A negative
            // rowLength counts as 0.
            const size_t seconds = last * static_cast<size_t>(std::max<LONG>(c.rowLength, 0));
            if (c.seconds.size() > seconds)
                c.seconds.resize(seconds);
        }
        for (std::vector<BYTE> *v : {&table.stages, &table.marks})
            if (v->size() > last)
                v->resize(last);
        table.epochStart.resize(std::min(table.epochStart.size(), last));
        // Recorded as the study's lights-on note would be, at the end of
        // the last epoch kept, so that the figures end "at lights on".
        if (table.samplesPerEpoch > 0) {
            table.hasLightsOn = true;
            // Widened before multiplying, so the sample count of a long recording is computed in
            // 64 bits.
            table.lightsOnStamp = static_cast<LONGLONG>(table.startStamp) +
                                  static_cast<LONGLONG>(last) * table.samplesPerEpoch;
        }
    }
    return std::string();
}

} // namespace nvstudy
