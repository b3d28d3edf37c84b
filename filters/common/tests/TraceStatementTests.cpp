// The trace statement, the failure line and the event-log report, as the
// module's units use them.

#include <NvTrace.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

// Writes trace, failure and event-log lines through the macros and checks what comes out at the
// far end. TraceFile points CNvLogManager at a temporary file that its tests read back; the report
// test collects through an event sink, and the setting tests run a separate probe program, because
// this process has already loaded the library. Expected line numbers are taken as __LINE__ + 1
// directly above a statement, so nothing may be put between the two.
NV_TRACE_UNIT("TraceStatementTests");

namespace {

const char kUnitPath[] = "filters/common/tests/TraceStatementTests.cpp";

class TraceFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char path[] = "/tmp/nvtrace-common-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = path;
        ASSERT_TRUE(CNvLogManager::Configure(m_path.c_str()));
    }
    void TearDown() override
    {
        // Stops tracing before the file goes, so later tests in this process don't write to it.
        CNvLogManager::Configure("off");
        unlink(m_path.c_str());
    }
    std::vector<std::string> Lines() const
    {
        // The trace is still configured here, so each line has to be in the file by the time its
        // statement returns.
        std::ifstream in(m_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // "<unit path>:<line> <text>" as the end of a trace line.
    static std::string Tail(int line, const std::string &text)
    {
        // Only the end of a line is compared, since the time and thread id before it vary from run
        // to run.
        return std::string(kUnitPath) + ":" + std::to_string(line) + " " + text;
    }
    static bool EndsWith(const std::string &s, const std::string &tail)
    {
        // The size test comes first: without it a short s would make the unsigned subtraction
        // wrap.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    std::string m_path;
};

TEST_F(TraceFile, StatementTagsTheLineWithTheUnitPathAndItsLine)
{
    const int first = __LINE__ + 1;
    NV_TRACE("CLegacyFileReader::Close");
    const int second = __LINE__ + 1;
    NV_TRACE("Source: Current sampleStamp:%d out of %d\n", 300, 900);

    // The slots keep what the last statement stored.
    EXPECT_EQ((INT_PTR)TlsGetValue(g_dwTlsIndexLine), second);
    EXPECT_STREQ((const char *)TlsGetValue(g_dwTlsIndexFile), kUnitPath);
    EXPECT_EQ(TlsGetValue(g_dwTlsIndexFile), (LPVOID)s_szNvTraceSourcePath);

    std::vector<std::string> lines = Lines();
    // Two lines, not three: the first format has no line feed and the second has one, yet each
    // statement makes exactly one line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(EndsWith(lines[0], Tail(first, "CLegacyFileReader::Close"))) << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], Tail(second, "Source: Current sampleStamp:300 out of 900"))) << lines[1];
}

TEST_F(TraceFile, FailureLinesPrintTheOperationTheHresultAndItsText)
{
    const char *pszOperation = "INvDataStore::CloseDataStore";
    // The loop reaches one statement twice, so entries 0 and 1 hold the same line number; 2 and 3
    // come from the second handler.
    std::vector<int> handlerLines;
    for (HRESULT hr : {(HRESULT)0x8004022a, E_POINTER}) {
        try {
            _com_issue_error(hr);
        } catch (_com_error &e) {
            handlerLines.push_back(__LINE__ + 1);
            NV_TRACE_FAILURE("CLegacyFileReader::Close Error - %s:0x%08x (%s)\n", pszOperation, e);
        }
    }
    try {
        _com_issue_error(E_POINTER);
    } catch (_com_error &e) {
        handlerLines.push_back(__LINE__ + 1);
        NV_TRACE_FAILURE("CLegacyFileReader::Init Error - %s:0x%08x (%s)", "INvStoreHeader::get_StudyTimeZoneInfo", e);
        handlerLines.push_back(__LINE__ + 1);
        NV_TRACE_FAILURE_HR("CLegacyFileReader::GetChannelInfo Error: 0x%08x (%s)\n", e);
    }

    // Taken from NvErrorText rather than spelled out, so the test holds whatever wording the
    // system has.
    const std::string pointerText = (LPCSTR)NvErrorText(E_POINTER);
    const std::string expected[] = {
        Tail(handlerLines[0], "CLegacyFileReader::Close Error - INvDataStore::CloseDataStore:0x8004022a (" +
                                  std::string(NvErrorText((HRESULT)0x8004022a)) + ")"),
        Tail(handlerLines[1], "CLegacyFileReader::Close Error - INvDataStore::CloseDataStore:0x80004003 (" +
                                  pointerText + ")"),
        Tail(handlerLines[2],
             "CLegacyFileReader::Init Error - INvStoreHeader::get_StudyTimeZoneInfo:0x80004003 (" + pointerText + ")"),
        Tail(handlerLines[3], "CLegacyFileReader::GetChannelInfo Error: 0x80004003 (" + pointerText + ")"),
    };
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(EndsWith(lines[i], expected[i])) << lines[i] << "\nexpected end: " << expected[i];
}

TEST_F(TraceFile, TwoThreadsKeepTheirOwnLineNumbers)
{
    const int kRounds = 500;
    // Releases both threads together in every round, which makes their stores likely to overlap.
    // Both loops must run kRounds times, or one thread would wait forever.
    std::barrier sync(2);
    int lineA = 0, lineB = 0;
    bool ownA = true, ownB = true;
    DWORD tidA = 0, tidB = 0;
    std::thread a([&] {
        tidA = GetCurrentThreadId();
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            lineA = __LINE__ + 1;
            NV_TRACE("thread A %d", i);
            // With a slot shared between threads this could read the other thread's line. One
            // mismatch keeps ownA false for good.
            ownA = ownA && (INT_PTR)TlsGetValue(g_dwTlsIndexLine) == lineA;
        }
    });
    std::thread b([&] {
        tidB = GetCurrentThreadId();
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            lineB = __LINE__ + 1;
            NV_TRACE("thread B %d", i);
            ownB = ownB && (INT_PTR)TlsGetValue(g_dwTlsIndexLine) == lineB;
        }
    });
    a.join();
    b.join();
    EXPECT_TRUE(ownA);
    EXPECT_TRUE(ownB);

    std::map<std::string, int> counts;
    // Groups: 1 thread id, 2 path, 3 line, 4 letter. The date and time before them are left to
    // regex_search to skip.
    const std::regex form(R"(\[tid (\d+)\] (\S+):(\d+) thread ([AB]) \d+$)");
    for (const std::string &line : Lines()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, form)) << line;
        const bool isA = m[4] == "A";
        EXPECT_EQ(std::stoul(m[1]), isA ? tidA : tidB) << line;
        EXPECT_EQ(m[2], kUnitPath);
        EXPECT_EQ(std::stoi(m[3]), isA ? lineA : lineB) << line;
        ++counts[m[4]];
    }
    EXPECT_EQ(counts["A"], kRounds);
    EXPECT_EQ(counts["B"], kRounds);
}

// ---- the event-log report ----

struct Report {
    int priority;
    std::string message;
};
// At namespace scope so that the sink, a lambda without captures, can reach it.
std::vector<Report> g_reports;

TEST(EventLogReport, ReportsTheUnitAndLineWithTheEventCode)
{
    g_reports.clear();
    CVmtException::SetEventSink([](int priority, const char *message) { g_reports.push_back({priority, message}); });
    const int line = __LINE__ + 1;
    NV_REPORT_TO_EVENT_LOG();
    // Removed before the ASSERT, whose early return would otherwise leave the sink installed.
    CVmtException::SetEventSink(nullptr);

    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].priority, 3);
    EXPECT_EQ(g_reports[0].message, "event 0xC1010001 at " + std::string(kUnitPath) + ":" + std::to_string(line));
}

// ---- the library reads NV_TRACE when it loads ----

// Runs the probe with the given environment assignment and returns what it
// wrote to stderr.
std::string RunProbe(const std::string &environment)
{
    // The order of the redirections matters: stderr goes to the pipe first, then stdout alone to
    // /dev/null. Swapped, both would be discarded.
    std::string command = environment + " " NV_TRACE_PROBE " 2>&1 >/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int status = pclose(pipe);
    // Marks a failed run in the result, so a probe that fails silently can't pass for the expected
    // empty output.
    if (status != 0)
        out += "<exit status " + std::to_string(status) + ">";
    return out;
}

TEST(TraceSetting, AProgramTracesToStderrOnlyWhenAsked)
{
    const std::string out = RunProbe("env NV_TRACE=stderr");
    const std::regex form(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid \d+\] filters/common/tests/TraceProbe\.cpp:(\d+) TraceProbe::main 12 channels\n)"
        R"(\S+ \S+ \[tid \d+\] filters/common/tests/TraceProbe\.cpp:(\d+) TraceProbe::main done\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, form)) << out;
    // Holds because the probe's two statements stand on adjacent lines; they must stay so.
    EXPECT_EQ(std::stoi(m[2]), std::stoi(m[1]) + 1);

    // The -u drops a value inherited from the environment of the test run.
    EXPECT_EQ(RunProbe("env -u NV_TRACE"), "");
    EXPECT_EQ(RunProbe("env NV_TRACE=off"), "");
    EXPECT_EQ(RunProbe("env NV_TRACE="), "");
}

TEST(TraceSetting, AProgramAppendsToTheTraceFile)
{
    char path[] = "/tmp/nvtrace-probe-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Two runs of two lines each give the 4 expected below; a library that truncated the file on
    // opening would leave 2.
    EXPECT_EQ(RunProbe(std::string("env NV_TRACE=") + path), "");
    EXPECT_EQ(RunProbe(std::string("env NV_TRACE=") + path), "");
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        lines += line.find("filters/common/tests/TraceProbe.cpp:") != std::string::npos;
    EXPECT_EQ(lines, 4);
    unlink(path);
}

} // namespace
