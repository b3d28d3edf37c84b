// Times of a study: local "YYYY-MM-DD HH:MM[:SS]" texts in a study's time
// zone to and from MTime (100 ns units since 1601-01-01 UTC).
#ifndef NVNIGHT_STUDY_TIME_H
#define NVNIGHT_STUDY_TIME_H

#include <windows.h>

#include <string>

namespace nvnight {

constexpr LONGLONG kMTimePerSecond = 10000000;

// False when the text is not a valid local time.
bool ParseLocalTime(const std::string &text, const TIME_ZONE_INFORMATION &zone, LONGLONG *pMTime);
// The zone's wall clock at mtime; false when out of range.
bool LocalSystemTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone, SYSTEMTIME *pLocal);
// "YYYY-MM-DD HH:MM:SS.mmm" in the zone's local time; "?" when out of range.
std::string FormatLocalTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone);
// "UTC+01:00" style name of the zone's standard bias (and its name when set).
std::string ZoneText(const TIME_ZONE_INFORMATION &zone);

} // namespace nvnight

#endif
