// The night's figures as named fields: the JSON object's tree and, flat,
// the cohort table's columns.
#include "NightColumns.h"

#include "NightDetail.h"
#include "NightOutput.h"
#include "TextCells.h"

#include <cctype>
#include <cmath>

namespace nvnight {

namespace detail {

namespace {

Field Num(const char *name, const std::optional<double> &v)
{
    Field f;
    f.kind = Field::Number;
    f.name = name;
    f.number = v;
    return f;
}

Field Count(const char *name, size_t n)
{
    return Num(name, static_cast<double>(n));
}

Field Str(const char *name, const std::string &text)
{
    Field f;
    f.kind = Field::Text;
    f.name = name;
    if (!text.empty())
        f.text = text;
    return f;
}

Field Flag(const char *name, bool v)
{
    Field f;
    f.kind = Field::Bool;
    f.name = name;
    f.flag = v;
    return f;
}

Field Obj(const char *name, std::vector<Field> children)
{
    Field f;
    f.kind = Field::Object;
    f.name = name;
    f.children = std::move(children);
    return f;
}

// A figure that needs staging: null when the night is not staged.
std::optional<double> IfStaged(const NightFigures &f, double v)
{
    return f.staged ? std::optional<double>(v) : std::nullopt;
}

std::optional<double> IfKnown(bool known, double v)
{
    return known ? std::optional<double>(v) : std::nullopt;
}

// "95": the key of the share below 95 %.
std::string CumulativeName(int threshold)
{
    return std::to_string(threshold);
}

} // namespace

std::vector<Field> NightFields(const EpochTable &table, const NightSummary &night)
{
    const NightFigures &f = night.figures;
    const SleepFigures &s = f.sleep;
    const size_t perEpoch = SecondsPerEpoch(table);
    std::vector<Field> out;
    out.push_back(Obj("window", {Str("start", WindowStartText(table, night)), Str("end", WindowEndText(table, night)),
                                 Count("startEpoch", night.WindowEpochs() > 0 ? night.firstEpoch : 0),
                                 Count("endEpoch", night.WindowEpochs() > 0 ? night.lastEpoch : 0),
                                 Str("from", night.fromLightsOff ? "lights off" : "start"),
                                 Str("to", night.toLightsOn ? "lights on" : "end")}));
    out.push_back(Flag("staged", f.staged));
    out.push_back(Num("timeInBedMinutes", static_cast<double>(night.WindowEpochs() * perEpoch) / 60.0));
    out.push_back(Num("totalSleepMinutes", IfStaged(f, s.totalSleepMinutes)));
    out.push_back(Num("sleepEfficiency", s.sleepEfficiency));
    out.push_back(Num("sleepLatencyMinutes", s.sleepLatencyMinutes));
    out.push_back(Num("remLatencyMinutes", s.remLatencyMinutes));
    out.push_back(Num("wasoMinutes", s.wasoMinutes));
    out.push_back(Obj("stageMinutes", {Num("W", IfStaged(f, s.stageMinutes[0])), Num("N1", IfStaged(f, s.stageMinutes[1])),
                                       Num("N2", IfStaged(f, s.stageMinutes[2])), Num("N3", IfStaged(f, s.stageMinutes[3])),
                                       Num("R", IfStaged(f, s.stageMinutes[4]))}));
    auto ofSleep = [&](double minutes) {
        return f.staged && s.totalSleepMinutes > 0 ? std::optional<double>(100.0 * minutes / s.totalSleepMinutes)
                                                   : std::nullopt;
    };
    out.push_back(Obj("stagePercent", {Num("N1", ofSleep(s.stageMinutes[1])), Num("N2", ofSleep(s.stageMinutes[2])),
                                       Num("N3", ofSleep(s.stageMinutes[3])), Num("R", ofSleep(s.stageMinutes[4]))}));
    out.push_back(Obj("otherStageMinutes", {Num("movement", IfStaged(f, s.stageMinutes[5])),
                                            Num("unscorable", IfStaged(f, s.stageMinutes[6])),
                                            Num("notStaged", IfStaged(f, s.stageMinutes[7]))}));
    out.push_back(Str("odiBasis", f.Basis()));
    out.push_back(Flag("hasTrace", night.hasTrace));
    out.push_back(Num("validMinutes", IfKnown(night.hasTrace, static_cast<double>(f.validSeconds) / 60.0)));
    out.push_back(Num("basisMinutes", IfKnown(night.hasTrace, static_cast<double>(f.basisSeconds) / 60.0)));
    out.push_back(Obj("invalidSeconds", {Count("noValue", f.secondStates[1]), Count("outOfRange", f.secondStates[2]),
                                         Count("belowPlausible", f.secondStates[3]), Count("step", f.secondStates[4])}));
    out.push_back(Num("meanSpO2", f.saturation.mean));
    out.push_back(Num("lowestSpO2", f.saturation.lowest));
    out.push_back(Num("t90Minutes", f.t90Minutes));
    out.push_back(Num("t90Percent", f.t90Percent));
    out.push_back(Num("t88Minutes", f.t88Minutes));
    out.push_back(Num("t80Minutes", f.t80Minutes));
    std::vector<Field> cumulative;
    for (size_t k = 0; k < kCumulativeCount; ++k) {
        const std::string name = CumulativeName(kCumulativeThresholds[k]);
        Field c = Num("", f.percentBelow[k]);
        c.name = name;
        cumulative.push_back(c);
    }
    out.push_back(Obj("percentBelow", cumulative));
    out.push_back(Count("odi3Events", f.odi3Events));
    out.push_back(Count("odi4Events", f.odi4Events));
    out.push_back(Num("odi3PerHour", f.odi3PerHour));
    out.push_back(Num("odi4PerHour", f.odi4PerHour));
    out.push_back(Num("meanEventDepth", f.meanEventDepth));
    out.push_back(Num("meanEventSeconds", f.meanEventSeconds));
    out.push_back(Num("desaturationAreaPerHour", f.desaturationAreaPerHour));
    out.push_back(Obj("meanSpO2ByStage", {Num("W", f.wake.mean), Num("NREM", f.nrem.mean), Num("REM", f.rem.mean)}));
    out.push_back(Obj("lowestSpO2ByStage", {Num("W", f.wake.lowest), Num("NREM", f.nrem.lowest), Num("REM", f.rem.lowest)}));
    out.push_back(Num("odi3Supine", f.supine.odi3PerHour));
    out.push_back(Num("odi3NonSupine", f.nonSupine.odi3PerHour));
    std::vector<Field> positions;
    static const char *const kPositionKeys[kPositionCodes] = {"none", "supine", "left", "right", "prone", "upright"};
    for (int code = 1; code <= kPositionCodes; ++code) {
        const size_t c = static_cast<size_t>(code % kPositionCodes);
        positions.push_back(Num(kPositionKeys[c], IfKnown(night.hasPosition, night.positionSeconds[c] / 60.0)));
    }
    out.push_back(Obj("positionMinutes", positions));
    out.push_back(Num("pulseMean", IfKnown(night.hasPulse, night.pulseMean)));
    out.push_back(Num("pulseLowest", IfKnown(night.hasPulse, night.pulseLowest)));
    out.push_back(Num("pulseHighest", IfKnown(night.hasPulse, night.pulseHighest)));
    out.push_back(Count("pulseOutOfRangeEpochs", night.pulseOutOfRange));
    out.push_back(Count("pulseLostEpochs", night.pulseLost));
    Field notes;
    notes.kind = Field::TextList;
    notes.name = "notes";
    notes.list = night.notes;
    out.push_back(notes);
    return out;
}

} // namespace detail

namespace {

using detail::Field;

std::string CsvValue(const Field &f)
{
    switch (f.kind) {
    case Field::Number: return f.number && std::isfinite(*f.number) ? RealText(*f.number) : std::string();
    case Field::Text: return f.text ? *f.text : std::string();
    case Field::Bool: return f.flag ? "true" : "false";
    case Field::TextList: {
        std::string joined;
        for (const std::string &line : f.list)
            joined += (joined.empty() ? "" : " | ") + line;
        return joined;
    }
    case Field::Object: break;
    }
    return std::string();
}

void Flatten(const std::vector<Field> &fields, const std::string &prefix, std::vector<FigureColumn> &out)
{
    for (const Field &f : fields) {
        std::string name = f.name;
        if (!prefix.empty() && !name.empty())
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        name = prefix + name;
        if (f.kind == Field::Object)
            Flatten(f.children, name, out);
        else
            out.push_back({name, CsvValue(f)});
    }
}

} // namespace

std::vector<FigureColumn> NightFigureColumns(const EpochTable &table, const NightSummary &night)
{
    std::vector<FigureColumn> columns;
    Flatten(detail::NightFields(table, night), "", columns);
    return columns;
}

} // namespace nvnight
