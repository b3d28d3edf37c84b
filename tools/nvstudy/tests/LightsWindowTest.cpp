// The figures' window a sample list's lights-off and lights-on times set.
#include "CohortTable.h"
#include "NightColumns.h"
#include "NightReport.h"
#include "StudyTime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nvstudy {
namespace {

using namespace nvnight;

// Ten 30-second epochs from 23:55:00 UTC, across midnight, with a value
// per epoch and a per-second row.
EpochTable Night()
{
    EpochTable t;
    t.epochSeconds = 30;
    t.samplingRate = 1;
    t.samplesPerEpoch = 30;
    t.startStamp = 0;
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

// The window the list sets is named in the cohort table's row as the
// study's notes would name it: from lights off, to lights on.
TEST(LightsWindow, TheCohortRowNamesTheListsLightsOffAndOn)
{
    struct Case {
        const char *off, *on;
        std::string from, to, end;
    };
    const Case cases[] = {
        {"23:56:10", "23:57:00", "lights off", "lights on", "2026-01-15T23:57:00"},
        {"", "23:58:30", "start", "lights on", "2026-01-15T23:58:30"},
        {"23:56:10", "", "lights off", "end", "2026-01-16T00:00:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.off) + " " + c.on);
        EpochTable t = Night();
        ASSERT_EQ(ApplyLightsWindow(t, c.off, c.on), "");
        const std::string csv = CohortCsv({{"N", "n", NightFigureColumns(t, SummariseNight(t)), ""}}, {});
        const std::string header = csv.substr(0, csv.find('\n')) + ",";
        const std::string row = csv.substr(csv.find('\n') + 1);
        auto cell = [&](const std::string &name) {
            const size_t at = header.find("," + name + ",");
            EXPECT_NE(at, std::string::npos) << name << " in " << header;
            const size_t index = static_cast<size_t>(std::count(header.begin(), header.begin() + static_cast<long>(at), ',')) + 1;
            size_t from = 0;
            for (size_t k = 0; k < index; ++k)
                from = row.find(',', from) + 1;
            return row.substr(from, row.find_first_of(",\n", from) - from);
        };
        EXPECT_EQ(cell("windowFrom"), c.from);
        EXPECT_EQ(cell("windowTo"), c.to);
        EXPECT_EQ(cell("windowEnd").substr(0, 19), c.end);
    }
}

} // namespace
} // namespace nvstudy
