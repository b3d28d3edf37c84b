// The timer time model on its own: stamp -> MTime -> stamp is the identity
// and MTime -> stamp picks the last sample at or before the time, for rates
// whose period is not a whole number of 100-ns units; a sample's offset is
// the rounded quotient for every rate and stamp.
#include "StudyFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace nvds;

namespace {

TimerModel MakeTimer(double rate, std::vector<std::pair<int64_t, int64_t>> ranges)
{
    TimerModel t;
    t.rate = rate;
    for (auto &[mtime, count] : ranges) {
        t.ranges.push_back(SyncPoint{mtime, t.total, count});
        t.total += count;
    }
    return t;
}

TEST(TimerModel, InverseForAwkwardRates)
{
    const int64_t start = 133485408000000000LL;
    for (double rate : {256.0, 3.0, 0.01, 1e7, 1.0 / 3.0, 199.99, 512.5}) {
        SCOPED_TRACE(rate);
        int64_t n0 = 5000, n1 = 3000;
        TimerModel t = MakeTimer(rate, {{start, n0}, {start + SampleOffset(n0, rate) + 12345, n1}});
        for (int64_t s = 0; s < t.total; ++s) {
            LONG back = -1;
            ASSERT_EQ(S_OK, t.StampOf(t.MTimeOf(s), &back)) << s;
            ASSERT_EQ(s, back);
        }
        // Random times inside the ranges: the stamp found is the last one at
        // or before the time.
        std::mt19937_64 rng(42);
        for (int i = 0; i < 2000; ++i) {
            size_t r = rng() % 2;
            int64_t span = t.LastMTime(r) - t.ranges[r].mtime + 1;
            int64_t time = t.ranges[r].mtime + (int64_t)(rng() % (uint64_t)span);
            LONG s = -1;
            ASSERT_EQ(S_OK, t.StampOf(time, &s));
            ASSERT_LE(t.MTimeOf(s), time);
            if (s + 1 < t.total && s + 1 != t.ranges[1].first) {
                ASSERT_GT(t.MTimeOf(s + 1), time);
            }
        }
    }
}

TEST(TimerModel, LimitsStayInsideSixtyFourBits)
{
    // The slowest rate over the most stamps, from the latest start allowed.
    int64_t offset = SampleOffset(kMaxStamps - 1, kMinRate);
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, INT64_MAX - kMaxMTime);
    TimerModel t = MakeTimer(kMinRate, {{kMaxMTime - offset, kMaxStamps}});
    LONG s = -1;
    EXPECT_EQ(S_OK, t.StampOf(t.LastMTime(0), &s));
    EXPECT_EQ(kMaxStamps - 1, s);
    EXPECT_EQ(S_FALSE, t.StampOf(INT64_MAX, &s));
    EXPECT_EQ(kMaxStamps - 1, s);
}

// The offset of a sample, as it was first computed: the long double
// quotient rounded half away from zero. The integer form for whole rates
// must give the same number for every stamp.
int64_t QuotientOffset(int64_t n, double rate)
{
    return (int64_t)std::llround((long double)n * 1e7L / (long double)rate);
}

TEST(TimerModel, SampleOffsetIsTheRoundedQuotient)
{
    const double rates[] = {1,     2,     3,      7,      10,    25,         32,        100,
                            128,   200,   250,    256,    500,   512,        1000,      1024,
                            1000000.0 / 3.0, 100000, 9999999, 1e7, 0.01, 0.5, 1.0 / 3.0, 0.7,
                            199.99, 512.5, std::nextafter(1.0, 2.0), std::nextafter(256.0, 0.0),
                            std::nextafter(3.0, 4.0)};
    std::vector<int64_t> stamps;
    for (int64_t n = 0; n <= 20000; ++n)
        stamps.push_back(n);
    for (int64_t around : {(int64_t)INT32_MAX, (int64_t)UINT32_MAX, kMaxStamps * 2})
        for (int64_t d = -3; d <= 3; ++d)
            stamps.push_back(around + d);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i)
        stamps.push_back((int64_t)(rng() % (uint64_t)kMaxStamps));
    const size_t positives = stamps.size();
    for (size_t i = 0; i < positives; ++i)
        stamps.push_back(-stamps[i]);
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        for (int64_t n : stamps)
            ASSERT_EQ(QuotientOffset(n, rate), SampleOffset(n, rate)) << n;
    }
}

} // namespace
