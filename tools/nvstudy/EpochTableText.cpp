// The epoch table as CSV and JSON.
#include "EpochTableText.h"

#include "NightFigures.h"
#include "StudyTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nvstudy {

using namespace nvnight;

namespace {

std::string Integer(LONGLONG v)
{
    return std::to_string(v);
}

// The epoch's clock time, or empty when the study's clock is unknown.
std::string ClockText(const EpochTable &table, size_t e)
{
    if (e < 1 || e > table.epochStart.size())
        return std::string();
    return FormatLocalTime(table.epochStart[e - 1], table.zone);
}

std::string StampText(const EpochTable &table, size_t e)
{
    LONGLONG stamp = 0;
    return table.EpochStamp(e, &stamp) ? Integer(stamp) : std::string();
}

std::string ByteText(const std::vector<BYTE> &bytes, size_t e)
{
    return e >= 1 && e <= bytes.size() ? Integer(bytes[e - 1]) : std::string();
}

// The staging set's stage name of epoch e, "" when the set has none.
std::string StageNameText(const EpochTable &table, size_t e)
{
    return e >= 1 && e <= table.stages.size() ? StageName(table.stages[e - 1]) : std::string();
}

// The local time of the grid's zero stamp, "" without the study's clock.
std::string ZeroTimeText(const EpochTable &table)
{
    if (!table.HasClock() || !(table.samplingRate > 0) || table.samplesPerEpoch <= 0)
        return std::string();
    const size_t k = table.zeroEpoch > 0 ? static_cast<size_t>(table.zeroEpoch) : 0;
    if (k >= table.epochStart.size())
        return std::string();
    const LONGLONG epochStamp = static_cast<LONGLONG>(table.startStamp) + static_cast<LONGLONG>(k) * table.samplesPerEpoch;
    const double offset = static_cast<double>(table.zeroTime - epochStamp) / table.samplingRate;
    return FormatLocalTime(table.epochStart[k] + static_cast<LONGLONG>(std::llround(offset * kMTimePerSecond)), table.zone);
}

std::string EpochValueText(double v)
{
    return IsEpochNoValue(v) ? std::string() : RealText(v);
}

std::string PercentText(int16_t hundredths)
{
    return hundredths == kSecondNoValue ? std::string() : RealText(hundredths / 100.0);
}

// JSON: a real or null (no-value, and what JSON cannot hold).
std::string JsonReal(double v)
{
    return IsEpochNoValue(v) || !std::isfinite(v) ? std::string("null") : RealText(v);
}

std::string JsonOr(const std::string &text)
{
    return text.empty() ? std::string("null") : text;
}

} // namespace

std::string EpochCsv(const EpochTable &table)
{
    std::string out = "epoch,time,stamp,stage,stageName,mark";
    for (const EpochChannel &c : table.channels)
        out += ',' + CsvCell(c.name);
    out += '\n';
    const size_t epochs = table.Epochs();
    for (size_t e = 1; e <= epochs; ++e) {
        out += Integer(static_cast<LONGLONG>(e)) + ',' + ClockText(table, e) + ',' + StampText(table, e) + ',' +
               ByteText(table.stages, e) + ',' + StageNameText(table, e) + ',' + ByteText(table.marks, e);
        for (const EpochChannel &c : table.channels)
            out += ',' + (c.hasValues ? EpochValueText(c.Value(e)) : std::string());
        out += '\n';
    }
    return out;
}

std::string EpochJson(const EpochTable &table)
{
    std::string out = "{\n  \"file\": " + JsonString(table.path) + ",\n";
    out += "  \"study\": " + (table.study.empty() ? std::string("null") : JsonString(table.study)) + ",\n";
    out += "  \"zone\": " + (table.HasClock() ? JsonString(ZoneText(table.zone)) : std::string("null")) + ",\n";
    const std::string zeroTime = ZeroTimeText(table);
    out += "  \"rows\": " + Integer(static_cast<LONGLONG>(table.Epochs())) + ",\n";
    out += "  \"grid\": {\"epochSeconds\": " + Integer(table.epochSeconds) +
           ", \"rootEpochCount\": " + Integer(table.epochCount) + ", \"zeroStamp\": " + Integer(table.zeroTime) +
           ", \"zeroTime\": " + (zeroTime.empty() ? std::string("null") : JsonString(zeroTime)) +
           ", \"zeroEpoch\": " + Integer(table.zeroEpoch) + ", \"startStamp\": " + Integer(table.startStamp) +
           ", \"currentEpoch\": " + Integer(table.currentEpoch) + ", \"samplesPerEpoch\": " +
           (table.samplesPerEpoch > 0 ? Integer(table.samplesPerEpoch) : std::string("null")) +
           ", \"samplingRate\": " + (table.samplingRate > 0 ? RealText(table.samplingRate) : std::string("null")) +
           "},\n";
    out += "  \"stagingSet\": " + JsonString(table.stagingSet) + ",\n";
    out += "  \"channels\": [";
    for (size_t i = 0; i < table.channels.size(); ++i) {
        const EpochChannel &c = table.channels[i];
        out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + JsonString(c.name) +
               ", \"kind\": " + Integer(c.kind) + ", \"parameter\": " + Integer(c.parameter) +
               ", \"calculation\": " + Integer(c.calculation) + ", \"backup\": " + (c.flag ? "true" : "false") +
               ", \"valuesPerEpoch\": " + Integer(c.rowLength) + "}";
    }
    out += table.channels.empty() ? "],\n" : "\n  ],\n";
    out += "  \"epochs\": [";
    const size_t epochs = table.Epochs();
    for (size_t e = 1; e <= epochs; ++e) {
        out += std::string(e == 1 ? "\n" : ",\n") + "    {\"epoch\": " + Integer(static_cast<LONGLONG>(e)) +
               ", \"time\": " + (ClockText(table, e).empty() ? "null" : JsonString(ClockText(table, e))) +
               ", \"stamp\": " + JsonOr(StampText(table, e)) + ", \"stage\": " + JsonOr(ByteText(table.stages, e)) + ", \"stageName\": " +
               (StageNameText(table, e).empty() ? std::string("null") : JsonString(StageNameText(table, e))) +
               ", \"mark\": " + JsonOr(ByteText(table.marks, e)) + ", \"values\": [";
        for (size_t i = 0; i < table.channels.size(); ++i) {
            const EpochChannel &c = table.channels[i];
            out += (i == 0 ? "" : ", ") + (c.hasValues ? JsonReal(c.Value(e)) : std::string("null"));
        }
        out += "]}";
    }
    out += epochs == 0 ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string SecondsCsv(const EpochTable &table)
{
    std::string out = "epoch,channel,second,value\n";
    const size_t epochs = table.Epochs();
    for (size_t e = 1; e <= epochs; ++e)
        for (const EpochChannel &c : table.channels) {
            if (c.kind != kKindPerSecond || c.rowLength <= 0)
                continue;
            const std::string prefix = Integer(static_cast<LONGLONG>(e)) + ',' + CsvCell(c.name) + ',';
            for (LONG s = 0; s < c.rowLength; ++s)
                out += prefix + Integer(s) + ',' + PercentText(c.Second(e, s)) + '\n';
        }
    return out;
}

std::string SecondsJson(const EpochTable &table)
{
    std::string out = "{\n  \"file\": " + JsonString(table.path) + ",\n  \"epochSeconds\": " +
                      Integer(table.epochSeconds) + ",\n  \"channels\": [";
    bool first = true;
    const size_t epochs = table.Epochs();
    for (const EpochChannel &c : table.channels) {
        if (c.kind != kKindPerSecond || c.rowLength <= 0)
            continue;
        out += std::string(first ? "\n" : ",\n") + "    {\"name\": " + JsonString(c.name) + ", \"epochs\": [";
        first = false;
        for (size_t e = 1; e <= epochs; ++e) {
            out += e == 1 ? "[" : ", [";
            for (LONG s = 0; s < c.rowLength; ++s) {
                const int16_t h = c.Second(e, s);
                if (s != 0)
                    out += ',';
                out += h == kSecondNoValue ? std::string("null") : PercentText(h);
            }
            out += ']';
        }
        out += "]}";
    }
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

} // namespace nvstudy
