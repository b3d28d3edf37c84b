// CVmtException and its report to the system log.

#include <NvLogManager.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Report {
    int priority;
    std::string message;
};
std::vector<Report> g_reports;

void Collect(int priority, const char *message)
{
    g_reports.push_back({priority, message});
}

class EventLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        CVmtException::SetEventSink(Collect);
    }
    void TearDown() override { CVmtException::SetEventSink(nullptr); }
};

TEST_F(EventLog, ReportCarriesCodeFileAndLine)
{
    {
        CVmtException report("filters/EpochFileWriter/EpochFileWriter.cpp", 412, 0xC1010001, nullptr, nullptr, 0, 3);
        report.AddToEventLog("filters/EpochFileWriter/EpochFileWriter.cpp", 412);
    }
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].priority, 3);
    EXPECT_EQ(g_reports[0].message, "event 0xC1010001 at filters/EpochFileWriter/EpochFileWriter.cpp:412");
}

TEST_F(EventLog, KeepsItsOwnCopiesOfTextAndData)
{
    std::string file = "unit.cpp", text = "channel creation failed";
    BYTE data[3] = {1, 2, 3};
    CVmtException report(file.c_str(), 7, 0xC1010002, text.c_str(), data, sizeof data, 99);
    file.assign("changed!");
    text.assign("changed, too");
    data[0] = 9;
    CVmtException copy(report);
    CVmtException assigned("x", 1, 0, nullptr, nullptr, 0, 3);
    assigned = copy;

    EXPECT_STREQ(assigned.GetFile(), "unit.cpp");
    EXPECT_STREQ(assigned.GetText(), "channel creation failed");
    ASSERT_EQ(assigned.GetDataSize(), 3u);
    EXPECT_EQ(static_cast<const BYTE *>(assigned.GetData())[0], 1);

    assigned.AddToEventLog("other.cpp", 8);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].priority, 3); // out of the log's range: an error
    EXPECT_EQ(g_reports[0].message, "event 0xC1010002 at other.cpp:8: channel creation failed (3 bytes of data)");
}

} // namespace
