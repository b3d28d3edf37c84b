// The synthetic night: the same seed gives the same values in any block
// size, and the channels look like what they stand for.
#include "SyntheticNight.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace nvstudy;

TEST(SyntheticNight, SameSeedSameValuesWhateverTheBlocks)
{
    const double rate = 32;
    const int64_t n = static_cast<int64_t>(2 * 3600 * rate);
    CSyntheticNight a(7, rate, n), b(7, rate, n), other(8, rate, n);
    std::vector<float> whole(n), pieces(n);
    for (int c = 0; c < CSyntheticNight::channelCount; ++c) {
        a.Fill(c, 0, whole.size(), whole.data());
        for (int64_t first = 0; first < n; first += 997)
            b.Fill(c, first, static_cast<size_t>(std::min<int64_t>(997, n - first)), pieces.data() + first);
        EXPECT_EQ(0, std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float))) << c;
    }
    int same = 0;
    for (int64_t i = 0; i < 1000; ++i)
        same += a.Value(CSyntheticNight::eeg, i) == other.Value(CSyntheticNight::eeg, i);
    EXPECT_LT(same, 10);
}

TEST(SyntheticNight, OximetryAndPositionLookReal)
{
    const double rate = 4;
    const int64_t n = static_cast<int64_t>(8 * 3600 * rate);
    CSyntheticNight night(1, rate, n);
    ASSERT_GE(night.Dips().size(), 8u);
    ASSERT_GE(night.DropOuts().size(), 1u);

    std::vector<float> spo2(n), pulse(n), pos(n);
    night.Fill(CSyntheticNight::spo2, 0, n, spo2.data());
    night.Fill(CSyntheticNight::pulse, 0, n, pulse.data());
    night.Fill(CSyntheticNight::position, 0, n, pos.data());
    std::vector<float> sorted;
    int64_t zeros = 0, changes = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (spo2[i] == 0) {
            ++zeros;
            EXPECT_EQ(pulse[i], 0) << i; // a drop-out silences both
        } else {
            sorted.push_back(spo2[i]);
            EXPECT_GE(spo2[i], 80);
            EXPECT_LE(spo2[i], 100);
            EXPECT_GE(pulse[i], 45);
            EXPECT_LE(pulse[i], 90);
        }
        EXPECT_TRUE(pos[i] >= 1 && pos[i] <= 5 && pos[i] == std::floor(pos[i])) << pos[i];
        if (i > 0 && pos[i] != pos[i - 1])
            ++changes;
    }
    EXPECT_GT(zeros, 0);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], 96, 1.0); // baseline near 96 %
    EXPECT_LT(sorted[sorted.size() / 200], 94);       // and dips below it
    EXPECT_GE(changes, 12);                           // about every half hour
    EXPECT_LE(changes, 20);
    // The deepest point of the first dip is below the baseline by about its depth.
    const auto &dip = night.Dips().front();
    int64_t mid = static_cast<int64_t>((dip.start + dip.length / 2) * rate);
    EXPECT_LT(spo2[mid], 96.9 - dip.depth + 1.0);
}
