// Runs the nvstudy binary of this build for the end-to-end tool tests: one
// run with its exit code, standard output and standard error, and the
// temporary folder a test works in. The folder belongs to the fixture and
// goes with it; the gtest thread calls everything here.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace nvtooltest {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs exe with args, standard output and standard error caught in the
// files outPath and errPath, which are read back and removed. A tool killed
// by a signal gives 128 plus the signal, one that cannot start -1.
inline Result RunTool(const std::string &exe, std::vector<std::string> args, const std::string &outPath,
                      const std::string &errPath)
{
    Result r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), exe);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

// Where a run's output is caught: in the test's folder, or beside it for
// tests that take the folder's write permission away.
enum class Capture { InFolder, BesideFolder };

// A fresh folder /tmp/nvstudy-<name>-XXXXXX for each test, and runs of the
// tool this build made (NVSTUDY_EXE).
class ToolFolderTest : public ::testing::Test {
protected:
    explicit ToolFolderTest(std::string name, Capture capture = Capture::InFolder)
        : m_name(std::move(name)), m_capture(capture)
    {
    }

    void SetUp() override
    {
        std::string tmpl = "/tmp/nvstudy-" + m_name + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    Result Run(std::vector<std::string> args) const
    {
        const std::string base = m_capture == Capture::InFolder ? m_dir + "/" : m_dir;
        return RunTool(NVSTUDY_EXE, std::move(args), base + ".stdout", base + ".stderr");
    }

    std::string m_dir;

private:
    std::string m_name;
    Capture m_capture;
};

} // namespace nvtooltest
