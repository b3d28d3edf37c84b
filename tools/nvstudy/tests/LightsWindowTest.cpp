// The figures' window a sample list's lights-off and lights-on times set.
#include "CohortTable.h"
#include "StudyTime.h"

#include <gtest/gtest.h>

namespace nvstudy {
namespace {

using namespace nvnight;

// Ten 30-second epochs from 23:55:00 UTC, across midnight, with a value
// per epoch and a per-second row.
EpochTable Night()
{
    EpochTable t;
    t.epochSeconds = 30;
    t.zone.Bias = 0;
    LONGLONG start = 0;
    EXPECT_TRUE(ParseLocalTime("2026-01-15 23:55:00", t.zone, &start));
    EpochChannel c;
    c.rowLength = 30;
    for (int e = 0; e < 10; ++e) {
        t.epochStart.push_back(start + e * 30LL * kMTimePerSecond);
        c.values.push_back(e + 1);
        c.seconds.insert(c.seconds.end(), 30, static_cast<int16_t>(9000 + e));
    }
    t.channels.push_back(c);
    return t;
}

TEST(LightsWindow, FromTheLightsOffEpochToTheOneThatHoldsLightsOn)
{
    struct Case {
        const char *off, *on;
        LONG zeroEpoch;  // -1: unchanged (0)
        size_t epochs;   // left in the table
        const char *why; // the start of the refusal, or ""
    };
    const Case cases[] = {
        {"", "", 0, 10, ""},
        {"23:56:10", "", 2, 10, ""},              // in epoch 3
        {"", "00:00:00", 0, 10, ""},              // the next day, at the end of epoch 10
        {"", "23:59:59", 0, 10, ""},
        {"", "23:57:00", 0, 4, ""},               // epoch 5 begins then: 4 epochs
        {"23:55:00", "2026-01-15 23:56:01", 0, 3, ""},
        {"2026-01-16 00:00:00", "", 0, 10, "lights off 2026-01-16 00:00:00 lies outside the recording"},
        {"23:50", "", 0, 10, "lights off 23:50 lies outside"},  // before the start: the next day
        {"23:58", "23:57", 0, 10, "lights on 23:57 is not after lights off 23:58"},
        {"late", "", 0, 10, "lights off \"late\" is no time"},
        {"25:00", "", 0, 10, "lights off \"25:00\" is no time"},
    };
    for (const Case &c : cases) {
        EpochTable t = Night();
        const std::string why = ApplyLightsWindow(t, c.off, c.on);
        EXPECT_EQ(why.substr(0, std::string(c.why).size()), c.why) << c.off << " " << c.on << ": " << why;
        if (*c.why)
            continue;
        EXPECT_EQ(t.zeroEpoch, c.zeroEpoch) << c.off << " " << c.on;
        EXPECT_EQ(t.channels[0].values.size(), c.epochs) << c.off << " " << c.on;
        EXPECT_EQ(t.channels[0].seconds.size(), c.epochs * 30) << c.off << " " << c.on;
        EXPECT_EQ(t.epochStart.size(), c.epochs) << c.off << " " << c.on;
    }
    EpochTable noClock = Night();
    noClock.epochStart.clear();
    EXPECT_NE(ApplyLightsWindow(noClock, "23:56", ""), "");
    EXPECT_EQ(ApplyLightsWindow(noClock, "", ""), "");
}

} // namespace
} // namespace nvstudy
