// The synthetic night's hypnogram: the same for the same seed, awake around
// the night, and shaped like a night's sleep (latency, cycles with deep sleep
// early and REM late); its text reads back as the same stages.
#include "Hypnogram.h"
#include "SyntheticNight.h"

#include <gtest/gtest.h>

using namespace nvstudy;

namespace {

constexpr double kNight = 8 * 3600, kLightsOff = 300, kLightsOn = kNight - 300;

TEST(SyntheticHypnogram, ShapedLikeANightOfSleep)
{
    for (uint64_t seed : {1u, 7u, 12345u}) {
        const std::vector<uint8_t> s = SyntheticHypnogram(seed, kNight, kLightsOff, kLightsOn);
        ASSERT_EQ(s.size(), 960u) << seed;
        EXPECT_EQ(s, SyntheticHypnogram(seed, kNight, kLightsOff, kLightsOn));
        size_t onset = 0;
        while (onset < s.size() && s[onset] == nvnight::kStageWake)
            ++onset;
        const double latency = (onset * 30.0 - kLightsOff) / 60;
        EXPECT_GE(latency, 8) << seed;
        EXPECT_LE(latency, 25) << seed;
        for (size_t e = static_cast<size_t>(kLightsOn / 30); e < s.size(); ++e)
            ASSERT_EQ(s[e], nvnight::kStageWake) << seed << " epoch " << e;
        // Deep sleep mostly in the first half, REM mostly in the second.
        size_t counts[2][6] = {};
        for (size_t e = 0; e < s.size(); ++e)
            ++counts[e < s.size() / 2 ? 0 : 1][s[e]];
        EXPECT_GT(counts[0][nvnight::kStageN3], 2 * counts[1][nvnight::kStageN3]) << seed;
        EXPECT_GT(counts[1][nvnight::kStageRem], counts[0][nvnight::kStageRem]) << seed;
        const size_t sleep = s.size() - counts[0][0] - counts[1][0];
        const double rem = static_cast<double>(counts[0][5] + counts[1][5]) / static_cast<double>(sleep);
        EXPECT_GT(rem, 0.15) << seed;
        EXPECT_LT(rem, 0.30) << seed;
        // Four to six cycles: each begins where REM gives way to another stage.
        int cycles = 1;
        for (size_t e = 1; e < s.size(); ++e)
            cycles += s[e - 1] == nvnight::kStageRem && s[e] != nvnight::kStageRem && e < kLightsOn / 30;
        EXPECT_GE(cycles, 4) << seed;
        EXPECT_LE(cycles, 7) << seed;
    }
    EXPECT_NE(SyntheticHypnogram(1, kNight, kLightsOff, kLightsOn), SyntheticHypnogram(2, kNight, kLightsOff, kLightsOn));
}

TEST(SyntheticHypnogram, ItsTextReadsBackAsTheSameStages)
{
    const std::vector<uint8_t> s = SyntheticHypnogram(7, 3 * 3600 + 10, kLightsOff, 3 * 3600 - 300);
    ASSERT_EQ(s.size(), 361u); // the last epoch is begun
    nvnight::Hypnogram h;
    ASSERT_EQ(nvnight::ParseTextHypnogram("demo", SyntheticHypnogramText(s, "a test"), 30, &h), "");
    ASSERT_EQ(h.stages.size(), s.size());
    for (size_t e = 0; e < s.size(); ++e) {
        EXPECT_EQ(h.stages[e].code, s[e]) << e;
        EXPECT_EQ(h.stages[e].start, static_cast<int64_t>(e) * 30 * nvnight::kHypnogramTicksPerSecond) << e;
    }
}

} // namespace
