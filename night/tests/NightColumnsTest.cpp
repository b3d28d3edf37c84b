// The night's figures as columns, JSON and event lists: the same names in
// every night, the keys the report promises, CSV quoting and JSON escaping,
// null and empty cells for what cannot be had, and events that agree with
// the counts.
#include "NightOutput.h"
#include "StudyTime.h"
#include "TextCells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace nvnight;

namespace {

// Two hours at 96 % in 30-second epochs with a 5-point dip of 20 s every 10
// minutes from 300 s on, from 22:00 UTC; the study is named with a comma and
// a quote.
EpochTable Night(bool staged)
{
    const size_t epochs = 240;
    // Saturation is held in hundredths of a percent, one value per second: 240 x 30 = 7200 values
    // of 96.00 %.
    std::vector<int16_t> trace(epochs * 30, 9600);
    // Starts run 300, 900, ... 6900, which makes 12 dips; the bound leaves room for each dip's
    // last index, at + 21, inside the trace.
    for (size_t at = 300; at + 30 < trace.size(); at += 600) {
        // The fall to 91 % goes through 93.5 %, in two steps of 2.5 points, so that the step rule
        // does not reject the seconds around the dip. The 20 s plateau therefore starts one second
        // after `at`.
        trace[at] = 9350;
        for (size_t i = 1; i <= 20; ++i)
            trace[at + i] = 9100;
        trace[at + 21] = 9350;
    }
    EpochTable t;
    t.path = "/data/a,\"b\".epo";
    t.study = "/data/a,\"b\"";
    t.epochSeconds = 30;
    EpochChannel osat;
    osat.name = "OSat";
    osat.kind = kKindPerSecond;
    osat.parameter = kParamSaturation;
    osat.rowLength = 30;
    osat.seconds = trace;
    t.channels.push_back(osat);
    EpochChannel position;
    position.name = "Body Position";
    position.kind = kKindEpochValue;
    position.parameter = kParamPosition;
    position.calculation = kCalcPosition;
    position.hasValues = true;
    // One position for the whole night: code 1, which the event lists print as Supine. No second
    // is left for the non-supine figures.
    position.values.assign(epochs, 1);
    t.channels.push_back(position);
    if (staged) {
        t.stages.assign(epochs, kStageN2);
        // 20 epochs of 30 s cover seconds 0 to 599, so of the 12 dips just the one at 300 s falls
        // in wake, and 220 epochs (110 minutes) of sleep remain.
        std::fill(t.stages.begin(), t.stages.begin() + 20, kStageWake); // 10 minutes awake
    }
    LONGLONG start = 0;
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(ParseLocalTime("2026-01-15 22:00:00", t.zone, &start));
    for (size_t e = 0; e < epochs; ++e)
        t.epochStart.push_back(start + static_cast<LONGLONG>(e) * 30 * kMTimePerSecond);
    return t;
}

std::string Value(const std::vector<FigureColumn> &columns, const std::string &name)
{
    for (const FigureColumn &c : columns)
        if (c.name == name)
            return c.value;
    // A missing column fails here by name; without this, the empty string returned below would
    // satisfy the checks that expect an empty cell.
    ADD_FAILURE() << "no column " << name;
    return std::string();
}

} // namespace

TEST(NightColumns, EveryNightHasTheSameNamedColumns)
{
    const EpochTable staged = Night(true), plain = Night(false);
    const std::vector<FigureColumn> a = NightFigureColumns(staged, SummariseNight(staged));
    const std::vector<FigureColumn> b = NightFigureColumns(plain, SummariseNight(plain));
    // Fatal on a mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(a.size(), b.size());
    std::set<std::string> names;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        // insert() reports false in `second` when the name is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(names.insert(a[i].name).second) << "twice: " << a[i].name;
        // Names free of commas, quotes and spaces can stand in the CSV header without quoting.
        EXPECT_EQ(a[i].name.find_first_of(",\" "), std::string::npos) << a[i].name;
    }
    // Checks presence alone: order is free here and further columns may be added, but renaming or
    // dropping one of these fails.
    for (const char *name : {"windowStart", "windowEnd", "staged", "timeInBedMinutes", "totalSleepMinutes",
                             "sleepEfficiency", "sleepLatencyMinutes", "remLatencyMinutes", "wasoMinutes",
                             "stageMinutesW", "stageMinutesN1", "stageMinutesN2", "stageMinutesN3", "stageMinutesR",
                             "meanSpO2", "lowestSpO2", "t90Minutes", "t88Minutes", "t80Minutes", "percentBelow90",
                             "odi3PerHour", "odi4PerHour", "odi3Events", "odi4Events", "odiBasis", "meanSpO2ByStageW",
                             "meanSpO2ByStageNREM", "meanSpO2ByStageREM", "odi3Supine", "odi3NonSupine",
                             "meanEventDepth", "meanEventSeconds", "desaturationAreaPerHour"})
        EXPECT_TRUE(names.count(name)) << name;

    // Staged: per hour of sleep (110 minutes), the dip at 300 s in wake left out.
    EXPECT_EQ(Value(a, "staged"), "true");
    EXPECT_EQ(Value(a, "odiBasis"), "sleep");
    EXPECT_EQ(Value(a, "totalSleepMinutes"), "110");
    EXPECT_EQ(Value(a, "odi3Events"), "11");
    // 11 events in 110 minutes is 6 per hour. The divisor 60.0 matters: in integers 110 / 60 would
    // be 1.
    EXPECT_EQ(Value(a, "odi3PerHour"), RealText(11 / (110 / 60.0)));
    EXPECT_EQ(Value(a, "windowStart"), "2026-01-15T22:00:00");
    // The end is exclusive: 240 epochs of 30 s after 22:00 is midnight, so the date moves on.
    EXPECT_EQ(Value(a, "windowEnd"), "2026-01-16T00:00:00");
    // Not staged: per hour of valid time, every dip; what needs stages is empty.
    EXPECT_EQ(Value(b, "staged"), "false");
    EXPECT_EQ(Value(b, "odiBasis"), "valid recording time");
    EXPECT_EQ(Value(b, "odi3Events"), "12");
    // 12 dips over the full two hours.
    EXPECT_EQ(Value(b, "odi3PerHour"), "6");
    EXPECT_EQ(Value(b, "odi3Supine"), "6");
    // With no non-supine time there is no rate to give, so the cell is empty and not 0.
    EXPECT_EQ(Value(b, "odi3NonSupine"), "");
    for (const char *empty : {"totalSleepMinutes", "sleepEfficiency", "stageMinutesN2", "meanSpO2ByStageREM"})
        EXPECT_EQ(Value(b, empty), "") << empty;
}

TEST(NightColumns, CsvQuotesAndJsonEscapes)
{
    const EpochTable t = Night(false);
    const NightSummary n = SummariseNight(t);
    const std::string header = NightCsvHeader(t, n), row = NightCsvRow(t, n);
    // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with".
    EXPECT_EQ(header.rfind("study,file,windowStart,windowEnd,", 0), 0u) << header;
    // The study cell holds the last path component, the file cell the whole path. Both are wrapped
    // in quotes with inner quotes doubled, so a,"b" becomes "a,""b""".
    EXPECT_EQ(row.rfind("\"a,\"\"b\"\"\",\"/data/a,\"\"b\"\".epo\",2026-01-15T22:00:00,", 0), 0u) << row;
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 1);
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1);

    const std::string json = NightFiguresJson(t, n);
    // Each fragment is searched for on its own, so the order of keys is free while spelling and
    // spacing are fixed. Figures that need stages must stay as keys with null, not vanish or turn
    // into 0.
    for (const char *part : {"\"file\": \"/data/a,\\\"b\\\".epo\"", "\"study\": \"a,\\\"b\\\"\"",
                             "\"window\": {\"start\": \"2026-01-15T22:00:00\", \"end\": \"2026-01-16T00:00:00\"",
                             "\"staged\": false", "\"totalSleepMinutes\": null",
                             "\"stageMinutes\": {\"W\": null, \"N1\": null, \"N2\": null, \"N3\": null, \"R\": null}",
                             "\"odiBasis\": \"valid recording time\"", "\"odi3Events\": 12", "\"odi4Events\": 12",
                             "\"odi3PerHour\": 6", "\"meanSpO2ByStage\": {\"W\": null, \"NREM\": null, \"REM\": null}",
                             "\"odi3NonSupine\": null", "\"notes\": []"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    // The text is one bare object, with nothing after the closing brace, not even a newline.
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
}

TEST(NightColumns, EventListAgreesWithTheFigures)
{
    const EpochTable t = Night(true);
    const NightSummary n = SummariseNight(t);
    const std::string csv = NightEventsCsv(t, n);
    std::vector<std::string> lines;
    // Splits at newlines and relies on the last row ending in one too, since the next start is
    // taken from the newline found.
    for (size_t at = 0; at < csv.size();) {
        const size_t end = csv.find('\n', at);
        lines.push_back(csv.substr(at, end - at));
        at = end + 1;
    }
    // The header and all 12 dips, the wake one included. Fatal, because rows 1 and 2 are read by
    // index below.
    ASSERT_EQ(lines.size(), 1 + 12u);
    EXPECT_EQ(lines[0], "event,start,startSecond,epoch,durationSeconds,baseline,nadir,depth,area,drop3,drop4,stage,"
                        "position,counted");
    // The first dip lies in wake: listed, not counted. Its baseline holds the
    // lead-in second: (119 x 96 + 93.5) / 120 = 95.979; its area 20 s x 4.979.
    EXPECT_EQ(lines[1].rfind("1,2026-01-15T22:05:01,301,11,20,95.98,91.00,4.98,1.660,", 0), 0u) << lines[1];
    // The two ones are the 3 and 4 point rules, both met by a drop of 4.98; the closing 0 says
    // that the wake event is left out of the indices.
    EXPECT_NE(lines[1].find(",1,1,wake,Supine,0"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",1,1,N2,Supine,1"), std::string::npos) << lines[2];
    size_t counted3 = 0;
    // Starts at 1 to skip the header. `counted` is the last column, so a row ending in ",1" is a
    // counted one; the size test keeps size() - 2 from wrapping. Every dip here meets the 3-point
    // rule, so the sum can be compared with odi3Events: 11.
    for (size_t i = 1; i < lines.size(); ++i)
        counted3 += lines[i].size() > 2 && lines[i].compare(lines[i].size() - 2, 2, ",1") == 0;
    EXPECT_EQ(counted3, n.figures.odi3Events);

    const std::string json = NightEventsJson(t, n);
    // The same event as in the CSV, with flags as true and false. Epochs count from one: 301 / 30
    // is 10, hence epoch 11. The area is in point-minutes: 20 x 4.979 / 60 = 1.660.
    for (const char *part : {"\"odi3Events\": 11", "\"odi4Events\": 11", "\"staged\": true", "\"odiBasis\": \"sleep\"",
                             "{\"event\": 1, \"start\": \"2026-01-15T22:05:01\", \"startSecond\": 301, \"epoch\": 11, "
                             "\"durationSeconds\": 20, \"baseline\": 95.98, \"nadir\": 91.00, \"depth\": 4.98, "
                             "\"area\": 1.660, \"drop3\": true, \"drop4\": true, \"stage\": \"wake\", "
                             "\"position\": \"Supine\", \"counted\": false}"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json.substr(0, 800);
}
