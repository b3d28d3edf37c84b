// COleDateTime and COleDateTimeSpan: calendar arithmetic on DATE values
// (days since 30 December 1899; for days before it the fraction still
// counts forward from midnight) and strftime-like formatting.
#include "afx.h"

#include <cmath>
#include <ctime>

namespace {

// SplitDate accepts only values strictly between these two limits, so each DATE given to
// COleDateTime is held to years 100 to 9999.
constexpr double kMinDate = -657435.0; // before 1 January 100, exclusive
constexpr double kMaxDate = 2958466.0; // after 31 December 9999, exclusive
constexpr long long kFileTimePerSecond = 10000000; // FILETIME: 100 ns steps
// Seconds between the FILETIME epoch, 1 January 1601, and 1 January 1970.
constexpr long long kFileTimeTo1970 = 11644473600LL;

// Days since 1 January 1970 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Counts the year from March, so that a leap day falls at the year's end and does not shift
    // the months. January and February belong to the year before.
    y -= m <= 2;
    // Division rounded down, also for negative years, so that yoe stays within 0 to 399. An era is
    // 400 years, or 146097 days.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    // Five months from March hold 153 days, which gives the days before a month without a table.
    // For 30 December the month index is 9: (153 * 9 + 2) / 5 = 275, plus 29 gives day 304.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

// The inverse of DaysFromCivil, through the same March-based years. For z = 0 it finds era 4, year
// 369 of the era and day 306, which is 1 January 1970.
void CivilFromDays(long long z, int &y, int &m, int &d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    // Takes out the leap days counted so far, so that a plain division by 365 gives the year
    // within the era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = (int)(era * 400 + yoe + (m <= 2));
}

// Equals -25569; it converts between day counts from 1970 and those of DATE.
const long long kDaysTo1899 = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; MakeDate tests the month first.
int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Filled by SplitDate. The name tables are indexed directly by dayOfWeek and by month - 1, so both
// must be in range.
struct Parts {
    int year, month, day, hour, minute, second;
    int dayOfWeek; // 0 = Sunday
    int dayOfYear; // 1-based
};

// Writes out only on success, so callers set their own value after a failure.
bool MakeDate(int y, int mo, int d, int h, int mi, int s, DATE &out)
{
    if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 ||
        mi < 0 || mi > 59 || s < 0 || s > 59)
        return false;
    long long days = DaysFromCivil(y, (unsigned)mo, (unsigned)d) - kDaysTo1899;
    double frac = (h * 3600 + mi * 60 + s) / 86400.0;
    // Before day 0 the time is subtracted, so that the whole part still names the day. 29 December
    // 1899 at 18:00 is day -1 with 0.75, stored as -1.75.
    out = days >= 0 ? (double)days + frac : (double)days - frac;
    return true;
}

bool SplitDate(DATE dt, Parts &p)
{
    if (!(dt > kMinDate && dt < kMaxDate)) // also rejects NaN
        return false;
    // Truncating toward zero undoes MakeDate's sign rule: -1.75 gives day -1 and 0.75 of a day, or
    // 64800 seconds. Rounding to whole seconds absorbs the error of the binary fraction.
    double whole = std::trunc(dt);
    long long days = (long long)whole;
    long long secs = std::llround(std::fabs(dt - whole) * 86400.0);
    // Rounding can reach a full day: 1.999999 gives 86400 seconds and becomes day 2 at midnight.
    // Adding one is also right for negative days, as the time runs forward there too.
    if (secs >= 86400) {
        secs -= 86400;
        days += 1;
    }
    long long civil = days + kDaysTo1899;
    CivilFromDays(civil, p.year, p.month, p.day);
    if (p.year < 100 || p.year > 9999) // rounding may cross either end
        return false;
    p.hour = (int)(secs / 3600);
    p.minute = (int)(secs / 60 % 60);
    p.second = (int)(secs % 60);
    long long wd = (civil + 4) % 7; // 1 January 1970 was a Thursday
    // The remainder is negative for early dates. 30 December 1899 gives -25565 % 7 = -1, which
    // becomes 6, Saturday.
    p.dayOfWeek = (int)(wd < 0 ? wd + 7 : wd);
    p.dayOfYear = (int)(civil - DaysFromCivil(p.year, 1, 1)) + 1;
    return true;
}

// Names are English whatever the locale.
const char *const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kMonLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};

void Number(CString &out, int value, int width, bool noPad)
{
    if (noPad)
        out.AppendFormat("%d", value);
    else
        out.AppendFormat("%0*d", width, value);
}

// Week of the year, weeks starting on firstDay (0 Sunday, 1 Monday).
int WeekOfYear(const Parts &p, int firstDay)
{
    // Days since the week last began. Days before the year's first firstDay fall in week 0: 1
    // January 2023, a Sunday, is in week 1 counted from Sunday but in week 0 counted from Monday.
    int wd = (p.dayOfWeek - firstDay + 7) % 7;
    return (p.dayOfYear - 1 - wd + 7) / 7;
}

// Appends to out, so that the compound codes can call it again with fixed formats; those hold no
// compound codes themselves, which ends the recursion.
void FormatParts(CString &out, const char *fmt, const Parts &p)
{
    for (const char *f = fmt; *f != '\0'; ++f) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        const char *start = f;
        bool noPad = false;
        // '#' after the percent sign turns off zero padding, so the 5th is "5" with %#d and "05"
        // with %d.
        if (f[1] == '#') {
            noPad = true;
            ++f;
        }
        char c = f[1];
        if (c == '\0') {
            out += start; // a lone '%' at the end stays as written
            return;
        }
        // f now stands on the code letter, and the loop's own increment steps past it.
        ++f;
        // Hours 0 and 12 both show as 12.
        int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        switch (c) {
        case 'a': out += kDayShort[p.dayOfWeek]; break;
        case 'A': out += kDayLong[p.dayOfWeek]; break;
        case 'b': out += kMonShort[p.month - 1]; break;
        case 'B': out += kMonLong[p.month - 1]; break;
        case 'c': FormatParts(out, noPad ? "%#m/%#d/%y %#H:%M:%S" : "%m/%d/%y %H:%M:%S", p); break;
        case 'd': Number(out, p.day, 2, noPad); break;
        case 'H': Number(out, p.hour, 2, noPad); break;
        case 'I': Number(out, hour12, 2, noPad); break;
        case 'j': Number(out, p.dayOfYear, 3, noPad); break;
        case 'm': Number(out, p.month, 2, noPad); break;
        case 'M': Number(out, p.minute, 2, noPad); break;
        case 'p': out += p.hour < 12 ? "AM" : "PM"; break;
        case 'S': Number(out, p.second, 2, noPad); break;
        case 'U': Number(out, WeekOfYear(p, 0), 2, noPad); break;
        case 'w': Number(out, p.dayOfWeek, 1, noPad); break;
        case 'W': Number(out, WeekOfYear(p, 1), 2, noPad); break;
        case 'x': FormatParts(out, noPad ? "%#m/%#d/%y" : "%m/%d/%y", p); break;
        case 'X': FormatParts(out, "%H:%M:%S", p); break;
        case 'y': Number(out, p.year % 100, 2, noPad); break;
        case 'Y': Number(out, p.year, 4, noPad); break;
        case 'z':
        case 'Z': break;
        case '%': out += '%'; break;
        // An unknown code is copied as written, from the percent sign through its letter, with any
        // '#' between.
        default: out.Append(start, (int)(f - start + 1)); break;
        }
    }
}

// Converts to the local time zone, and fails if localtime_r does or if MakeDate rejects the
// result. out is then left alone.
bool LocalFromUnix(long long secs, DATE &out)
{
    time_t t = (time_t)secs;
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr)
        return false;
    return MakeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, out);
}

} // namespace

// ---- COleDateTime ----

COleDateTime::COleDateTime(DATE dtSrc) : m_dt(0.0), m_status(valid) { *this = dtSrc; }
COleDateTime::COleDateTime(const SYSTEMTIME &systimeSrc) : m_dt(0.0), m_status(valid) { *this = systimeSrc; }
COleDateTime::COleDateTime(const FILETIME &filetimeSrc) : m_dt(0.0), m_status(valid) { *this = filetimeSrc; }
COleDateTime::COleDateTime(time_t timeSrc) : m_dt(0.0), m_status(valid) { *this = timeSrc; }

COleDateTime::COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec)
    : m_dt(0.0), m_status(valid)
{
    SetDateTime(nYear, nMonth, nDay, nHour, nMin, nSec);
}

COleDateTime &COleDateTime::operator=(DATE dtSrc)
{
    // The number is kept even when it is out of range; only the status tells that it is not a
    // date.
    m_dt = dtSrc;
    Parts p;
    m_status = SplitDate(dtSrc, p) ? valid : invalid;
    return *this;
}

COleDateTime &COleDateTime::operator=(const SYSTEMTIME &st)
{
    // Fields are taken as they are, with no time zone change. The milliseconds and the day of the
    // week are not used.
    SetDateTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return *this;
}

COleDateTime &COleDateTime::operator=(const FILETIME &ft)
{
    ULONGLONG ticks = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    // Drops the part below a second, then moves the origin to 1970. 116444736000000000 ticks give
    // 0; the subtraction is signed, so earlier times become negative.
    long long secs = (long long)(ticks / kFileTimePerSecond) - kFileTimeTo1970;
    if (!LocalFromUnix(secs, m_dt)) {
        m_dt = 0.0;
        m_status = invalid;
    } else {
        m_status = valid;
    }
    return *this;
}

COleDateTime &COleDateTime::operator=(time_t timeSrc)
{
    if (!LocalFromUnix((long long)timeSrc, m_dt)) {
        m_dt = 0.0;
        m_status = invalid;
    } else {
        m_status = valid;
    }
    return *this;
}

COleDateTime COleDateTime::GetCurrentTime() { return COleDateTime(::time(nullptr)); }

// Returns 0 on success and 1 on failure, when the value is also reset to 0.0.
int COleDateTime::SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec)
{
    if (MakeDate(nYear, nMonth, nDay, nHour, nMin, nSec, m_dt)) {
        m_status = valid;
        return 0;
    }
    m_dt = 0.0;
    m_status = invalid;
    return 1;
}

BOOL COleDateTime::GetAsSystemTime(SYSTEMTIME &st) const
{
    Parts p;
    // st is left untouched when FALSE is returned.
    if (m_status != valid || !SplitDate(m_dt, p))
        return FALSE;
    st.wYear = (WORD)p.year;
    st.wMonth = (WORD)p.month;
    st.wDayOfWeek = (WORD)p.dayOfWeek;
    st.wDay = (WORD)p.day;
    st.wHour = (WORD)p.hour;
    st.wMinute = (WORD)p.minute;
    st.wSecond = (WORD)p.second;
    st.wMilliseconds = 0;
    return TRUE;
}

// Defines one getter per date part; each splits the value anew and returns -1 unless the status is
// valid. GetDayOfWeek adds 1 to the zero-based day, so Sunday is 1 and Saturday 7.
#define NV_DATE_PART(name, expr)                                                                                      \
    int COleDateTime::name() const                                                                                     \
    {                                                                                                                  \
        Parts p;                                                                                                       \
        if (m_status != valid || !SplitDate(m_dt, p))                                                                  \
            return -1;                                                                                                 \
        return (expr);                                                                                                 \
    }
NV_DATE_PART(GetYear, p.year)
NV_DATE_PART(GetMonth, p.month)
NV_DATE_PART(GetDay, p.day)
NV_DATE_PART(GetHour, p.hour)
NV_DATE_PART(GetMinute, p.minute)
NV_DATE_PART(GetSecond, p.second)
NV_DATE_PART(GetDayOfWeek, p.dayOfWeek + 1)
NV_DATE_PART(GetDayOfYear, p.dayOfYear)
#undef NV_DATE_PART

CString COleDateTime::Format(LPCTSTR pFormat) const
{
    // A null value gives an empty string and an invalid one a fixed text, so the two can be told
    // apart in output.
    if (m_status == null)
        return CString();
    Parts p;
    if (m_status != valid || !SplitDate(m_dt, p))
        return CString("Invalid DateTime");
    CString out;
    if (pFormat != nullptr)
        FormatParts(out, pFormat, p);
    return out;
}

CString COleDateTime::Format(DWORD dwFlags, LCID lcid) const
{
    (void)dwFlags;
    (void)lcid;
    // The same layout for all flags and locales.
    return Format("%m/%d/%Y %H:%M:%S");
}

namespace {
// Orders DATE values by time: for days before 30 December 1899 the
// fraction runs the other way in the number.
double Linear(DATE dt)
{
    // Turns the DATE form into a number that rises evenly with time: -1.75 becomes -1 + 0.75 =
    // -0.25, six hours before day 0.
    double whole = std::trunc(dt);
    return whole + std::fabs(dt - whole);
}

DATE FromLinear(double lin)
{
    // Undoes Linear. Rounding down finds the day: -0.25 is day -1 with 0.75 left, and goes back to
    // -1.75.
    double day = std::floor(lin);
    double frac = lin - day;
    return day >= 0 ? lin : day - frac;
}
} // namespace

bool COleDateTime::operator==(const COleDateTime &o) const
{
    // Two values that are not valid are equal if their status matches, whatever their numbers.
    return m_status == o.m_status && (m_status != valid || Linear(m_dt) == Linear(o.m_dt));
}

bool COleDateTime::operator<(const COleDateTime &o) const { return Linear(m_dt) < Linear(o.m_dt); }

COleDateTime COleDateTime::operator+(const COleDateTimeSpan &span) const
{
    COleDateTime r;
    if (m_status != valid || span.m_status != COleDateTimeSpan::valid) {
        r.m_dt = 0.0;
        r.m_status = invalid;
        return r;
    }
    // The sum is made on the linear scale: 29 December 1899 18:00 plus half a day is -0.25 + 0.5 =
    // 0.25, or 06:00 the next day. Assigning through operator= checks the range again, so a sum
    // past year 9999 comes out invalid.
    r = FromLinear(Linear(m_dt) + span.m_span);
    return r;
}

COleDateTime COleDateTime::operator-(const COleDateTimeSpan &span) const
{
    return *this + COleDateTimeSpan(-span.m_span);
}

COleDateTime &COleDateTime::operator+=(const COleDateTimeSpan &span) { return *this = *this + span; }
COleDateTime &COleDateTime::operator-=(const COleDateTimeSpan &span) { return *this = *this - span; }

COleDateTimeSpan COleDateTime::operator-(const COleDateTime &date) const
{
    // Uses the linear scale, as raw DATE values mislead across day 0: from -1.75 to 0.25 is half a
    // day, not two days.
    COleDateTimeSpan r(Linear(m_dt) - Linear(date.m_dt));
    if (m_status != valid || date.m_status != valid)
        r.m_status = COleDateTimeSpan::invalid;
    return r;
}

// ---- COleDateTimeSpan ----

COleDateTimeSpan::COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs) : m_span(0.0), m_status(valid)
{
    SetDateTimeSpan(lDays, nHours, nMins, nSecs);
}

void COleDateTimeSpan::SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs)
{
    // Fields may be negative or beyond their usual range: 36 hours count as 1.5 days. The
    // floating-point factors keep large counts from overflowing int.
    m_span = lDays + (nHours * 3600.0 + nMins * 60.0 + nSecs) / 86400.0;
    m_status = valid;
}

namespace {
// Rounding to whole seconds first keeps an inexact fraction such as 1/24 from losing a second in
// the getters.
long long SpanSeconds(double span) { return std::llround(span * 86400.0); }
} // namespace

// The getters split one signed total, so the parts share its sign. A span of -1.25 days is -108000
// seconds, giving -1 day and -6 hours.
LONG COleDateTimeSpan::GetDays() const { return (LONG)(SpanSeconds(m_span) / 86400); }
LONG COleDateTimeSpan::GetHours() const { return (LONG)(SpanSeconds(m_span) / 3600 % 24); }
LONG COleDateTimeSpan::GetMinutes() const { return (LONG)(SpanSeconds(m_span) / 60 % 60); }
LONG COleDateTimeSpan::GetSeconds() const { return (LONG)(SpanSeconds(m_span) % 60); }
