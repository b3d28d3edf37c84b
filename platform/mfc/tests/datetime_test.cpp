// COleDateTime: DATE arithmetic on both sides of 30 December 1899, the
// format conversions, validity, and the time-zone-dependent constructors.
#include <afx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Builds system times from plain numbers for the date tests, which compare calendar fields,
// formatted text and DATE values. A DATE holds whole days from 30 December 1899 in its integer
// part and the time of day in its fraction, and before that day the fraction still counts forward,
// so several cases sit on both sides of zero. The zone tests run in a fixture that saves TZ and
// puts it back, since the variable is shared by the whole process.
SYSTEMTIME Sys(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    st.wMilliseconds = (WORD)ms;
    st.wDayOfWeek = 3; // ignored on input
    return st;
}

TEST(COleDateTime, FormatsAKnownSystemTimeInTheTraceForm)
{
    COleDateTime dt(Sys(2026, 12, 18, 11, 46, 50, 999));
    ASSERT_EQ(dt.GetStatus(), COleDateTime::valid);
    EXPECT_STREQ(dt.Format("%m/%d/%Y %H:%M:%S"), "12/18/2026 11:46:50");
    // The time 11:46:50 is 42410 seconds, and 42410 / 86400 is 0.490856..., so the 999
    // milliseconds are dropped and not rounded up to second 51.
    EXPECT_NEAR((DATE)dt, 46374.49085648148, 1e-9);
}

TEST(COleDateTime, EveryConversion)
{
    const COleDateTime dt(2026, 12, 18, 13, 5, 9); // a Friday
    const COleDateTime early(2000, 2, 29, 0, 7, 0);
    struct Case {
        const COleDateTime &date;
        const char *format;
        const char *want;
    };
    // The # flag drops leading zeros, an unknown conversion such as %q is copied as it stands, and
    // %z and %Z produce nothing. For 29 February the day of the year is 31 + 29 = 60, printed as
    // 060, and hour 0 is 12 AM on the 12-hour clock.
    const Case cases[] = {
        {dt, "%a %A %b %B", "Fri Friday Dec December"},
        {dt, "%y %Y %j %w %U %W", "26 2026 352 5 50 50"},
        {dt, "%H %I %p %M %S", "13 01 PM 05 09"},
        {dt, "%c|%x|%X", "12/18/26 13:05:09|12/18/26|13:05:09"},
        {dt, "%#m/%#d/%Y %#H:%M", "12/18/2026 13:05"},
        {dt, "100%% %q %z%Z end%", "100% %q  end%"},
        {early, "%#m/%#d %#I %p %j", "2/29 12 AM 060"},
        {early, "%d.%m.%Y", "29.02.2000"},
        {dt, "", ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.date.Format(c.format), c.want) << c.format;
    EXPECT_STREQ(dt.Format(), "12/18/2026 13:05:09");
}

TEST(COleDateTime, DateValuesOnBothSidesOfTheEpoch)
{
    struct Case {
        DATE dt;
        int y, mo, d, h, mi, s, dayOfWeek;
    };
    // For -1.25 the whole part -1 selects 29 December and the fraction 0.25 adds six hours, giving
    // 06:00 on that day. In the last row 86399.6 seconds round to 86400, so the carry has to reach
    // the date and the weekday as well. Weekdays count from 1 for Sunday to 7 for Saturday.
    const Case cases[] = {
        {0.0, 1899, 12, 30, 0, 0, 0, 7},
        {2.5, 1900, 1, 1, 12, 0, 0, 2},
        {-1.25, 1899, 12, 29, 6, 0, 0, 6}, // the fraction counts forward
        {-1.0, 1899, 12, 29, 0, 0, 0, 6},
        {45000.0, 2023, 3, 15, 0, 0, 0, 4},
        {36585.54524305555, 2000, 2, 29, 13, 5, 9, 3},
        {-657434.0, 100, 1, 1, 0, 0, 0, 6},
        {2958465.0 + 86399.0 / 86400.0, 9999, 12, 31, 23, 59, 59, 6},
        {1.0 + 86399.6 / 86400.0, 1900, 1, 1, 0, 0, 0, 2}, // rounds into the next day
    };
    for (const Case &c : cases) {
        COleDateTime dt(c.dt);
        SCOPED_TRACE(testing::Message() << "DATE " << c.dt);
        ASSERT_EQ(dt.GetStatus(), COleDateTime::valid);
        EXPECT_EQ(dt.GetYear(), c.y);
        EXPECT_EQ(dt.GetMonth(), c.mo);
        EXPECT_EQ(dt.GetDay(), c.d);
        EXPECT_EQ(dt.GetHour(), c.h);
        EXPECT_EQ(dt.GetMinute(), c.mi);
        EXPECT_EQ(dt.GetSecond(), c.s);
        EXPECT_EQ(dt.GetDayOfWeek(), c.dayOfWeek);
        SYSTEMTIME st;
        ASSERT_TRUE(dt.GetAsSystemTime(st));
        // SYSTEMTIME counts weekdays from 0 for Sunday, one less than GetDayOfWeek.
        EXPECT_EQ(st.wDayOfWeek, c.dayOfWeek - 1);
        EXPECT_EQ(st.wMilliseconds, 0);
        // Back to a DATE through the calendar fields.
        COleDateTime again(st);
        EXPECT_EQ(again.GetStatus(), COleDateTime::valid);
        // Compares text and not DATE values: in the rounding row dt was made from just under 2.0,
        // while the copy rebuilt from its fields starts from a whole day.
        EXPECT_EQ(again.Format("%Y-%m-%d %H:%M:%S"), dt.Format("%Y-%m-%d %H:%M:%S"));
    }
}

TEST(COleDateTime, InvalidAndNullValues)
{
    // These rows lie just outside the limits: 1900 is no leap year because it divides by 100 but
    // not by 400, years run from 100 to 9999, and the two large numbers fall beyond 2958465 and
    // below -657434.
    const COleDateTime bad[] = {
        COleDateTime(2023, 13, 1, 0, 0, 0), COleDateTime(2023, 2, 29, 0, 0, 0), COleDateTime(1900, 2, 29, 0, 0, 0),
        COleDateTime(2024, 1, 1, 24, 0, 0), COleDateTime(2024, 1, 1, 0, 60, 0), COleDateTime(99, 12, 31, 0, 0, 0),
        COleDateTime(10000, 1, 1, 0, 0, 0), COleDateTime(Sys(0, 0, 0, 0, 0, 0)), COleDateTime(3.0e6),
        COleDateTime(-7.0e5),               COleDateTime(std::nan("")),
    };
    for (const COleDateTime &dt : bad) {
        EXPECT_EQ(dt.GetStatus(), COleDateTime::invalid) << (DATE)dt;
        EXPECT_STREQ(dt.Format("%m/%d/%Y"), "Invalid DateTime");
        EXPECT_EQ(dt.GetYear(), -1);
        SYSTEMTIME st;
        EXPECT_FALSE(dt.GetAsSystemTime(st));
    }
    EXPECT_EQ(COleDateTime(2024, 2, 29, 0, 0, 0).GetStatus(), COleDateTime::valid);

    COleDateTime n;
    // SetDateTime returns the status, so 1 means the date was refused and 0 means it was accepted.
    EXPECT_EQ(n.SetDateTime(2024, 2, 30, 0, 0, 0), 1);
    EXPECT_EQ(n.SetDateTime(2024, 2, 29, 0, 0, 0), 0);
    // Null and invalid are separate states: null formats as empty text, invalid as a message.
    n.SetStatus(COleDateTime::null);
    EXPECT_STREQ(n.Format("%Y"), "");
}

TEST(COleDateTime, SpansAndOrderingAcrossTheEpoch)
{
    const COleDateTime before(1899, 12, 29, 18, 0, 0);
    const COleDateTime after(1899, 12, 30, 6, 0, 0);
    EXPECT_TRUE(before < after);
    // The raw values are -1.75 and 0.25, whose plain difference is 2 days; a span has to put both
    // on a continuous scale first to arrive at 12 hours.
    EXPECT_NEAR((after - before).GetTotalHours(), 12.0, 1e-9);
    COleDateTime moved = before + COleDateTimeSpan(0, 12, 0, 0);
    EXPECT_STREQ(moved.Format("%Y-%m-%d %H:%M:%S"), "1899-12-30 06:00:00");
    moved -= COleDateTimeSpan(1, 0, 0, 1);
    EXPECT_STREQ(moved.Format("%Y-%m-%d %H:%M:%S"), "1899-12-29 05:59:59");
    EXPECT_TRUE(moved == COleDateTime(1899, 12, 29, 5, 59, 59));
    const COleDateTimeSpan span(2, 3, 4, 5);
    EXPECT_EQ(span.GetDays(), 2);
    EXPECT_EQ(span.GetHours(), 3);
    EXPECT_EQ(span.GetMinutes(), 4);
    EXPECT_EQ(span.GetSeconds(), 5);
}

class LocalZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        hadTz = tz != nullptr;
        // The text is copied because a later setenv may invalidate the pointer that getenv
        // returned. hadTz keeps an unset variable apart from an empty one, which mean different
        // things to the C library.
        if (hadTz)
            oldTz = tz;
    }
    void TearDown() override
    {
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_F(LocalZone, FileTimeAndTimeTAreShownAsLocalTime)
{
    // 2026-12-18 11:46:50 UTC.
    const ULONGLONG ticks = 134420680100000000ull;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    // The same instant as the FILETIME above, which counts 100 ns units from 1601:
    // 134420680100000000 / 10000000 - 11644473600 = 1797594410.
    const time_t unix = 1797594410;
    struct Case {
        const char *tz;
        const char *want;
    };
    // POSIX zone strings give the offset to add to local time to reach UTC, so EST5 shows five
    // hours less and JST-9 nine hours more than 11:46:50.
    const Case cases[] = {{"UTC0", "12/18/2026 11:46:50"}, {"EST5", "12/18/2026 06:46:50"},
                          {"JST-9", "12/18/2026 20:46:50"}};
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        // The C library may keep the zone it parsed earlier, so the new TZ value has to be loaded
        // before converting.
        tzset();
        EXPECT_STREQ(COleDateTime(ft).Format("%m/%d/%Y %H:%M:%S"), c.want) << c.tz;
        EXPECT_STREQ(COleDateTime(unix).Format("%m/%d/%Y %H:%M:%S"), c.want) << c.tz;
    }
}

} // namespace
