// The night's figures and events as JSON and CSV.
#include "NightOutput.h"

#include "NightDetail.h"
#include "StudyTime.h"
#include "TextCells.h"

#include <cmath>

namespace nvnight {

using namespace detail;

namespace {

// Writes one night's figures and events as JSON and CSV text. The figures' JSON comes from the
// Field tree of NightFields, which this function walks recursively, while the cohort table's
// header and row both come from NightFigureColumns and so keep the same column order. The event
// list goes through EventCells for both formats: CSV writes the cells as they are, and JSON turns
// the same cells back into numbers, strings, booleans and null by their column index. An unknown
// value is null in JSON and an empty cell in CSV.
std::string Json(const Field &f)
{
    switch (f.kind) {
    case Field::Number: return JsonNumber(f.number);
    case Field::Text: return f.text ? JsonString(*f.text) : std::string("null");
    case Field::Bool: return f.flag ? "true" : "false";
    case Field::TextList: {
        std::string out = "[";
        for (size_t i = 0; i < f.list.size(); ++i)
            out += (i == 0 ? "" : ", ") + JsonString(f.list[i]);
        return out + "]";
    }
    case Field::Object: {
        std::string out = "{";
        for (size_t i = 0; i < f.children.size(); ++i)
            out += (i == 0 ? "" : ", ") + JsonString(f.children[i].name) + ": " + Json(f.children[i]);
        return out + "}";
    }
    }
    return "null";
}

// Without the study's clock the text is empty, which becomes an empty CSV cell and null in an
// event's JSON.
std::string Clock(const EpochTable &table, double second)
{
    LONGLONG mtime = 0;
    return MTimeAt(table, second, &mtime) ? IsoLocalTime(mtime, table.zone) : std::string();
}

std::string Number(double v, const char *format = "%.2f")
{
    // printf would write "nan" or "inf", which JSON does not allow as a number; the empty text
    // ends up as null there.
    return std::isfinite(v) ? Format(format, v) : std::string();
}

} // namespace

std::string NightStudyName(const EpochTable &table)
{
    if (!table.study.empty())
        return FileName(table.study);
    std::string name = FileName(table.path);
    const std::string ext = ".epo";
    // The name must be longer than the ending, so "night1.epo" becomes "night1" but a file called
    // just ".epo" keeps its name. The comparison is case-sensitive.
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        name.resize(name.size() - ext.size());
    return name;
}

std::string WindowStartText(const EpochTable &table, const NightSummary &night)
{
    return Clock(table, WindowStartSecond(table, night));
}

std::string WindowEndText(const EpochTable &table, const NightSummary &night)
{
    return Clock(table, WindowEndSecond(table, night));
}

std::string NightFiguresJson(const EpochTable &table, const NightSummary &night, int indent)
{
    const std::string pad(static_cast<size_t>(indent) + 2, ' ');
    std::string out = "{\n" + pad + "\"file\": " + JsonString(table.path) + ",\n" + pad +
                      "\"study\": " + JsonString(NightStudyName(table));
    // Each field brings its own leading comma, which works because "file" and "study" are already
    // written.
    for (const Field &f : NightFields(table, night))
        out += ",\n" + pad + JsonString(f.name) + ": " + Json(f);
    return out + "\n" + std::string(static_cast<size_t>(indent), ' ') + "}";
}

std::string NightCsvHeader(const EpochTable &table, const NightSummary &night)
{
    std::string out = "study,file";
    for (const FigureColumn &c : NightFigureColumns(table, night))
        out += ',' + CsvCell(c.name);
    return out + '\n';
}

std::string NightCsvRow(const EpochTable &table, const NightSummary &night)
{
    std::string out = CsvCell(NightStudyName(table)) + ',' + CsvCell(table.path);
    for (const FigureColumn &c : NightFigureColumns(table, night))
        out += ',' + CsvCell(c.value);
    return out + '\n';
}

namespace {

// One event's cells, in the order of kEventColumns.
constexpr const char *kEventColumns[] = {"event", "start", "startSecond", "epoch", "durationSeconds", "baseline",
                                         "nadir", "depth", "area", "drop3", "drop4", "stage", "position", "counted"};

std::vector<std::string> EventCells(const EpochTable &table, const NightSummary &night, size_t index, const NightEvent &e)
{
    const size_t perEpoch = SecondsPerEpoch(table);
    const double from = WindowStartSecond(table, night);
    // On an unstaged night the cell is empty, not the "not staged" that StageName would give for
    // each event.
    const std::string stage = night.figures.staged ? StageName(e.stage) : std::string();
    // The cells must stay in the order of kEventColumns. Event numbers start at 1, startSecond
    // counts from the window's start and the epoch is numbered as in the file: with firstEpoch 41
    // and 30-second epochs, an event at second 95 lies in epoch 41 + 3 = 44.
    return {std::to_string(index + 1),
            Clock(table, from + static_cast<double>(e.start)),
            std::to_string(e.start),
            std::to_string(night.firstEpoch + (perEpoch > 0 ? e.start / perEpoch : 0)),
            std::to_string(e.seconds),
            Number(e.baseline),
            Number(e.nadir),
            Number(e.Depth()),
            Number(e.area / 60.0, "%.3f"),
            e.drop3 ? "1" : "0",
            e.drop4 ? "1" : "0",
            stage,
            e.position >= 0 ? PositionName(e.position) : std::string(),
            e.counted ? "1" : "0"};
}

} // namespace

std::string NightEventsCsv(const EpochTable &table, const NightSummary &night)
{
    std::string out;
    // out is empty only before the first name, so the comma goes between names and not in front of
    // them.
    for (const char *name : kEventColumns)
        out += std::string(out.empty() ? "" : ",") + name;
    out += '\n';
    const std::vector<NightEvent> &events = night.figures.events;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::vector<std::string> cells = EventCells(table, night, i, events[i]);
        for (size_t k = 0; k < cells.size(); ++k)
            out.append(k == 0 ? "" : ",").append(CsvCell(cells[k]));
        out += '\n';
    }
    return out;
}

std::string NightEventsJson(const EpochTable &table, const NightSummary &night)
{
    const NightFigures &f = night.figures;
    std::string out = "{\n  \"file\": " + JsonString(table.path) + ",\n  \"study\": " + JsonString(NightStudyName(table)) +
                      ",\n  \"window\": {\"start\": " + JsonString(WindowStartText(table, night)) +
                      ", \"end\": " + JsonString(WindowEndText(table, night)) + "},\n  \"staged\": " +
                      (f.staged ? "true" : "false") + ",\n  \"odiBasis\": " + JsonString(f.Basis()) +
                      ",\n  \"odi3Events\": " + std::to_string(f.odi3Events) +
                      ",\n  \"odi4Events\": " + std::to_string(f.odi4Events) + ",\n  \"events\": [";
    // Numbers stay numbers, the texts strings, what is not known null.
    static const bool kText[] = {false, true, false, false, false, false, false, false, false, false, false, true, true, false};
    for (size_t i = 0; i < f.events.size(); ++i) {
        const std::vector<std::string> cells = EventCells(table, night, i, f.events[i]);
        out += i == 0 ? "\n    {" : ",\n    {";
        for (size_t k = 0; k < cells.size(); ++k) {
            // The empty test comes before kText, so that an unknown start, stage or position is
            // null and not an empty string.
            std::string value = cells[k].empty() ? std::string("null") : kText[k] ? JsonString(cells[k]) : cells[k];
            // Columns 9, 10 and 13 are drop3, drop4 and counted, whose "1" and "0" become
            // booleans. These indexes, kText and kEventColumns must change together when a column
            // is added or moved.
            if (k == 9 || k == 10 || k == 13)
                value = cells[k] == "1" ? "true" : "false";
            out += (k == 0 ? "\"" : ", \"") + std::string(kEventColumns[k]) + "\": " + value;
        }
        out += "}";
    }
    // With no events the bracket closes on the line that opened it, giving "[]".
    out += f.events.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

} // namespace nvnight
