// Calendar and file times, time zones from TZ and zone files, and the
// conversion of UTC to a zone's local time.
#include <winbase.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Checks file times against known calendar dates, then builds time zones from TZ strings and small
// zone files and compares converted times with expected ones. The ZoneTest fixture saves TZ, lets
// a test set it and restores it afterwards, because TZ belongs to the whole process.
// ExpectConversions runs tables of UTC and local pairs through a zone. The assertions here pin the
// layout of TIME_ZONE_INFORMATION: 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172 bytes, which needs two-byte
// characters in the names.
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardName) == 4);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardBias) == 84);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightName) == 88);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightDate) == 152);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightBias) == 168);

namespace {

// wDayOfWeek stays 0 whatever the date, so a value built here can't be compared by weekday.
// Out-of-range fields pass through unchecked, which the refusal tests rely on.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    st.wMilliseconds = WORD(ms);
    return st;
}

// Comparing this text instead of the structures gives readable failures and leaves out wDayOfWeek,
// which St does not fill in.
std::string Show(const SYSTEMTIME &st)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return buf;
}

std::u16string Name(const WCHAR *w) { return std::u16string(w); }

uint64_t Ticks(const FILETIME &ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// DWORD(t) keeps the low 32 bits and the shift supplies the high ones, so Ticks(Ft(t)) gives t
// back.
FILETIME Ft(uint64_t t) { return FILETIME{DWORD(t), DWORD(t >> 32)}; }

// Each test sets the zone it needs and gets the previous TZ back.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned.
        const char *tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_oldTz = tz;
    }
    void TearDown() override
    {
        // Unset and empty must be told apart here: an unset TZ selects /etc/localtime, an empty
        // one means UTC.
        if (m_hadTz) setenv("TZ", m_oldTz.c_str(), 1);
        else unsetenv("TZ");
        for (const auto &f : m_files) unlink(f.c_str());
    }
    // TZ stays set after the call, so a later conversion with a null zone in the same test sees
    // this zone too.
    DWORD Zone(const char *tz, TIME_ZONE_INFORMATION &out)
    {
        setenv("TZ", tz, 1);
        return GetTimeZoneInformation(&out);
    }
    // A minimal zone file: one local time type, no transitions, and a footer.
    std::string ZoneFile(int32_t utoff, const std::string &abbr, const std::string &footer, char version = '2')
    {
        // The bytes are built in memory in big-endian order, as the reader expects them.
        std::vector<unsigned char> data;
        auto be32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<unsigned char>(v >> s));
        };
        auto block = [&] {
            const char magic[] = {'T', 'Z', 'i', 'f'};
            data.insert(data.end(), magic, magic + 4);
            data.push_back(static_cast<unsigned char>(version));
            // Magic, version and these 15 zero bytes make up the 20 bytes before the counts.
            data.insert(data.end(), 15, 0);
            // The order is isut, isstd, leap, time, type, chars. The character count includes the
            // terminating zero.
            for (uint32_t count : {0u, 0u, 0u, 0u, 1u, uint32_t(abbr.size() + 1)}) be32(count);
            be32(static_cast<uint32_t>(utoff));
            data.push_back(0); // isdst
            data.push_back(0); // abbreviation index
            data.insert(data.end(), abbr.begin(), abbr.end());
            data.push_back(0);
        };
        block();
        // From version 2 on, a second block with 8-byte times follows, then the footer between two
        // newlines. With no transitions or leap seconds there are no times to store, so the same
        // bytes serve for both blocks.
        if (version >= '2') {
            block();
            data.push_back('\n');
            data.insert(data.end(), footer.begin(), footer.end());
            data.push_back('\n');
        }
        // mkstemp overwrites the X characters in place, so this must be a writable array and holds
        // the real path afterwards.
        char tmpl[] = "/tmp/nvwin32-zone-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        m_files.push_back(tmpl);
        return tmpl;
    }
    bool m_hadTz = false;
    std::string m_oldTz;
    std::vector<std::string> m_files;
};

struct Conversion {
    SYSTEMTIME utc, local;
};

// A null tz tests the machine's zone, that is, whatever TZ holds at the time. The ASSERT inside
// needs a void function and leaves only this helper on failure; the calling test goes on.
void ExpectConversions(const TIME_ZONE_INFORMATION *tz, const std::vector<Conversion> &cases)
{
    for (const auto &c : cases) {
        SYSTEMTIME local{};
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(tz, &c.utc, &local)) << Show(c.utc);
        EXPECT_EQ(Show(local), Show(c.local)) << "from UTC " << Show(c.utc);
        FILETIME a, b;
        SystemTimeToFileTime(&c.local, &a);
        SystemTimeToFileTime(&local, &b);
        EXPECT_EQ(Ticks(a), Ticks(b));
    }
}

} // namespace

TEST(FileTime, KnownInstantsBothWays)
{
    struct Case {
        uint64_t ticks;
        SYSTEMTIME st;
        WORD weekday;
    } cases[] = {
        {0, St(1601, 1, 1), 1},
        {116444736000000000ull, St(1970, 1, 1), 4},
        {125963012967890000ull, St(2000, 2, 29, 12, 34, 56, 789), 2},
        {133484544000000000ull, St(2023, 12, 31), 0},
        {0x7FFFFFFFFFFFFFFFull / 10000 * 10000, St(30828, 9, 14, 2, 48, 5, 477), 4},
    };
    for (const auto &c : cases) {
        SYSTEMTIME st{};
        FILETIME ft = Ft(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(Show(st), Show(c.st));
        EXPECT_EQ(st.wDayOfWeek, c.weekday) << Show(st);
        // The largest tick count falls in 30828, but SystemTimeToFileTime takes years up to 30827
        // only, so that row is checked one way.
        if (c.st.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&c.st, &back));
            EXPECT_EQ(Ticks(back), c.ticks);
        }
    }
}

TEST(FileTime, InvalidValuesAreRefused)
{
    // Each entry is wrong in one respect: a day its month lacks, a month outside 1 to 12, a time
    // field one past its limit, or a date just before the 1601 epoch.
    const SYSTEMTIME bad[] = {St(2001, 2, 29), St(2024, 13, 1), St(2024, 0, 1), St(2024, 4, 31),
                              St(2024, 1, 1, 24),   St(2024, 1, 1, 0, 60), St(2024, 1, 1, 0, 0, 60),
                              St(2024, 1, 1, 0, 0, 0, 1000), St(1600, 12, 31)};
    for (const auto &st : bad) {
        FILETIME ft;
        // Clearing the error first proves that the code read below was set by this call.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Show(st);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // 2000 is divisible by 100 but also by 400, so it has a 29 February, unlike 2001 above.
    SYSTEMTIME leap = St(2000, 2, 29), out;
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
    // The top bit makes the count negative once it is read as a signed number.
    FILETIME negative = Ft(0x8000000000000000ull);
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &out));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &out));
}

TEST_F(ZoneTest, PosixRuleGivesTheWindowsForm)
{
    TIME_ZONE_INFORMATION tz;
    DWORD id = Zone("CET-1CEST,M3.5.0,M10.5.0/3", tz);
    // Which of the two comes back depends on the day the test is run.
    EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT) << id;
    EXPECT_EQ(tz.Bias, -60);
    EXPECT_EQ(tz.StandardBias, 0);
    EXPECT_EQ(tz.DaylightBias, -60);
    EXPECT_EQ(Name(tz.StandardName), u"CET");
    EXPECT_EQ(Name(tz.DaylightName), u"CEST");
    EXPECT_EQ(tz.DaylightDate.wYear, 0);
    EXPECT_EQ(tz.DaylightDate.wMonth, 3);
    EXPECT_EQ(tz.DaylightDate.wDay, 5);
    EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
    // The start rule names no time, so it gets the default of 02:00; the end rule's "/3" gives the
    // 3 below.
    EXPECT_EQ(tz.DaylightDate.wHour, 2);
    EXPECT_EQ(tz.StandardDate.wMonth, 10);
    EXPECT_EQ(tz.StandardDate.wDay, 5);
    EXPECT_EQ(tz.StandardDate.wHour, 3);
    EXPECT_EQ(tz.StandardDate.wMinute, 0);
}

TEST_F(ZoneTest, DaylightSavingZoneConvertsAroundBothTransitions)
{
    TIME_ZONE_INFORMATION tz;
    Zone("CET-1CEST,M3.5.0,M10.5.0/3", tz);
    // The zone starts daylight time at 02:00 CET and ends it at 03:00 CEST, both 01:00 UTC. The
    // rows sit just before and exactly on those instants, so an error of one hour or one side
    // shows up.
    const std::vector<Conversion> cases = {
        {St(2024, 1, 15, 12), St(2024, 1, 15, 13)},
        {St(2024, 3, 31, 0, 59, 59, 999), St(2024, 3, 31, 1, 59, 59, 999)},
        {St(2024, 3, 31, 1), St(2024, 3, 31, 3)},
        {St(2024, 7, 1, 12), St(2024, 7, 1, 14)},
        {St(2024, 10, 27, 0, 59, 59), St(2024, 10, 27, 2, 59, 59)},
        {St(2024, 10, 27, 1), St(2024, 10, 27, 2)},
        {St(2024, 12, 31, 23, 30), St(2025, 1, 1, 0, 30)},
        {St(2021, 3, 28, 1), St(2021, 3, 28, 3)}, // last Sunday in another year
    };
    ExpectConversions(&tz, cases);
    ExpectConversions(nullptr, cases); // the machine's zone is the same one

    SYSTEMTIME local{};
    SYSTEMTIME newYear = St(2024, 12, 31, 23, 30);
    SystemTimeToTzSpecificLocalTime(&tz, &newYear, &local);
    EXPECT_EQ(local.wDayOfWeek, 3); // Wednesday

    // Back from local time; a time in the autumn's repeated hour reads as standard time.
    for (const auto &c : cases) {
        SYSTEMTIME utc{};
        ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tz, &c.local, &utc));
        // 02:59:59 occurs twice that night, at 00:59:59 and at 01:59:59 UTC. The table holds the
        // first and the conversion picks the second, so this row can't make the round trip.
        if (Show(c.local) != "2024-10-27 02:59:59.000") {
            EXPECT_EQ(Show(utc), Show(c.utc)) << Show(c.local);
        } else {
            EXPECT_EQ(Show(utc), "2024-10-27 01:59:59.000");
        }
    }
}

TEST_F(ZoneTest, SouthernZoneHasDaylightTimeAcrossTheNewYear)
{
    TIME_ZONE_INFORMATION tz;
    // Daylight time ends in April and starts in October, so within one calendar year the end comes
    // before the start. The end, 03:00 at eleven hours ahead, is 16:00 UTC on the day before.
    Zone("AEST-10AEDT,M10.1.0,M4.1.0/3", tz);
    EXPECT_EQ(tz.Bias, -600);
    ExpectConversions(&tz, {
                               {St(2024, 1, 15), St(2024, 1, 15, 11)},
                               {St(2024, 4, 6, 15, 59, 59), St(2024, 4, 7, 2, 59, 59)},
                               {St(2024, 4, 6, 16), St(2024, 4, 7, 2)},
                               {St(2024, 7, 1), St(2024, 7, 1, 10)},
                               {St(2024, 10, 5, 15, 59), St(2024, 10, 6, 1, 59)},
                               {St(2024, 10, 5, 16), St(2024, 10, 6, 3)},
                               {St(2024, 12, 31, 13), St(2025, 1, 1, 0)},
                           });
}

TEST_F(ZoneTest, UnusualRulesKeepTheirExactInstants)
{
    TIME_ZONE_INFORMATION tz;
    // Rules without a list take the customary default (second Sunday of
    // March to first Sunday of November).
    Zone("EST5EDT", tz);
    EXPECT_EQ(tz.Bias, 300);
    // 02:00 EST on 10 March is 07:00 UTC, and 02:00 EDT on 3 November is 06:00 UTC.
    ExpectConversions(&tz, {{St(2024, 3, 10, 6, 59), St(2024, 3, 10, 1, 59)},
                            {St(2024, 3, 10, 7), St(2024, 3, 10, 3)},
                            {St(2024, 11, 3, 6), St(2024, 11, 3, 1)}});
    // Transition times before midnight and past 24:00.
    Zone("<-02>2<-01>,M3.5.0/-1,M10.5.0/0", tz);
    EXPECT_EQ(Name(tz.StandardName), u"-02");
    // wHour is unsigned, so the stored -1 shows only after the cast to a signed 16-bit value.
    EXPECT_EQ(static_cast<int16_t>(tz.DaylightDate.wHour), -1);
    ExpectConversions(&tz, {{St(2024, 3, 31, 0, 59), St(2024, 3, 30, 22, 59)},
                            {St(2024, 3, 31, 1), St(2024, 3, 31, 0)},
                            {St(2024, 10, 27, 0, 59), St(2024, 10, 26, 23, 59)},
                            {St(2024, 10, 27, 1), St(2024, 10, 26, 23)}});
    // The fourth Thursday of March 2024 is the 28th, and 26 hours after its midnight is 02:00 on
    // the 29th, or 00:00 UTC.
    Zone("IST-2IDT,M3.4.4/26,M10.5.0", tz);
    EXPECT_EQ(tz.DaylightDate.wHour, 26);
    ExpectConversions(&tz, {{St(2024, 3, 28, 23, 59), St(2024, 3, 29, 1, 59)},
                            {St(2024, 3, 29, 0), St(2024, 3, 29, 3)}});
    // Half-hour offsets and daylight all year round.
    EXPECT_EQ(Zone("<+0530>-5:30", tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tz.Bias, -330);
    EXPECT_EQ(Zone("EST5EDT,0/0,J365/25", tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tz.Bias, 240);
}

TEST_F(ZoneTest, MalformedOrUnknownZonesAreUtc)
{
    // Among the reasons for refusal are a month of 13, a name of two letters, an unclosed "<", an
    // offset above 24 hours, a missing end rule and text after the last rule.
    const char *bad[] = {"", "garbage!!", "CET-1CEST,M13.5.0,M10.5.0", "AB-1", "<CET-1", "CET-99",
                         "CET-1CEST,M3.5.0", "CET-1CEST,M3.5.0,M10.5.0/3,extra", "../../etc/passwd",
                         "/nonexistent/zone", "Nowhere/Atlantis"};
    for (const char *t : bad) {
        TIME_ZONE_INFORMATION tz;
        // The filler pattern makes a field that the call leaves unwritten fail the checks below.
        std::memset(&tz, 0x55, sizeof tz);
        EXPECT_EQ(Zone(t, tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN)) << t;
        EXPECT_EQ(tz.Bias, 0) << t;
        EXPECT_EQ(tz.DaylightDate.wMonth, 0) << t;
        EXPECT_EQ(Name(tz.StandardName), u"UTC") << t;
    }
    // A file that is not a zone file, and one cut short.
    std::string text = ZoneFile(3600, "CET", "CET-1");
    std::string cut = text + "-cut";
    {
        FILE *in = std::fopen(text.c_str(), "rb");
        std::vector<char> all(200);
        size_t n = std::fread(all.data(), 1, all.size(), in);
        std::fclose(in);
        FILE *out = std::fopen(cut.c_str(), "wb");
        // The file has 115 bytes, so 57 are kept: the first block of 54 is whole and the second
        // header breaks off after 3.
        std::fwrite(all.data(), 1, n / 2, out);
        std::fclose(out);
        m_files.push_back(cut);
    }
    // A directory may open for reading but yields no bytes, so "/tmp" ends up as an empty file
    // would.
    for (const std::string &file : {cut, std::string("/etc/hostname"), std::string("/tmp")}) {
        TIME_ZONE_INFORMATION tz;
        EXPECT_EQ(Zone(file.c_str(), tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN)) << file;
        EXPECT_EQ(tz.Bias, 0) << file;
    }
}

TEST_F(ZoneTest, ZoneFilesAreReadByTheirFooterOrLastType)
{
    TIME_ZONE_INFORMATION tz;
    std::string withFooter = ZoneFile(3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3");
    // An id other than UNKNOWN proves that the footer's daylight rules were used, since the file's
    // one local time type has none.
    EXPECT_NE(Zone(withFooter.c_str(), tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(tz.Bias, -60);
    EXPECT_EQ(tz.DaylightDate.wMonth, 3);
    Zone((":" + withFooter).c_str(), tz);
    EXPECT_EQ(tz.Bias, -60);

    // Version '2' has an empty footer and version zero has none. Both fall back to the local time
    // type, whose -18000 seconds become a bias of 300.
    for (char version : {'2', '\0'}) {
        std::string noFooter = ZoneFile(-5 * 3600, "EST", "", version);
        EXPECT_EQ(Zone(noFooter.c_str(), tz), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
        EXPECT_EQ(tz.Bias, 300);
        EXPECT_EQ(Name(tz.StandardName), u"EST");
    }

    struct stat st;
    // The skip leaves the test at this point, so on a machine without the database the check with
    // TZ unset is not run either.
    if (stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0) GTEST_SKIP() << "no zone database here";
    Zone("Europe/Berlin", tz);
    EXPECT_EQ(tz.Bias, -60);
    EXPECT_EQ(tz.DaylightBias, -60);
    EXPECT_EQ(tz.StandardDate.wMonth, 10);
    ExpectConversions(&tz, {{St(2024, 3, 31, 1), St(2024, 3, 31, 3)}});
    unsetenv("TZ");
    EXPECT_NE(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID); // this machine's own zone
}

TEST_F(ZoneTest, BadConversionArgumentsAreRefused)
{
    TIME_ZONE_INFORMATION tz;
    Zone("CET-1CEST,M3.5.0,M10.5.0/3", tz);
    SYSTEMTIME utc = St(2024, 13, 1), local;
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&tz, &utc, &local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // With a valid time again, the refusals that follow can only come from the altered zone.
    utc = St(2024, 1, 1);
    TIME_ZONE_INFORMATION broken = tz;
    // Weeks run from 1 to 5, weekdays from 0 to 6 and hours from -167 to 167; each altered copy
    // breaks one of these limits.
    broken.DaylightDate.wDay = 6;
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&broken, &utc, &local));
    broken = tz;
    broken.StandardDate.wDayOfWeek = 7;
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&broken, &utc, &local));
    broken = tz;
    broken.DaylightDate.wHour = 300;
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&broken, &utc, &local));
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&tz, nullptr, &local));
    EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
    // A zone without rules uses its bias alone.
    TIME_ZONE_INFORMATION fixed{};
    fixed.Bias = -330;
    fixed.StandardBias = 99; // ignored without a standard date
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&fixed, &utc, &local));
    EXPECT_EQ(Show(local), Show(St(2024, 1, 1, 5, 30)));
}

TEST_F(ZoneTest, LocalFileTimesUseTheOffsetOfTheirOwnDate)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    SYSTEMTIME winter = St(2024, 1, 15, 12), summer = St(2024, 7, 15, 12);
    // 36000000000 ticks make an hour. Both dates are converted in one run, so using today's offset
    // for both would fail one of them.
    for (auto [utcSt, hours] : {std::pair{winter, 1}, std::pair{summer, 2}}) {
        FILETIME utc, local, back;
        SystemTimeToFileTime(&utcSt, &utc);
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(Ticks(local) - Ticks(utc), uint64_t(hours) * 36000000000ull);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        EXPECT_EQ(Ticks(back), Ticks(utc));
    }
    SYSTEMTIME now, nowLocal;
    GetSystemTime(&now);
    GetLocalTime(&nowLocal);
    EXPECT_GE(now.wYear, 2024);
    EXPECT_TRUE(nowLocal.wMonth >= 1 && nowLocal.wMonth <= 12);
}
