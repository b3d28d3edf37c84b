// Oximetry figures on traces built so that the expected events are known by
// construction: a flat baseline, dips of chosen depth and length entered
// and left in steps no larger than the artefact rule allows.
#include "Oximetry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nvnight;

namespace {

constexpr int16_t kNone = INT16_MIN;

// A trace of `seconds` at `level` (hundredths).
std::vector<int16_t> Flat(size_t seconds, int level)
{
    return std::vector<int16_t>(seconds, static_cast<int16_t>(level));
}

// Puts a dip of `depth` hundredths below `level` into the trace at `at`,
// lasting `plateau` seconds at the bottom. Steps of at most 4 points lead
// in and out, each above the 3-point threshold of the level, so only the
// plateau is below it.
void Dip(std::vector<int16_t> &trace, size_t at, int level, int depth, size_t plateau)
{
    std::vector<int16_t> shape;
    if (depth > 400)
        shape.push_back(static_cast<int16_t>(level - 250));
    for (size_t i = 0; i < plateau; ++i)
        shape.push_back(static_cast<int16_t>(level - depth));
    if (depth > 400)
        shape.push_back(static_cast<int16_t>(level - 250));
    for (size_t i = 0; i < shape.size(); ++i)
        trace[at + i] = shape[i];
}

} // namespace

TEST(Oximetry, ValidSecondsFollowTheArtefactRules)
{
    struct Case {
        const char *what;
        std::vector<int16_t> trace;
        std::vector<bool> valid;
    };
    const Case cases[] = {
        {"no value", {9600, kNone, 9600}, {true, false, true}},
        {"below 50 %", {4999, 5000}, {false, true}},
        {"100 % is valid, above is not", {10000, 10001}, {true, false}},
        {"a step of 4 points is valid, beyond is not", {9600, 9200, 9600, 9199}, {true, true, true, false}},
        {"the second after an artefact step is compared with it", {9600, 9000, 9000}, {true, false, true}},
        {"no step rule across a missing second", {9600, kNone, 9000}, {true, false, true}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ValidSeconds(c.trace, OximetryRules()), c.valid) << c.what;
}

TEST(Oximetry, OneDipGivesTheEventsItsDepthAndLengthCallFor)
{
    struct Case {
        int depth; // hundredths
        size_t plateau;
        size_t events3, events4;
    };
    const Case cases[] = {
        {300, 10, 1, 0},  // exactly 3 points for exactly 10 s
        {299, 60, 0, 0},  // just short of 3 points
        {300, 9, 0, 0},   // a second too short
        {400, 10, 1, 1},  // exactly 4 points
        {399, 30, 1, 0},
        {500, 20, 1, 1},  // led in and out through 2.5 points
        {650, 70, 1, 1},  // deep and long: still one event each
    };
    for (const Case &c : cases) {
        std::vector<int16_t> trace = Flat(600, 9600);
        Dip(trace, 300, 9600, c.depth, c.plateau);
        const OximetryFigures f = ComputeOximetry(trace);
        ASSERT_EQ(f.events3.size(), c.events3) << c.depth << " for " << c.plateau;
        ASSERT_EQ(f.events4.size(), c.events4) << c.depth << " for " << c.plateau;
        if (c.events3 == 1) {
            const size_t lead = c.depth > 400 ? 1 : 0;
            EXPECT_EQ(f.events3[0].start, 300 + lead);
            EXPECT_EQ(f.events3[0].seconds, c.plateau);
            // The mean of the 120 s before, the lead-in second included.
            EXPECT_DOUBLE_EQ(f.events3[0].baseline, lead ? (119 * 9600 + 9350) / 120.0 / 100 : 96.0);
            EXPECT_DOUBLE_EQ(f.events3[0].nadir, (9600 - c.depth) / 100.0);
        }
    }
}

TEST(Oximetry, IndicesCountEventsPerHourOfValidTime)
{
    // Two hours with 12 dips of 5 points (one every 10 minutes, the first after
    // 5 minutes) and 30 minutes without values: 12 events in 1.5 valid hours.
    std::vector<int16_t> trace = Flat(7200, 9500);
    for (size_t k = 0; k < 12; ++k)
        Dip(trace, 300 + k * 600, 9500, 500, 15);
    std::vector<int16_t> withGap(trace.begin(), trace.begin() + 5400);
    withGap.insert(withGap.end(), 1800, kNone);
    // The dips after 5400 s fell into the gap: 9 remain.
    const OximetryFigures f = ComputeOximetry(withGap);
    EXPECT_EQ(f.validSeconds, 5400u);
    EXPECT_EQ(f.events3.size(), 9u);
    EXPECT_EQ(f.events4.size(), 9u);
    EXPECT_DOUBLE_EQ(f.odi3, 6.0);
    EXPECT_DOUBLE_EQ(f.odi4, 6.0);
}

TEST(Oximetry, EventsNeedABaselineAndEndAtAMissingSecond)
{
    // A dip 20 s into the trace: too few valid seconds for a baseline.
    std::vector<int16_t> early = Flat(200, 9600);
    Dip(early, 20, 9600, 400, 20);
    EXPECT_TRUE(ComputeOximetry(early).events3.empty());

    // A 20-second dip with a missing second after 12: only the first part is long enough.
    std::vector<int16_t> split = Flat(400, 9600);
    Dip(split, 200, 9600, 400, 20);
    split[212] = kNone;
    const OximetryFigures f = ComputeOximetry(split);
    ASSERT_EQ(f.events4.size(), 1u);
    EXPECT_EQ(f.events4[0].start, 200u);
    EXPECT_EQ(f.events4[0].seconds, 12u);

    // A fall to a new level that lasts: one event, not one every window.
    std::vector<int16_t> shift = Flat(300, 9600);
    shift.insert(shift.end(), 900, 9200);
    const OximetryFigures g = ComputeOximetry(shift);
    ASSERT_EQ(g.events4.size(), 1u);
    EXPECT_EQ(g.events4[0].seconds, 900u);
}

TEST(Oximetry, MeanLowestAndTimeBelowNinety)
{
    // 2999 s at 95, one step second at 92, 600 s at 89, then 60 s without values.
    std::vector<int16_t> trace = Flat(2999, 9500);
    trace.push_back(9200);
    trace.insert(trace.end(), 600, 8900);
    trace.insert(trace.end(), 60, kNone);
    const OximetryFigures f = ComputeOximetry(trace);
    ASSERT_TRUE(f.hasValues);
    EXPECT_EQ(f.seconds, 3660u);
    EXPECT_EQ(f.validSeconds, 3600u);
    EXPECT_DOUBLE_EQ(f.mean, (2999.0 * 9500 + 9200 + 600.0 * 8900) / 3600 / 100);
    EXPECT_DOUBLE_EQ(f.lowest, 89.0);
    EXPECT_EQ(f.secondsBelow, 600u);
    EXPECT_DOUBLE_EQ(f.minutesBelow, 10.0);
    EXPECT_NEAR(f.percentBelow, 100.0 / 6, 1e-12);
    const std::array<size_t, 5> bands = {2999, 1, 600, 0, 0};
    EXPECT_EQ(f.bandSeconds, bands);

    const OximetryFigures none = ComputeOximetry(std::vector<int16_t>(100, kNone));
    EXPECT_FALSE(none.hasValues);
    EXPECT_EQ(none.odi3, 0.0);
}

TEST(Oximetry, PositionSecondsCountEachEpochOnce)
{
    const std::array<double, kPositionCodes> s = PositionSeconds({1, 1, 2, 0, 7, 3.5, 5}, 30);
    const std::array<double, kPositionCodes> expected = {90, 60, 30, 0, 0, 30};
    EXPECT_EQ(s, expected);
}
