// Trace lines: their form, where they go, and many threads at once.

#include "TraceFile.h"

#include <NvLogManager.h>
#include <winbase.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kFile[] = "components/support/log/tests/TraceTests.cpp";

void SetSlots(int line, const char *file)
{
    TlsSetValue(g_dwTlsIndexLine, (LPVOID)(INT_PTR)line);
    TlsSetValue(g_dwTlsIndexFile, (LPVOID)file);
}

TEST(Trace, TheLibraryOwnsTwoSlots)
{
    EXPECT_NE(g_dwTlsIndexLine, TLS_OUT_OF_INDEXES);
    EXPECT_NE(g_dwTlsIndexFile, TLS_OUT_OF_INDEXES);
    EXPECT_NE(g_dwTlsIndexLine, g_dwTlsIndexFile);
}

TEST(Trace, LineCarriesTimeThreadFileLineAndText)
{
    CTraceFile file;
    ASSERT_TRUE(CNvLogManager::Configure(file.Path()));
    SetSlots(217, kFile);
    CNvLogManager::TraceLegacy("CLegacyFileReader::Init %d Wave Channels\n", 12);
    CNvLogManager::TraceLegacy("CEpochFileWriter::Commit");
    CNvLogManager::TraceLegacy("%s", "");
    SetSlots(0, nullptr);
    CNvLogManager::TraceLegacy("no source %08x", 0x8004022au);

    const std::string head = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[tid )" + std::to_string(GetCurrentThreadId()) + R"(\] )";
    const std::string where = std::string(kFile) + ":217 ";
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 4u) << file.Contents(); // one line each: no doubled line feed
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(head + where + "CLegacyFileReader::Init 12 Wave Channels$")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(head + where + "CEpochFileWriter::Commit$"))) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex(head + where + "$"))) << lines[2];
    EXPECT_TRUE(std::regex_search(lines[3], std::regex(head + R"(-:0 no source 8004022a$)"))) << lines[3];
}

TEST(Trace, LongLinesAreWrittenWhole)
{
    CTraceFile file;
    ASSERT_TRUE(CNvLogManager::Configure(file.Path()));
    const std::string text(20000, 'x');
    CNvLogManager::TraceLegacy("%s|end", text.c_str());
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(text + "|end"), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "|end");
}

TEST(Trace, SettingsChooseTheDestination)
{
    CTraceFile file;
    ASSERT_TRUE(CNvLogManager::Configure(file.Path()));
    EXPECT_TRUE(CNvLogManager::IsTracing());
    CNvLogManager::TraceLegacy("one");
    for (const char *off : {"off", "0", "", (const char *)nullptr}) {
        EXPECT_TRUE(CNvLogManager::Configure(off));
        EXPECT_FALSE(CNvLogManager::IsTracing());
        CNvLogManager::TraceLegacy("never written");
    }
    // The file is appended to, not replaced.
    ASSERT_TRUE(CNvLogManager::Configure(file.Path()));
    CNvLogManager::TraceLegacy("two");
    EXPECT_EQ(file.Lines().size(), 2u);

    // The environment is read again on request.
    setenv("NV_TRACE", "off", 1);
    CNvLogManager::Reconfigure();
    EXPECT_FALSE(CNvLogManager::IsTracing());
    setenv("NV_TRACE", file.Path(), 1);
    CNvLogManager::Reconfigure();
    CNvLogManager::TraceLegacy("three");
    setenv("NV_TRACE", "off", 1);
    CNvLogManager::Reconfigure();
    EXPECT_EQ(file.Lines().size(), 3u);

    // A file that cannot be opened leaves tracing off.
    EXPECT_FALSE(CNvLogManager::Configure("/nonexistent-dir/trace.log"));
    EXPECT_FALSE(CNvLogManager::IsTracing());
}

TEST(Trace, KeepsErrnoAndTheLastError)
{
    CTraceFile file;
    ASSERT_TRUE(CNvLogManager::Configure(file.Path()));
    errno = EBADF;
    SetLastError(1234);
    CNvLogManager::TraceLegacy("anything %d", 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Trace, EightThreadsLeaveOnlyWholeLines)
{
    CTraceFile file;
    setenv("NV_TRACE", file.Path(), 1);
    CNvLogManager::Reconfigure();
    setenv("NV_TRACE", "off", 1);

    const int kThreads = 8, kLines = 2000;
    const std::string padding(150, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < kLines; ++i) {
                SetSlots(1000 * t + i, kFile);
                CNvLogManager::TraceLegacy("thread %d line %d %s|\n", t, i, padding.c_str());
            }
        });
    for (auto &th : threads)
        th.join();
    CNvLogManager::Configure("off");

    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    const std::regex form(R"(^\S+ \S+ \[tid \d+\] \S+:(\d+) thread (\d) line (\d+) \.{150}\|$)");
    std::map<int, int> next; // per thread: the line number expected next
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        int t = std::stoi(m[2]), i = std::stoi(m[3]);
        EXPECT_EQ(std::stoi(m[1]), 1000 * t + i) << line; // each thread's own slot
        EXPECT_EQ(i, next[t]++) << line;
    }
}

TEST(Trace, ProcessesAppendingToOneFileLeaveOnlyWholeLines)
{
    CTraceFile file;
    const int kProcesses = 4, kLines = 1000;
    const std::string padding(300, '-');
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CNvLogManager::Configure(file.Path()); // a descriptor of its own
            for (int i = 0; i < kLines; ++i)
                CNvLogManager::TraceLegacy("process %d line %d %s|", p, i, padding.c_str());
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = file.Lines();
    ASSERT_EQ(lines.size(), size_t(kProcesses * kLines));
    const std::regex form(R"(^\S+ \S+ \[tid \d+\] \S+:\d+ process (\d) line (\d+) -{300}\|$)");
    std::map<int, int> next;
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]++);
    }
}

} // namespace
