// Local study times.
#include "StudyTime.h"

#include <cstdio>

namespace nvnight {

// Converts study times between local text, wall clock and MTime through the Windows time
// functions, always with the zone the caller passes. ParseLocalTime goes from text to MTime, and
// LocalSystemTime goes back to a wall clock. FormatLocalTime builds on the latter and turns its
// failure into a text. ZoneText needs no time, only the zone's bias and name.
bool ParseLocalTime(const std::string &text, const TIME_ZONE_INFORMATION &zone, LONGLONG *pMTime)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The final %c matches only if something follows the seconds, so exactly 6 means the whole
    // text was used. "22:30:05x" gives 7 here, then fails the shorter form too, where the second
    // colon lands in tail.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
        s = 0;
        if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &tail) != 5)
            return false;
    }
    // %2d accepts a sign, so negatives can arrive; they must be stopped before the casts to the
    // unsigned WORD.
    if (y < 1601 || y > 30827 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 ||
        mi < 0 || s < 0)
        return false;
    SYSTEMTIME local = {};
    local.wYear = (WORD)y;
    local.wMonth = (WORD)mo;
    local.wDay = (WORD)d;
    local.wHour = (WORD)h;
    local.wMinute = (WORD)mi;
    local.wSecond = (WORD)s;
    SYSTEMTIME utc;
    FILETIME ft;
    if (!TzSpecificLocalTimeToSystemTime(&zone, &local, &utc) || !SystemTimeToFileTime(&utc, &ft))
        return false;
    // A day that does not exist (31 April) comes back as another date.
    SYSTEMTIME check;
    FILETIME back;
    // The round trip uses the local fields, not utc, whose day may rightly differ because of the
    // zone.
    if (!SystemTimeToFileTime(&local, &back) || !FileTimeToSystemTime(&back, &check) || check.wDay != local.wDay)
        return false;
    *pMTime = (LONGLONG)(((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return *pMTime > 0;
}

bool LocalSystemTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone, SYSTEMTIME *pLocal)
{
    if (mtime < 0)
        return false;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)((ULONGLONG)mtime & 0xFFFFFFFFu);
    ft.dwHighDateTime = (DWORD)((ULONGLONG)mtime >> 32);
    SYSTEMTIME utc;
    return FileTimeToSystemTime(&ft, &utc) && SystemTimeToTzSpecificLocalTime(&zone, &utc, pLocal);
}

std::string FormatLocalTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone)
{
    SYSTEMTIME local;
    if (!LocalSystemTime(mtime, zone, &local))
        return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wSecond, local.wMilliseconds);
    return buf;
}

std::string ZoneText(const TIME_ZONE_INFORMATION &zone)
{
    // Minutes east of UTC, wide enough for any bias a file holds.
    const long long offset = -static_cast<long long>(zone.Bias);
    // The sign is split off first so that quotient and remainder are not negative: a Bias of 210
    // gives "UTC-03:30".
    const long long minutes = offset < 0 ? -offset : offset;
    char buf[48];
    std::snprintf(buf, sizeof buf, "UTC%c%02lld:%02lld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    std::string text = buf;
    std::string name;
    // The array bounds the loop, so a name filling it without a terminator is still read
    // correctly.
    for (WCHAR c : zone.StandardName) {
        if (c == 0)
            break;
        name.push_back(c < 0x80 ? (char)c : '?');
    }
    if (!name.empty())
        text += " (" + name + ")";
    return text;
}

} // namespace nvnight
