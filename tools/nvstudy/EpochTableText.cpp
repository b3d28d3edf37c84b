// The epoch table as CSV and JSON.
#include "EpochTableText.h"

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

std::string RealText(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string CsvCell(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string JsonString(const std::string &text)
{
    std::string s = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + '"';
}

std::string EpochCsv(const EpochTable &table)
{
    std::string out = "epoch,time,stamp,stage,mark";
    for (const EpochChannel &c : table.channels)
        out += ',' + CsvCell(c.name);
    out += '\n';
    const size_t epochs = table.Epochs();
    for (size_t e = 1; e <= epochs; ++e) {
        out += Integer(static_cast<LONGLONG>(e)) + ',' + ClockText(table, e) + ',' + StampText(table, e) + ',' +
               ByteText(table.stages, e) + ',' + ByteText(table.marks, e);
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
    out += "  \"grid\": {\"epochSeconds\": " + Integer(table.epochSeconds) +
           ", \"epochCount\": " + Integer(table.epochCount) + ", \"zeroTime\": " + Integer(table.zeroTime) +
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
               ", \"secondsPerEpoch\": " + Integer(c.rowLength) + "}";
    }
    out += table.channels.empty() ? "],\n" : "\n  ],\n";
    out += "  \"epochs\": [";
    const size_t epochs = table.Epochs();
    for (size_t e = 1; e <= epochs; ++e) {
        out += std::string(e == 1 ? "\n" : ",\n") + "    {\"epoch\": " + Integer(static_cast<LONGLONG>(e)) +
               ", \"time\": " + (ClockText(table, e).empty() ? "null" : JsonString(ClockText(table, e))) +
               ", \"stamp\": " + JsonOr(StampText(table, e)) + ", \"stage\": " + JsonOr(ByteText(table.stages, e)) +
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
