// Cells of the text outputs.
#include "TextCells.h"

#include "StudyTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nvnight {

// Renders numbers, strings and times as cells for CSV and JSON output. JsonNumber passes finite
// values to RealText, and IsoLocalTime gets its wall clock from LocalSystemTime. CsvCell and
// JsonString each apply the quoting of their own format, so a text should pass through just one of
// them.
std::string RealText(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[32];
    // to_chars writes no terminator, so r.ptr marks the end. The shortest form of a double fits
    // well within 32 characters.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string CsvCell(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    // Inner quotes are doubled: a"b becomes "a""b".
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
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
    // control characters; they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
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

std::string JsonNumber(const std::optional<double> &v)
{
    return v && std::isfinite(*v) ? RealText(*v) : std::string("null");
}

std::string IsoLocalTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone)
{
    SYSTEMTIME local;
    if (!LocalSystemTime(mtime, zone, &local))
        return std::string();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond);
    std::string text = buf;
    if (local.wMilliseconds != 0) {
        std::snprintf(buf, sizeof buf, ".%03u", local.wMilliseconds);
        text += buf;
    }
    return text;
}

} // namespace nvnight
