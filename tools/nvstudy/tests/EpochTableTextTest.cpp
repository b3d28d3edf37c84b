// The epoch table as CSV and JSON: columns, no-value cells, reals that read
// back to the same double, per-second rows.
#include "EpochTableText.h"
#include "StudyTime.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>

using namespace nvstudy;

namespace {

// A channel of epoch values of kind, with a row of one no-value second each.
EpochChannel Channel(const char *name, LONG kind, LONG parameter, LONG calculation, std::vector<double> values)
{
    EpochChannel c = EpochChannel::OfValues(name, parameter, calculation, std::move(values));
    c.kind = kind;
    c.rowLength = 1;
    c.seconds.assign(c.values.size(), kSecondNoValue);
    return c;
}

// Two epochs of 30 s at 10 per second from stamp 100, in UTC from 22:30.
EpochTable SmallTable()
{
    EpochTable t;
    t.path = "/data/night.epo";
    t.epochSeconds = 30;
    t.epochCount = 1; // counted from the zero epoch, as after re-anchoring at lights off
    t.startStamp = 100;
    t.zeroTime = 400;
    t.zeroEpoch = 1;
    t.currentEpoch = 1;
    t.stagingSet = "Default Staging Set";
    t.stages = {2, 5};
    t.marks = {0, 0};
    t.samplingRate = 10;
    t.samplesPerEpoch = 300;
    LONGLONG start = 0;
    EXPECT_TRUE(ParseLocalTime("2026-01-15 22:30:00", t.zone, &start));
    t.epochStart = {start, start + 30 * kMTimePerSecond};
    t.channels.push_back(Channel("Minimum OSat", 4, 2, 4, {95.5, kEpochNoValue}));
    t.channels.push_back(Channel("Maximum OSat", 4, 2, 5, {0.1 + 0.2, -kEpochNoValue}));
    t.channels.push_back(Channel("Body Position", 4, 4, 6, {0, 3}));
    t.channels.push_back(Channel("Quote \"and\", comma", 4, 6, 3, {1.0 / 3, 2}));
    EpochChannel osat = Channel("OSat", 7, 2, 4, {95.5, kEpochNoValue});
    osat.rowLength = 3;
    osat.seconds = {9746, kSecondNoValue, 10000, 0, 1, -7};
    osat.fill = -7; // the component's own mark counts as missing too
    t.channels.push_back(osat);
    return t;
}

} // namespace

TEST(EpochTableText, RealsReadBackToTheSameDouble)
{
    const double values[] = {0.1, 0.1 + 0.2, 1.0 / 3, 95.5, 100, 1e-300, DBL_MIN / 4, -2.5e17, DBL_MAX / 3};
    for (double v : values) {
        const std::string text = RealText(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    EXPECT_EQ(RealText(95.5), "95.5");
    EXPECT_EQ(RealText(0), "0");
}

TEST(EpochTableText, CsvHasOneRowPerEpochAndEmptyCellsForNoValue)
{
    const std::string expected = "epoch,time,stamp,stage,stageName,mark,Minimum OSat,Maximum OSat,Body Position,"
                                 "\"Quote \"\"and\"\", comma\",OSat\n"
                                 "1,2026-01-15 22:30:00.000,100,2,N2,0,95.5,0.30000000000000004,0,0.3333333333333333,95.5\n"
                                 "2,2026-01-15 22:30:30.000,400,5,REM,0,,,3,2,\n";
    EXPECT_EQ(EpochCsv(SmallTable()), expected);
}

TEST(EpochTableText, CsvRowsCoverEveryStreamAndLeaveUnknownsEmpty)
{
    // A stream longer than the grid (the last stamp on an epoch boundary),
    // no study clock, no staging value for the extra epoch.
    EpochTable t = SmallTable();
    t.epochStart.clear();
    t.samplesPerEpoch = 0;
    t.channels.resize(1);
    t.channels[0].values.push_back(90.25);
    const std::string csv = EpochCsv(t);
    EXPECT_NE(csv.find("\n1,,,2,N2,0,95.5\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n3,,,,,,90.25\n"), std::string::npos) << csv;
    // Every code has its name; a code beyond the documented ones is "not staged".
    t.stages = {0, 1, 3, 4, 6, 7, 8, 200};
    t.channels.clear();
    const std::string names = EpochCsv(t);
    for (const char *row : {"\n1,,,0,wake,", "\n2,,,1,N1,", "\n3,,,3,N3,", "\n4,,,4,N4,", "\n5,,,6,movement,",
                            "\n6,,,7,unscorable,", "\n7,,,8,not staged,", "\n8,,,200,not staged,"})
        EXPECT_NE(names.find(row), std::string::npos) << row << names;
}

TEST(EpochTableText, JsonCarriesTheGridAndNullForNoValue)
{
    const std::string json = EpochJson(SmallTable());
    for (const char *part :
         {// The root's count apart from the table's rows; the zero stamp apart from its clock time.
          "\"rows\": 2,\n",
          "\"grid\": {\"epochSeconds\": 30, \"rootEpochCount\": 1, \"zeroStamp\": 400, "
          "\"zeroTime\": \"2026-01-15 22:30:30.000\", \"zeroEpoch\": 1, \"startStamp\": 100, "
          "\"currentEpoch\": 1, \"samplesPerEpoch\": 300, \"samplingRate\": 10}",
          "{\"name\": \"Quote \\\"and\\\", comma\", \"kind\": 4, \"parameter\": 6, \"calculation\": 3, \"backup\": false, "
          "\"valuesPerEpoch\": 1}",
          "{\"name\": \"OSat\", \"kind\": 7, \"parameter\": 2, \"calculation\": 4, \"backup\": false, \"valuesPerEpoch\": 3}",
          "{\"epoch\": 1, \"time\": \"2026-01-15 22:30:00.000\", \"stamp\": 100, \"stage\": 2, \"stageName\": \"N2\", "
          "\"mark\": 0, \"values\": [95.5, 0.30000000000000004, 0, 0.3333333333333333, 95.5]}",
          "{\"epoch\": 2, \"time\": \"2026-01-15 22:30:30.000\", \"stamp\": 400, \"stage\": 5, \"stageName\": \"REM\", "
          "\"mark\": 0, \"values\": [null, null, 3, 2, null]}",
          "\"stagingSet\": \"Default Staging Set\"", "\"zone\": \"UTC+00:00\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;

    EpochTable empty;
    empty.path = "e.epo";
    const std::string e = EpochJson(empty);
    EXPECT_NE(e.find("\"channels\": [],"), std::string::npos) << e;
    EXPECT_NE(e.find("\"epochs\": []\n}"), std::string::npos) << e;
}

TEST(EpochTableText, SecondsInPercentWithEmptyCellsForMissingSeconds)
{
    const std::string expected = "epoch,channel,second,value\n"
                                 "1,OSat,0,97.46\n"
                                 "1,OSat,1,\n"
                                 "1,OSat,2,100\n"
                                 "2,OSat,0,0\n"
                                 "2,OSat,1,0.01\n"
                                 "2,OSat,2,\n";
    EXPECT_EQ(SecondsCsv(SmallTable()), expected);
    EXPECT_NE(SecondsJson(SmallTable()).find("{\"name\": \"OSat\", \"epochs\": [[97.46,null,100], [0,0.01,null]]}"),
              std::string::npos)
        << SecondsJson(SmallTable());
}
