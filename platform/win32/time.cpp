// Calendar and file times, this machine's time zone and zone conversion.
//
// FILETIME counts 100 ns ticks from 1 January 1601 UTC. The machine's zone
// comes from TZ (a zone name under TZDIR or /usr/share/zoneinfo, a file
// path, or a POSIX rule string such as "CET-1CEST,M3.5.0,M10.5.0/3"), else
// from /etc/localtime; a zone file's POSIX footer gives the rules of today.
// The result is put in the Windows form: Bias = UTC - local in minutes,
// transitions as month / weekday / week (5 = last) / local time of day.
// A transition time outside 0..23 h (a few zones move at "24:00" or
// "-1:00") is kept as a signed hour in wHour, read as int16 here, so that
// no rule is bent; every other zone gives ordinary Windows values.
// Anything unreadable or unknown is UTC with TIME_ZONE_ID_UNKNOWN.
// No state is kept between calls; any thread.
#include "win32_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

// Dates, file times and zone offsets meet as signed 64-bit tick counts: a conversion turns its
// input into ticks, adds or subtracts a bias, and splits the result up again. The constants are
// signed so that times before 1601 come out negative and can be refused.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerHour = 60 * kTicksPerMinute;
constexpr int64_t kTicksPerDay = 24 * kTicksPerHour;
constexpr int64_t kDays1601To1970 = 134774;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
int DaysInMonth(int64_t y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last. For 1970-01-01, y becomes 1969, era 4, yoe 369 and doy 306, so doe is 135080
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Five months from March on have 31 + 30 + 31 + 30 + 31 = 153 days, so this division gives the
    // days before a month without a table.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, valid for negative day counts too, because era is rounded down.
void CivilFromDays(int64_t z, int64_t &y, int &m, int &d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. For day 0, doe is 135080 and
    // (135080 - 92 + 3 - 0) / 365 gives year 369 of the era.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// Weekday (0 = Sunday) of a day count since 1970-01-01, a Thursday.
int Weekday(int64_t days1970) { return static_cast<int>(((days1970 % 7) + 7 + 4) % 7); }

// The month is tested before the day because DaysInMonth would index outside its table otherwise.
// wDayOfWeek is not looked at, so callers may leave it unset.
bool ValidSystemTime(const SYSTEMTIME &st)
{
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
           st.wMilliseconds < 1000;
}

// Expects fields that passed ValidSystemTime; nothing is checked here.
int64_t TicksFromSystemTime(const SYSTEMTIME &st)
{
    int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    return days * kTicksPerDay + st.wHour * kTicksPerHour + st.wMinute * kTicksPerMinute +
           st.wSecond * kTicksPerSecond + st.wMilliseconds * kTicksPerMs;
}

// Negative ticks, meaning before 1601, are refused with st left as it was. Ticks below a whole
// millisecond are dropped.
bool SystemTimeFromTicks(int64_t ticks, SYSTEMTIME &st)
{
    if (ticks < 0) return false;
    int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    int64_t y;
    int m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>(Weekday(days - kDays1601To1970));
    st.wHour = static_cast<WORD>(rest / kTicksPerHour);
    st.wMinute = static_cast<WORD>(rest % kTicksPerHour / kTicksPerMinute);
    st.wSecond = static_cast<WORD>(rest % kTicksPerMinute / kTicksPerSecond);
    st.wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / kTicksPerMs);
    return true;
}

// A file time with its top bit set comes out negative, which the callers treat as invalid.
int64_t TicksFromFileTime(const FILETIME &ft)
{
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void FileTimeFromTicks(int64_t ticks, FILETIME &ft)
{
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

int64_t NowTicks()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + kDays1601To1970 * 86400) * kTicksPerSecond + ts.tv_nsec / 100;
}

// ---- transition rules in the Windows form ----

bool HasRules(const TIME_ZONE_INFORMATION &tz) { return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0; }

// A nonzero wYear marks a single date, with wDay as day of the month. With wYear 0 the rule recurs
// yearly and wDay is a week from 1 to 5. The hour limit is the one the POSIX parser puts on
// transition times.
bool ValidRule(const SYSTEMTIME &r)
{
    if (r.wMonth < 1 || r.wMonth > 12 || r.wMinute >= 60 || r.wSecond >= 60 || r.wMilliseconds >= 1000) return false;
    int hour = static_cast<int16_t>(r.wHour);
    if (hour < -167 || hour > 167) return false;
    if (r.wYear != 0) return r.wDay >= 1 && r.wDay <= DaysInMonth(r.wYear, r.wMonth);
    return r.wDayOfWeek <= 6 && r.wDay >= 1 && r.wDay <= 5;
}

// The local tick of a rule's transition in year y, if it has one that year.
std::optional<int64_t> TransitionLocal(const SYSTEMTIME &r, int64_t y)
{
    int64_t day;
    if (r.wYear != 0) {
        if (r.wYear != y) return std::nullopt; // an absolute date happens once
        day = DaysFromCivil(y, r.wMonth, r.wDay);
    } else {
        // For the last Sunday of October 2024, the 1st is a Tuesday, so offset is 5 and dom is 1 +
        // 5 + 28 = 34; one step back by a week gives the 27th.
        int64_t first = DaysFromCivil(y, r.wMonth, 1);
        int offset = (r.wDayOfWeek - Weekday(first) + 7) % 7;
        int dom = 1 + offset + 7 * (r.wDay - 1);
        while (dom > DaysInMonth(y, r.wMonth)) dom -= 7; // week 5: the last one
        day = first + dom - 1;
    }
    // An hour of -1 or 26 simply carries into the day before or after when the ticks are added up.
    int64_t hour = static_cast<int16_t>(r.wHour);
    return (day + kDays1601To1970) * kTicksPerDay + hour * kTicksPerHour + r.wMinute * kTicksPerMinute +
           r.wSecond * kTicksPerSecond + r.wMilliseconds * kTicksPerMs;
}

int64_t YearOfTicks(int64_t ticks)
{
    int64_t y;
    int m, d;
    // Division rounds toward zero, so a negative count needs one day less: tick -1 belongs to 31
    // December 1600, not to 1 January 1601.
    int64_t days = ticks / kTicksPerDay - (ticks % kTicksPerDay < 0 ? 1 : 0);
    CivilFromDays(days - kDays1601To1970, y, m, d);
    return y;
}

// Whether daylight time is in force at a UTC tick.
bool IsDaylightAt(const TIME_ZONE_INFORMATION &tz, int64_t utc)
{
    if (!HasRules(tz)) return false;
    // The rules are laid out for the local year, taken at standard time, since near New Year it
    // can differ from the UTC year.
    int64_t year = YearOfTicks(utc - tz.Bias * kTicksPerMinute);
    auto start = TransitionLocal(tz.DaylightDate, year);
    auto end = TransitionLocal(tz.StandardDate, year);
    // Rules with an absolute date have no transition in other years, so standard time applies
    // there.
    if (!start || !end) return false;
    // The start is given in standard time, the end in daylight time.
    int64_t startUtc = *start + (static_cast<int64_t>(tz.Bias) + tz.StandardBias) * kTicksPerMinute;
    int64_t endUtc = *end + (static_cast<int64_t>(tz.Bias) + tz.DaylightBias) * kTicksPerMinute;
    // For CET-1CEST in 2024, 02:00 less 60 minutes and 03:00 less 120 minutes both give 01:00 UTC,
    // on 31 March and 27 October. The start belongs to daylight time and the end does not.
    if (startUtc < endUtc) return utc >= startUtc && utc < endUtc;
    return !(utc >= endUtc && utc < startUtc); // southern hemisphere: daylight spans the new year
}

// The result is UTC minus local in minutes, so callers subtract it from UTC. StandardBias counts
// only when the zone has both transition dates.
int64_t BiasAt(const TIME_ZONE_INFORMATION &tz, int64_t utc)
{
    if (!HasRules(tz)) return tz.Bias;
    return static_cast<int64_t>(tz.Bias) + (IsDaylightAt(tz, utc) ? tz.DaylightBias : tz.StandardBias);
}

// Local tick -> UTC tick: standard time unless that instant is in daylight time.
int64_t UtcFromLocal(const TIME_ZONE_INFORMATION &tz, int64_t local)
{
    if (!HasRules(tz)) return local + tz.Bias * kTicksPerMinute;
    // In CET-1CEST, 02:30 in the repeated autumn hour reads as 01:30 UTC, already standard time,
    // and is returned here. In summer this first guess lies in daylight time, so the other reading
    // is tried.
    int64_t asStandard = local + (static_cast<int64_t>(tz.Bias) + tz.StandardBias) * kTicksPerMinute;
    if (!IsDaylightAt(tz, asStandard)) return asStandard;
    int64_t asDaylight = local + (static_cast<int64_t>(tz.Bias) + tz.DaylightBias) * kTicksPerMinute;
    // A time skipped in spring fits neither reading: 02:30 on 31 March 2024 gives 00:30 UTC as
    // daylight time, before the change. The standard reading, 01:30 UTC, is used, which shows as
    // 03:30 local.
    return IsDaylightAt(tz, asDaylight) ? asDaylight : asStandard;
}

// A zone lacking either transition month passes without a check of its dates, because they are not
// used.
bool ValidZone(const TIME_ZONE_INFORMATION &tz)
{
    return !HasRules(tz) || (ValidRule(tz.StandardDate) && ValidRule(tz.DaylightDate));
}

// ---- POSIX rule strings ----

struct PosixRule {
    char kind = 0; // 'M' month/week/day, 'J' Julian day 1..365, 'D' zero-based day 0..365
    int month = 0, week = 0, wday = 0, day = 0;
    // 7200 is 02:00, the time a rule gets when it has no "/time" part.
    long time = 7200; // seconds after local midnight
};

struct PosixZone {
    std::string stdName, dstName;
    // West is positive, as in Bias, so an hour of daylight time makes the offset 3600 smaller.
    long stdOffset = 0, dstOffset = 0; // seconds west of UTC
    bool hasDst = false;
    PosixRule start, end;
};

// Reads the string once from left to right: each helper moves m_pos past what it accepts and does
// not go back on failure. A parser therefore serves for one Parse, and the string must outlive it,
// as only a reference is kept.
class CPosixParser {
public:
    explicit CPosixParser(const std::string &s) : m_s(s) {}

    // On false, z may be partly filled and must not be used.
    bool Parse(PosixZone &z)
    {
        if (!Name(z.stdName) || !Offset(z.stdOffset, 24)) return false;
        if (AtEnd()) return true;
        if (!Name(z.dstName)) return false;
        z.hasDst = true;
        z.dstOffset = z.stdOffset - 3600;
        // The daylight offset is optional; a comma here means the rules start at once and the
        // default of one hour ahead stands.
        if (!AtEnd() && Peek() != ',' && !Offset(z.dstOffset, 24)) return false;
        if (AtEnd()) {
            // No rules given: the customary default.
            z.start = PosixRule{'M', 3, 2, 0, 0, 7200};
            z.end = PosixRule{'M', 11, 1, 0, 0, 7200};
            return true;
        }
        if (Peek() != ',') return false;
        ++m_pos;
        if (!Rule(z.start) || AtEnd() || Peek() != ',') return false;
        ++m_pos;
        // Text left over after the end rule makes the whole string invalid.
        return Rule(z.end) && AtEnd();
    }

private:
    bool AtEnd() const { return m_pos >= m_s.size(); }
    // Returning a zero at the end lets the helpers test the next character without checking the
    // length first, as it is no letter, digit or sign.
    char Peek() const { return AtEnd() ? '\0' : m_s[m_pos]; }

    bool Name(std::string &out)
    {
        out.clear();
        // Names in angle brackets may hold digits and signs, as in "<+0530>-5:30"; without
        // brackets the name would run into the offset.
        if (Peek() == '<') {
            ++m_pos;
            while (!AtEnd() && Peek() != '>') {
                char c = Peek();
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
                out += c;
                ++m_pos;
            }
            if (Peek() != '>') return false;
            ++m_pos;
            return out.size() >= 1;
        }
        while (std::isalpha(static_cast<unsigned char>(Peek()))) out += m_s[m_pos++];
        return out.size() >= 3;
    }

    // A digit beyond maxDigits is an error instead of being left for the next field.
    bool Number(long &v, int maxDigits)
    {
        if (!std::isdigit(static_cast<unsigned char>(Peek()))) return false;
        v = 0;
        for (int n = 0; n < maxDigits && std::isdigit(static_cast<unsigned char>(Peek())); ++n)
            v = v * 10 + (m_s[m_pos++] - '0');
        return !std::isdigit(static_cast<unsigned char>(Peek()));
    }

    // [+-]hh[:mm[:ss]] in seconds, hours at most maxHours.
    bool Offset(long &out, long maxHours)
    {
        long sign = 1;
        // The sign applies to the whole value: "-5:30" gives -(18000 + 1800) = -19800 seconds.
        if (Peek() == '+' || Peek() == '-') sign = m_s[m_pos++] == '-' ? -1 : 1;
        long h, mi = 0, se = 0;
        if (!Number(h, 3) || h > maxHours) return false;
        if (Peek() == ':') {
            ++m_pos;
            if (!Number(mi, 2) || mi > 59) return false;
            if (Peek() == ':') {
                ++m_pos;
                if (!Number(se, 2) || se > 59) return false;
            }
        }
        out = sign * (h * 3600 + mi * 60 + se);
        return true;
    }

    bool Rule(PosixRule &r)
    {
        long a, b, c;
        if (Peek() == 'M') {
            ++m_pos;
            if (!Number(a, 2) || Peek() != '.') return false;
            ++m_pos;
            if (!Number(b, 1) || Peek() != '.') return false;
            ++m_pos;
            if (!Number(c, 1)) return false;
            if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
            // Each form sets the default time first, and an optional "/time" then overwrites it.
            r = PosixRule{'M', static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), 0, 7200};
        } else if (Peek() == 'J') {
            ++m_pos;
            if (!Number(a, 3) || a < 1 || a > 365) return false;
            r = PosixRule{'J', 0, 0, 0, static_cast<int>(a), 7200};
        } else {
            if (!Number(a, 3) || a > 365) return false;
            r = PosixRule{'D', 0, 0, 0, static_cast<int>(a), 7200};
        }
        if (Peek() == '/') {
            ++m_pos;
            if (!Offset(r.time, 167)) return false;
        }
        return true;
    }

    const std::string &m_s;
    size_t m_pos = 0;
};

// At most 31 characters are copied, so the cleared array keeps its terminating zero. Going through
// unsigned char stops bytes above 127 from being sign-extended.
void SetName(WCHAR (&dest)[32], const std::string &name)
{
    std::memset(dest, 0, sizeof(dest));
    for (size_t i = 0; i < name.size() && i < 31; ++i) dest[i] = static_cast<unsigned char>(name[i]);
}

// Meant for 'M' rules only, as the day number of the other kinds is not carried over. wYear stays
// 0, which marks a yearly rule.
SYSTEMTIME RuleToSystemTime(const PosixRule &r)
{
    SYSTEMTIME st{};
    // Rounding down keeps minutes and seconds non-negative: -5400 seconds becomes hour -2 with
    // 1800 seconds left, so -2 h and 30 min.
    long hours = r.time >= 0 ? r.time / 3600 : -((-r.time + 3599) / 3600); // floor
    long rest = r.time - hours * 3600;
    st.wMonth = static_cast<WORD>(r.month);
    st.wDay = static_cast<WORD>(r.week);
    st.wDayOfWeek = static_cast<WORD>(r.wday);
    st.wHour = static_cast<WORD>(static_cast<int16_t>(hours));
    st.wMinute = static_cast<WORD>(rest / 60);
    st.wSecond = static_cast<WORD>(rest % 60);
    return st;
}

void SetUtc(TIME_ZONE_INFORMATION &tz)
{
    std::memset(&tz, 0, sizeof(tz));
    SetName(tz.StandardName, "UTC");
    SetName(tz.DaylightName, "UTC");
}

// A POSIX zone in the Windows form; false when the text is no such zone.
bool ZoneFromPosix(const std::string &text, TIME_ZONE_INFORMATION &tz)
{
    PosixZone z;
    // A failed parse returns before tz is touched, so the caller can still fill it from another
    // source.
    if (!CPosixParser(text).Parse(z)) return false;
    std::memset(&tz, 0, sizeof(tz));
    tz.Bias = static_cast<LONG>(z.stdOffset / 60);
    SetName(tz.StandardName, z.stdName);
    SetName(tz.DaylightName, z.hasDst ? z.dstName : z.stdName);
    if (!z.hasDst) return true;
    // Relative to Bias: for CET-1CEST, (-7200 + 3600) / 60 = -60.
    tz.DaylightBias = static_cast<LONG>((z.dstOffset - z.stdOffset) / 60);
    if (z.start.kind == 'M' && z.end.kind == 'M') {
        tz.DaylightDate = RuleToSystemTime(z.start);
        tz.StandardDate = RuleToSystemTime(z.end);
        return true;
    }
    // Day-of-year rules have no Windows form. Daylight time all year round
    // ("0/0,J365/25" and the like) becomes a fixed zone at the daylight
    // offset; other day-of-year rules keep standard time only.
    bool startsAtNewYear = ((z.start.kind == 'D' && z.start.day == 0) || (z.start.kind == 'J' && z.start.day == 1)) &&
                           z.start.time <= 0;
    // The end is given in daylight time, so reaching midnight standard time takes 24 hours plus
    // the saving. For "EST5EDT,0/0,J365/25" that is 86400 + 3600 = 90000 seconds, exactly 25
    // hours.
    bool endsAfterYear = z.end.kind == 'J' && z.end.day == 365 && z.end.time >= 24 * 3600 + (z.stdOffset - z.dstOffset);
    if (startsAtNewYear && endsAfterYear) {
        tz.Bias = static_cast<LONG>(z.dstOffset / 60);
        SetName(tz.StandardName, z.dstName);
    }
    // Both transition months are still 0 here, so HasRules is false and Bias alone counts.
    tz.DaylightBias = 0;
    return true;
}

// ---- zone files ----

uint32_t Be32(const unsigned char *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// A file that opens but yields nothing still returns true with empty data; ReadCounts then refuses
// it by its length.
bool ReadFile(const std::string &path, std::vector<unsigned char> &data)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    data.clear();
    unsigned char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        data.insert(data.end(), buf, buf + n);
        if (data.size() > (4u << 20)) break; // no zone file is this large
    }
    std::fclose(f);
    return data.size() <= (4u << 20);
}

struct TzifCounts {
    uint32_t isut, isstd, leap, time, type, chars;
};

// The header has 44 bytes: 20 for magic, version and reserved bytes, then six counts of 4 in the
// order of TzifCounts.
bool ReadCounts(const std::vector<unsigned char> &d, size_t at, TzifCounts &c)
{
    if (at + 44 > d.size() || std::memcmp(&d[at], "TZif", 4) != 0) return false;
    const unsigned char *p = &d[at + 20];
    c = {Be32(p), Be32(p + 4), Be32(p + 8), Be32(p + 12), Be32(p + 16), Be32(p + 20)};
    // These limits also keep the sums in BlockSize far from overflow. At least one type is
    // required because the fallback in ZoneFromFile reads one, and 256 is as many as a one-byte
    // index can reach.
    return c.isut <= 65536 && c.isstd <= 65536 && c.leap <= 65536 && c.time <= (1u << 20) && c.type >= 1 &&
           c.type <= 256 && c.chars <= 65536;
}

// timeSize is 4 in the first block and 8 in the second. A leap second record is a time plus a
// 4-byte correction.
size_t BlockSize(const TzifCounts &c, size_t timeSize)
{
    return c.time * timeSize + c.time + c.type * 6 + c.chars + c.leap * (timeSize + 4) + c.isstd + c.isut;
}

// A zone file in the Windows form: the footer's rules when there are any,
// else the zone's latest local time type with no daylight rules.
bool ZoneFromFile(const std::string &path, TIME_ZONE_INFORMATION &tz)
{
    std::vector<unsigned char> d;
    if (!ReadFile(path, d)) return false;
    TzifCounts c1;
    if (!ReadCounts(d, 0, c1)) return false;
    // The first block must be measured even when it is not used, since the second header starts
    // right where it ends. Checking each end against the file size keeps the pointers taken later
    // inside d.
    size_t v1End = 44 + BlockSize(c1, 4);
    if (v1End > d.size()) return false;
    const unsigned char version = d[4];
    const unsigned char *block = &d[44];
    TzifCounts c = c1;
    size_t timeSize = 4;
    if (version >= '2') {
        TzifCounts c2;
        if (!ReadCounts(d, v1End, c2)) return false;
        size_t v2End = v1End + 44 + BlockSize(c2, 8);
        if (v2End > d.size()) return false;
        if (v2End < d.size() && d[v2End] == '\n') {
            size_t close = v2End + 1;
            while (close < d.size() && d[close] != '\n') ++close;
            if (close < d.size()) {
                std::string footer(d.begin() + static_cast<long>(v2End) + 1, d.begin() + static_cast<long>(close));
                // An empty or unusable footer is no error; the fallback below then reads the
                // second block.
                if (!footer.empty() && ZoneFromPosix(footer, tz)) return true;
            }
        }
        block = &d[v1End + 44];
        c = c2;
        timeSize = 8;
    }
    // No usable footer: the type of the last transition (or the first type).
    const unsigned char *indices = block + c.time * timeSize;
    const unsigned char *types = indices + c.time;
    const char *chars = reinterpret_cast<const char *>(types + c.type * 6);
    unsigned idx = c.time ? indices[c.time - 1] : 0;
    // The index comes from the file and could point past the types.
    if (idx >= c.type) return false;
    // A type is a 4-byte offset in seconds east of UTC, a daylight flag and the start of its
    // abbreviation.
    const unsigned char *t = types + idx * 6;
    int32_t utoff = static_cast<int32_t>(Be32(t));
    unsigned desig = t[5];
    std::memset(&tz, 0, sizeof(tz));
    // The sign turns from east to west: -18000 seconds for EST gives 300 minutes.
    tz.Bias = -utoff / 60;
    std::string name;
    // The length test stops the loop even when the abbreviation lacks its zero.
    for (size_t i = desig; i < c.chars && chars[i]; ++i) name += chars[i];
    SetName(tz.StandardName, name);
    SetName(tz.DaylightName, name);
    return true;
}

std::string ZoneDirectory()
{
    const char *dir = std::getenv("TZDIR");
    // An empty TZDIR counts as unset.
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// Refuses a name with a ".." component, which could lead out of the zone directory. Dots within a
// longer component, as in "a..b", are accepted.
bool SafeZoneName(const std::string &name)
{
    if (name.empty() || name.size() > 255) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0) return false;
        start = slash + 1;
    }
    return true;
}

// UNKNOWN also covers valid zones without daylight rules, so it does not tell a failure from a
// fixed offset.
DWORD CurrentZoneId(const TIME_ZONE_INFORMATION &tz)
{
    if (!HasRules(tz)) return TIME_ZONE_ID_UNKNOWN;
    return IsDaylightAt(tz, NowTicks()) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

} // namespace

namespace nvwin32 {

// tzi must not be null; the callers here check it or pass a local. TZ and the zone file are read
// anew on each call, so a changed TZ takes effect at the next one.
DWORD MachineTimeZone(TIME_ZONE_INFORMATION *tzi)
{
    TIME_ZONE_INFORMATION tz;
    const char *env = std::getenv("TZ");
    bool ok = false;
    if (!env) {
        ok = ZoneFromFile("/etc/localtime", tz);
    } else {
        // A leading colon is dropped, so ":/path" and "/path" are the same.
        std::string name = env[0] == ':' ? env + 1 : env;
        if (name.empty()) ok = false; // an empty TZ means UTC
        else if (name[0] == '/') ok = ZoneFromFile(name, tz);
        else ok = (SafeZoneName(name) && ZoneFromFile(ZoneDirectory() + "/" + name, tz)) || ZoneFromPosix(name, tz);
    }
    // The test of ok must come first, as tz may be uninitialized when no source filled it.
    if (!ok || !ValidZone(tz)) SetUtc(tz);
    *tzi = tz;
    return CurrentZoneId(tz);
}

} // namespace nvwin32

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation)
{
    if (!lpTimeZoneInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    return nvwin32::MachineTimeZone(lpTimeZoneInformation);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                     const SYSTEMTIME *lpUniversalTime, LPSYSTEMTIME lpLocalTime)
{
    // Declared outside the if so that the pointer set to it stays valid for the rest of the
    // function.
    TIME_ZONE_INFORMATION machine;
    if (!lpTimeZoneInformation) {
        nvwin32::MachineTimeZone(&machine);
        lpTimeZoneInformation = &machine;
    }
    if (!lpUniversalTime || !lpLocalTime || !ValidSystemTime(*lpUniversalTime) || !ValidZone(*lpTimeZoneInformation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The input is turned into ticks before any output is written, so both pointers may name the
    // same structure.
    int64_t utc = TicksFromSystemTime(*lpUniversalTime);
    int64_t local = utc - BiasAt(*lpTimeZoneInformation, utc) * kTicksPerMinute;
    // Fails when the local time falls before 1601, as for the first hours of that year in a zone
    // west of UTC.
    if (!SystemTimeFromTicks(local, *lpLocalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                     const SYSTEMTIME *lpLocalTime, LPSYSTEMTIME lpUniversalTime)
{
    TIME_ZONE_INFORMATION machine;
    if (!lpTimeZoneInformation) {
        nvwin32::MachineTimeZone(&machine);
        lpTimeZoneInformation = &machine;
    }
    if (!lpUniversalTime || !lpLocalTime || !ValidSystemTime(*lpLocalTime) || !ValidZone(*lpTimeZoneInformation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // In the repeated autumn hour this gives the later, standard-time instant.
    int64_t utc = UtcFromLocal(*lpTimeZoneInformation, TicksFromSystemTime(*lpLocalTime));
    if (!SystemTimeFromTicks(utc, *lpUniversalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime)
{
    if (lpSystemTimeAsFileTime) FileTimeFromTicks(NowTicks(), *lpSystemTimeAsFileTime);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime)
{
    if (lpSystemTime) SystemTimeFromTicks(NowTicks(), *lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    if (!lpSystemTime) return;
    TIME_ZONE_INFORMATION tz;
    nvwin32::MachineTimeZone(&tz);
    // One reading of the clock serves for both the offset and the result, so they can't fall on
    // different sides of a transition.
    int64_t now = NowTicks();
    SystemTimeFromTicks(now - BiasAt(tz, now) * kTicksPerMinute, *lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    // The null tests come first because the conversion dereferences both pointers.
    if (!lpFileTime || !lpSystemTime || !SystemTimeFromTicks(TicksFromFileTime(*lpFileTime), *lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime)
{
    if (!lpSystemTime || !lpFileTime || !ValidSystemTime(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileTimeFromTicks(TicksFromSystemTime(*lpSystemTime), *lpFileTime);
    return TRUE;
}

// Both directions use the offset in force at the time converted, not the
// one in force now, so a winter date stays a winter date all summer.
BOOL FileTimeToLocalFileTime(const FILETIME *lpFileTime, LPFILETIME lpLocalFileTime)
{
    if (!lpFileTime || !lpLocalFileTime || TicksFromFileTime(*lpFileTime) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TIME_ZONE_INFORMATION tz;
    nvwin32::MachineTimeZone(&tz);
    int64_t utc = TicksFromFileTime(*lpFileTime);
    int64_t local = utc - BiasAt(tz, utc) * kTicksPerMinute;
    // File time 0 in a zone five hours west of UTC would be -5 hours, which an unsigned file time
    // can't hold.
    if (local < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileTimeFromTicks(local, *lpLocalFileTime);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME *lpLocalFileTime, LPFILETIME lpFileTime)
{
    if (!lpLocalFileTime || !lpFileTime || TicksFromFileTime(*lpLocalFileTime) < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TIME_ZONE_INFORMATION tz;
    nvwin32::MachineTimeZone(&tz);
    int64_t utc = UtcFromLocal(tz, TicksFromFileTime(*lpLocalFileTime));
    // Zones east of UTC reach this case: local file time 0 at one hour ahead is an hour before
    // 1601.
    if (utc < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FileTimeFromTicks(utc, *lpFileTime);
    return TRUE;
}
