// The cells of the night's text outputs: numbers that read back exactly,
// CSV cells, JSON strings and ISO 8601 local times. Pure functions; any
// thread.
#ifndef NVNIGHT_TEXT_CELLS_H
#define NVNIGHT_TEXT_CELLS_H

#include <windows.h>

#include <optional>
#include <string>

namespace nvnight {

// The shortest decimal text that reads back to the same double ("nan",
// "inf", "-inf" for those).
std::string RealText(double v);
// A CSV cell, quoted when it holds a comma, a quote or a line end.
std::string CsvCell(const std::string &text);
// A JSON string literal.
std::string JsonString(const std::string &text);
// A JSON number: RealText, or null for what JSON cannot hold or what is not known.
std::string JsonNumber(const std::optional<double> &v);
// "2026-01-15T22:35:00" (".250" when the milliseconds are not 0) in the
// zone's local time; "" when out of range.
std::string IsoLocalTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone);

} // namespace nvnight

#endif
