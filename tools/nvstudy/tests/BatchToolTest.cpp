// nvstudy analyze over batches, end to end: folders of studies and EDFs,
// sample lists, imports made once, the cohort table and a batch stopped by
// SIGINT.
#include "EdfNight.h"

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::ToolFolderTest;
using nvtooltest::WriteFile;

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The CSV rows of a cohort table by id (the first cell; no quoted commas
// in the ids the tests use), the header under "".
std::map<std::string, std::string> RowsById(const std::string &csv)
{
    std::map<std::string, std::string> rows;
    bool header = true;
    for (const std::string &line : Lines(csv)) {
        rows[header ? std::string() : line.substr(0, line.find(','))] = line;
        header = false;
    }
    return rows;
}

class Batch : public ToolFolderTest {
protected:
    Batch() : ToolFolderTest("batch") {}

    // Starts the tool with stdout to a pipe (returned in *pOut) and
    // stderr to a file.
    pid_t Start(std::vector<std::string> args, int *pOut) const
    {
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        const std::string errPath = Path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), NVSTUDY_EXE);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, NVSTUDY_EXE, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        *pOut = fds[0];
        return pid;
    }
    // Reads stdout to its end (calling onLine for each line) and waits.
    Result Finish(pid_t pid, int out, const std::function<void(const std::string &)> &onLine = {}) const
    {
        Result r;
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                r.out += pending.substr(0, nl + 1);
                if (onLine)
                    onLine(pending.substr(0, nl));
            }
        }
        r.out += pending;
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = ReadFile(Path(".stderr"));
        return r;
    }
    Result Run(const std::vector<std::string> &args) const
    {
        int out = -1;
        const pid_t pid = Start(args, &out);
        return Finish(pid, out);
    }
    void Make(const std::string &study, const std::string &hours, const std::string &seed = "1") const
    {
        const Result r = Run({"make", study, "--hours", hours, "--rate", "1", "--seed", seed});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // d1/n and d2/n, two studies of one base name, and the folder o.
    void TwoStudiesOfOneName() const
    {
        fs::create_directories(Path("d1"));
        fs::create_directories(Path("d2"));
        fs::create_directories(Path("o"));
        Make(Path("d1/n"), "0.05");
        Make(Path("d2/n"), "0.05", "2");
    }
    // Every file under the folder (relative names), the tool's stderr left out.
    std::set<std::string> Files() const
    {
        std::set<std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(m_dir))
            if (e.path().filename() != ".stderr")
                files.insert(fs::relative(e.path(), m_dir).string());
        return files;
    }
};

// A folder of two studies, an EDF, a broken EDF, an unrelated file and a
// subfolder: each EDF and study is a night, the EDF is imported with only
// the oximetry channels at their own rate, the broken EDF is a failed row,
// the unrelated file is left alone, and the subfolder counts with -r only.
TEST_F(Batch, AFolderAnalysesItsStudiesAndEdfsAndNothingElse)
{
    fs::create_directories(Path("night/sub"));
    Make(Path("night/a"), "0.5");
    Make(Path("night/b"), "0.25", "2");
    Make(Path("night/sub/c"), "0.25", "3");
    WriteFile(Path("night/e.edf"), EdfNight(300, 0));
    WriteFile(Path("night/broken.edf"), EdfNight(300, 0).substr(0, 600));
    WriteFile(Path("night/readme.txt"), "not a night\n");

    Result r = Run({"analyze", Path("night"), "-j", "2", "--figures", Path("cohort.csv")});
    EXPECT_EQ(r.code, 1) << r.err;
    const std::vector<std::string> out = Lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0].rfind(Path("night/a") + ": 60 epochs of 30 s", 0), 0u) << out[0];
    EXPECT_EQ(out[1].rfind(Path("night/b") + ": 30 epochs", 0), 0u) << out[1];
    EXPECT_EQ(out[2].rfind(Path("night/e.edf") + ": 10 epochs", 0), 0u) << out[2];
    EXPECT_NE(out[2].find("imported from the EDF"), std::string::npos) << out[2];
    std::vector<std::string> errors; // the modules' note aside
    for (const std::string &line : Lines(r.err))
        if (line.find("not registered yet") == std::string::npos)
            errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(errors[0].rfind("nvstudy: " + Path("night/broken.edf") + ": ", 0), 0u) << errors[0];

    // Only the channels the analysis uses, each at its own rate.
    const Result info = Run({"info", Path("night/e.edf")});
    EXPECT_NE(info.out.find("Channels:     3 (3 wave, 0 other)"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("EEG"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("300 samples at 1/s"), std::string::npos) << info.out;

    const std::map<std::string, std::string> rows = RowsById(ReadFile(Path("cohort.csv")));
    ASSERT_EQ(rows.size(), 5u) << ReadFile(Path("cohort.csv"));
    EXPECT_EQ(rows.at("").rfind("id,study,", 0), 0u);
    EXPECT_EQ(rows.at("").substr(rows.at("").size() - 6), ",error");
    EXPECT_EQ(rows.at(Path("night/a")).back(), ',') << "no error for a night that succeeded";
    EXPECT_NE(rows.at(Path("night/broken.edf")).find(Path("night/broken.edf") + ": "), std::string::npos);
    EXPECT_EQ(ReadFile(Path("night/readme.txt")), "not a night\n");
    for (const std::string &f : Files())
        EXPECT_EQ(f.find("broken.edf."), std::string::npos) << f << ": left by the broken EDF";
    EXPECT_FALSE(fs::exists(Path("night/sub/c.epo")));

    r = Run({"analyze", "-r", Path("night/sub"), Path("night/a")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(Path("night/sub/c.epo")));
    const Result flat = Run({"analyze", Path("night/sub")});
    EXPECT_EQ(flat.code, 0) << flat.err; // c is in the folder itself
    fs::create_directories(Path("empty/deeper"));
    const Result empty = Run({"analyze", Path("empty")});
    EXPECT_EQ(empty.code, 1);
    EXPECT_NE(empty.err.find(Path("empty") + ": the folder holds no EDF file and no study (-r looks into its subfolders)"),
              std::string::npos)
        << empty.err;
}

// A sample list in a folder of its own, with paths relative to it, a
// missing recording and a lights-off time: rows in the list's order, the
// missing one a row with its error, the window applied to the figures.
TEST_F(Batch, ASampleListNamesTheNightsOfTheCohortTable)
{
    fs::create_directories(Path("cohort/lists"));
    fs::create_directories(Path("cohort/edf"));
    WriteFile(Path("cohort/edf/p1.edf"), EdfNight(1800, 0));
    Make(Path("cohort/s2"), "0.5");
    WriteFile(Path("cohort/lists/nights.tsv"), "# the pilot\n"
                                               "id\trecording\tlights_off\n"
                                               "p1\t../edf/p1.edf\t\n"
                                               "p1-late\t../edf/p1.edf\t22:45\n"
                                               "s2\t../s2\n"
                                               "gone\t../edf/gone.edf\t\r\n");
    Result r = Run({"analyze", "--list", Path("cohort/lists/nights.tsv"), "--figures", Path("c.csv"), "--out",
                    m_dir});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("is also that of p1"), std::string::npos) << r.err; // one EDF, one epoch file
    EXPECT_NE(r.err.find("gone.edf: file not found"), std::string::npos) << r.err;
    const std::vector<std::string> rows = Lines(ReadFile(Path("c.csv")));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].rfind("p1," + Path("p1.edf") + ",", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("p1-late,,", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("s2,", 0), 0u) << rows[3];
    EXPECT_EQ(rows[4].rfind("gone,", 0), 0u) << rows[4];

    // The window from lights off on: the same night, fewer valid hours.
    WriteFile(Path("cohort/lists/late.tsv"), "p1-late\t../edf/p1.edf\t\t22:45\n");
    r = Run({"analyze", "--list", Path("cohort/lists/late.tsv"), "--figures", Path("late.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> late = Lines(ReadFile(Path("late.csv")));
    ASSERT_EQ(late.size(), 2u);
    auto column = [&](const char *name) {
        std::istringstream header(late[0]);
        size_t k = 0;
        for (std::string cell; std::getline(header, cell, ','); ++k)
            if (cell == name)
                return k;
        return std::string::npos;
    };
    const size_t hoursColumn = column("validMinutes"), endColumn = column("windowEndEpoch");
    ASSERT_NE(hoursColumn, std::string::npos) << late[0];
    ASSERT_NE(endColumn, std::string::npos) << late[0];
    auto cell = [](const std::string &row, size_t k) {
        std::istringstream in(row);
        std::string c;
        for (size_t i = 0; i <= k; ++i)
            std::getline(in, c, ',');
        return c;
    };
    EXPECT_LT(std::stod(cell(late[1], hoursColumn)), std::stod(cell(rows[1], hoursColumn))) << late[1];
    EXPECT_EQ(cell(late[1], endColumn), cell(rows[1], endColumn)) << "the same end";

    // A list at fault is refused whole, with nothing written.
    for (const std::string &bad : {std::string("id\trecording\nx\ta.edf\nx\tb.edf\n"),
                                   std::string("id\tnight\nx\ta.edf\n"), std::string("x\n"),
                                   std::string("# nothing\n")}) {
        WriteFile(Path("bad.tsv"), bad);
        r = Run({"analyze", "--list", Path("bad.tsv"), "--figures", Path("bad.csv")});
        EXPECT_EQ(r.code, 1) << bad;
        EXPECT_EQ(r.err.rfind("nvstudy: " + Path("bad.tsv"), 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(Path("bad.csv")));
    }
}

// An import is made once: a second run takes it, an EDF that changed is
// imported again, and a study of that name that no import made is left
// alone.
TEST_F(Batch, AnEarlierImportIsReusedUntilItsEdfChanges)
{
    WriteFile(Path("n.edf"), EdfNight(600, 0));
    Result r = Run({"analyze", Path("n.edf"), "--figures", Path("1.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("imported from the EDF"), std::string::npos) << r.out;
    struct stat first {};
    ASSERT_EQ(stat(Path("n.edf.erd").c_str(), &first), 0);

    r = Run({"analyze", Path("n.edf"), "--figures", Path("2.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("the earlier import " + Path("n.edf") + " reused"), std::string::npos) << r.out;
    struct stat second {};
    ASSERT_EQ(stat(Path("n.edf.erd").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(Path("1.csv")), ReadFile(Path("2.csv")));

    // The import is not flushed to disk, so a crash may leave it holding
    // zeros or cut its record short: either is imported again, never taken.
    for (const std::string &damage : {std::string("zeros"), std::string("record")}) {
        SCOPED_TRACE(damage);
        if (damage == "zeros") {
            std::string erd = ReadFile(Path("n.edf.erd"));
            std::fill(erd.begin() + static_cast<std::ptrdiff_t>(erd.size() / 2), erd.end(), '\0');
            WriteFile(Path("n.edf.erd"), erd);
        } else {
            WriteFile(Path("n.edf.source"), ReadFile(Path("n.edf.source")).substr(0, 5));
        }
        r = Run({"analyze", Path("n.edf"), "--figures", Path("again.csv")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("imported from the EDF"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(Path("1.csv")), ReadFile(Path("again.csv")));
    }

    // Other values of the same size and header, written anew: the
    // modification time tells the change.
    WriteFile(Path("n.edf"), EdfNight(600, 0x15));
    r = Run({"analyze", Path("n.edf"), "--figures", Path("3.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("imported from the EDF"), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(Path("1.csv")), ReadFile(Path("3.csv")));

    // A changed header with size and time kept is a change too.
    std::string bytes = ReadFile(Path("n.edf"));
    struct stat before {};
    ASSERT_EQ(stat(Path("n.edf").c_str(), &before), 0);
    bytes.replace(8, 7, "Y Y Y Y");
    WriteFile(Path("n.edf"), bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("n.edf").c_str(), times, 0), 0);
    r = Run({"analyze", Path("n.edf")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("imported from the EDF"), std::string::npos) << r.out;

    // Another EDF of the same name into the same folder does not replace
    // the import of the first.
    fs::create_directories(Path("other"));
    fs::create_directories(Path("out"));
    WriteFile(Path("other/n.edf"), EdfNight(120, 7));
    ASSERT_EQ(Run({"analyze", Path("n.edf"), "--out", Path("out")}).code, 0);
    r = Run({"analyze", Path("other/n.edf"), "--out", Path("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the study " + Path("out/n.edf") + " is the import of " + Path("n.edf") +
                         ", another EDF of that name"),
              std::string::npos)
        << r.err;

    // A study that was not imported from the EDF is not replaced.
    Make(Path("m.edf"), "0.1");
    WriteFile(Path("m.edf"), EdfNight(60, 0));
    const std::string study = ReadFile(Path("m.edf.erd"));
    r = Run({"analyze", Path("m.edf")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the study " + Path("m.edf") + " is there and was not imported from this EDF"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(Path("m.edf.erd")), study);
}

// The cohort table of a batch run with -j holds for each night the row of
// that night analysed alone.
TEST_F(Batch, CohortRowsAreTheFiguresOfEachNightAlone)
{
    std::vector<std::string> nights;
    for (int i = 0; i < 4; ++i) {
        nights.push_back(Path("n" + std::to_string(i) + ".edf"));
        WriteFile(nights.back(), EdfNight(900 + 300 * i, 3 * i));
    }
    std::vector<std::string> args = {"analyze", "-j", "4", "--figures", Path("all.csv"), "--report"};
    args.insert(args.end(), nights.begin(), nights.end());
    const Result all = Run(args);
    ASSERT_EQ(all.code, 0) << all.err;
    const std::map<std::string, std::string> rows = RowsById(ReadFile(Path("all.csv")));
    ASSERT_EQ(rows.size(), nights.size() + 1);
    std::set<std::string> distinct;
    for (const std::string &night : nights) {
        const Result one = Run({"analyze", night, "--figures", Path("one.csv")});
        ASSERT_EQ(one.code, 0) << one.err;
        const std::map<std::string, std::string> alone = RowsById(ReadFile(Path("one.csv")));
        EXPECT_EQ(alone.at(""), rows.at(""));
        EXPECT_EQ(alone.at(night), rows.at(night));
        distinct.insert(rows.at(night).substr(night.size()));
        // ... and the figures of `report --csv` of its epoch file, column for column.
        const Result report = Run({"report", night + ".epo", "--csv"});
        ASSERT_EQ(report.code, 0) << report.err;
        const std::vector<std::string> table = Lines(report.out);
        ASSERT_EQ(table.size(), 2u) << report.out;
        auto figures = [](const std::string &row) { return row.substr(row.find(',', row.find(',') + 1) + 1); };
        EXPECT_EQ(figures(rows.at("")), figures(table[0]) + ",error");
        EXPECT_EQ(figures(rows.at(night)), figures(table[1]) + ",") << "no error";
        const std::string pdf = ReadFile(night + ".pdf");
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u) << night << ".pdf";
    }
    EXPECT_EQ(distinct.size(), nights.size()) << "every night has figures of its own";
}

// A real SIGINT in the middle of a batch: the nights reported keep their
// epoch files, no other night leaves a file, no cohort table is written and
// the exit code says the run was interrupted.
TEST_F(Batch, AnInterruptedBatchKeepsFinishedNightsAndLeavesNothingElse)
{
    constexpr int kNights = 40;
    std::vector<std::string> args = {"analyze", "--figures", Path("c.csv")};
    for (int i = 0; i < kNights; ++i) {
        Make(Path("s" + std::to_string(i)), "2", std::to_string(i + 1));
        args.push_back(Path("s" + std::to_string(i)));
    }
    const std::set<std::string> before = Files();
    int out = -1;
    const pid_t pid = Start(args, &out);
    ASSERT_GT(pid, 0);
    bool sent = false;
    const Result r = Finish(pid, out, [&](const std::string &) {
        if (!sent)
            kill(pid, SIGINT);
        sent = true;
    });
    ASSERT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("nvstudy: interrupted: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the cohort table " + Path("c.csv") + " is not written"), std::string::npos) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 1u);
    ASSERT_LT(lines.size(), static_cast<size_t>(kNights)) << "the batch ended before the signal";
    std::set<std::string> expected = before;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(Path("s" + std::to_string(i)) + ": ", 0), 0u) << lines[i];
        expected.insert("s" + std::to_string(i) + ".epo");
    }
    EXPECT_EQ(Files(), expected);
}

// The modules are checked while the first nights are imported: when the
// check fails, the batch fails with its words once, analyses no night,
// writes no epoch file and no cohort table, and starts no night after it.
TEST_F(Batch, ABatchWhoseModulesCannotBeReadyAnalysesNoNight)
{
    Make(Path("a"), "0.25");
    for (int i = 0; i < 6; ++i)
        WriteFile(Path("e" + std::to_string(i) + ".edf"), EdfNight(300, 0));
    fs::create_directories(Path("hive.reg")); // a folder for the hive: every registry call fails
    std::vector<std::string> args = {"analyze", Path("a"), "-j", "2", "--figures", Path("cohort.csv")};
    for (int i = 0; i < 6; ++i)
        args.push_back(Path("e" + std::to_string(i) + ".edf"));
    const char *hive = getenv("NV_REGISTRY");
    const std::string saved = hive ? hive : "";
    setenv("NV_REGISTRY", Path("hive.reg").c_str(), 1);
    const Result r = Run(args);
    if (hive)
        setenv("NV_REGISTRY", saved.c_str(), 1);
    else
        unsetenv("NV_REGISTRY");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string why = "cannot create the study data store";
    ASSERT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(why, r.err.find(why) + 1), std::string::npos) << r.err;
    size_t imports = 0;
    for (const auto &e : fs::directory_iterator(m_dir)) {
        EXPECT_NE(e.path().extension(), ".epo") << e.path();
        imports += e.path().extension() == ".source";
    }
    EXPECT_FALSE(fs::exists(Path("cohort.csv")));
    EXPECT_LE(imports, 2u); // those under way when the check ended, at most one a worker
}

// Two studies of one base name into one --out folder: the second is
// refused, as its epoch file is the first's. With the refused night last
// and no progress bar (--quiet), the batch still ends, on one CPU too,
// where the worker that passes over it runs after the reporting thread
// has gone back to sleep. Each run is bounded; a run that hangs fails.
TEST_F(Batch, ARefusedNightLastEndsTheBatchWithoutABar)
{
    TwoStudiesOfOneName();
    const std::string command = "timeout 5 taskset -c 0 '" + std::string(NVSTUDY_EXE) + "' analyze '" +
                                Path("d1/n") + "' '" + Path("d2/n") + "' --out '" + Path("o") + "' --quiet 2>'" +
                                Path("err") + "'";
    for (int run = 0; run < 8; ++run) {
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 124) << "run " << run << " did not end";
        ASSERT_EQ(WEXITSTATUS(status), 1) << ReadFile(Path("err"));
        EXPECT_NE(ReadFile(Path("err")).find(Path("d2/n") + ": its epoch file " + Path("o/n.epo") + " is also that of " +
                                             Path("d1/n") + ", named before it"),
                  std::string::npos)
            << ReadFile(Path("err"));
    }
}

// The same two nights in a list cut into slices: the slice that holds the
// second refuses it with the words and the row of one run of the whole
// list, though the first night is in the other slice.
TEST_F(Batch, ASliceRefusesANightWhoseEpochFileAnotherSliceWrites)
{
    TwoStudiesOfOneName();
    WriteFile(Path("l.tsv"), "id\trecording\nA\td1/n\nB\td2/n\n");
    const Result whole = Run({"analyze", "--list", Path("l.tsv"), "--out", Path("o"), "--figures", Path("all.csv"),
                              "--quiet"});
    ASSERT_EQ(whole.code, 1) << whole.err;
    fs::remove_all(Path("o"));
    fs::create_directories(Path("o"));
    const Result first = Run({"analyze", "--list", Path("l.tsv"), "--out", Path("o"), "--slice", "1/2", "--figures",
                              Path("p1.csv"), "--quiet"});
    EXPECT_EQ(first.code, 0) << first.err;
    const Result second = Run({"analyze", "--list", Path("l.tsv"), "--out", Path("o"), "--slice", "2/2", "--figures",
                               Path("p2.csv"), "--quiet"});
    EXPECT_EQ(second.code, 1) << second.err;
    EXPECT_NE(second.err.find("B: its epoch file " + Path("o/n.epo") + " is also that of A, named before it"),
              std::string::npos)
        << second.err;
    const std::map<std::string, std::string> all = RowsById(ReadFile(Path("all.csv")));
    const std::map<std::string, std::string> p2 = RowsById(ReadFile(Path("p2.csv")));
    ASSERT_EQ(p2.size(), 2u) << ReadFile(Path("p2.csv"));
    EXPECT_EQ(p2.at("B"), all.at("B"));
    EXPECT_EQ(RowsById(ReadFile(Path("p1.csv"))).at("A"), all.at("A"));
}

// A sample list's id with an escape sequence and a line break: the line
// of the night on stdout shows them as \xNN, as the error lines do.
TEST_F(Batch, TheNightsLineShowsControlCharactersInItsId)
{
    Make(Path("n"), "0.05");
    WriteFile(Path("e.tsv"), "id\trecording\nA\033[31mRED\tn\n");
    const Result r = Run({"analyze", "--list", Path("e.tsv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("A\\x1B[31mRED: ", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\033'), 0) << r.out;
}

} // namespace

// The job array's tasks run by hand, as Slurm runs them (the task id and
// count in the environment): each writes its slice, and the merged parts
// are the table of one run, in the list's order, with more tasks than
// nights too.
TEST_F(Batch, SlicesOfAListMergeIntoTheTableOfOneRun)
{
    std::string list = "id\trecording\n";
    for (int i = 0; i < 5; ++i) {
        WriteFile(Path("n" + std::to_string(i) + ".edf"), EdfNight(300 + 60 * i, i, 0));
        list += "N" + std::to_string(i) + "\tn" + std::to_string(i) + ".edf\n";
    }
    list += "gone\tgone.edf\n";
    WriteFile(Path("nights.tsv"), list);
    const Result whole = Run({"analyze", "--list", Path("nights.tsv"), "--figures", Path("whole.csv")});
    ASSERT_EQ(whole.code, 1) << whole.err;
    for (int tasks : {1, 4, 8}) {
        const std::string parts = Path("parts" + std::to_string(tasks));
        for (int k = 1; k <= tasks; ++k) {
            const std::string env = "SLURM_ARRAY_TASK_ID=" + std::to_string(k + 9) + " SLURM_ARRAY_TASK_MIN=10" +
                                    " SLURM_ARRAY_TASK_COUNT=" + std::to_string(tasks) + " NVSTUDY='" + NVSTUDY_EXE + "'";
            ASSERT_EQ(std::system((env + " '" + COHORT_ARRAY_SCRIPT + "' '" + Path("nights.tsv") + "' '" + parts +
                                   "' 2>/dev/null")
                                      .c_str()),
                      0)
                << tasks << " tasks, task " << k;
        }
        const int merged = std::system(("'" + std::string(COHORT_ARRAY_SCRIPT) + "' merge '" + parts + "' '" +
                                        Path("merged.csv") + "' > '" + Path("merge.out") + "'")
                                           .c_str());
        EXPECT_EQ(WEXITSTATUS(merged), 1) << "one night failed";
        EXPECT_EQ(ReadFile(Path("merge.out")),
                  Path("merged.csv") + ": 6 nights from " + std::to_string(tasks) + " parts, 1 failed\n");
        EXPECT_EQ(ReadFile(Path("merged.csv")), ReadFile(Path("whole.csv"))) << tasks << " tasks";
    }
    // Only the parts of one array are merged: with one missing, with a
    // part left by an earlier array of another size, or with another file
    // named as a part, the merge names it and writes nothing.
    fs::remove(Path("merged.csv"));
    const auto merge = [&](const std::string &folder) {
        const int status = std::system(("'" + std::string(COHORT_ARRAY_SCRIPT) + "' merge '" + Path(folder) + "' '" +
                                        Path("merged.csv") + "' 2>'" + Path("merge.err") + "' >/dev/null")
                                           .c_str());
        return WEXITSTATUS(status);
    };
    const std::string script = COHORT_ARRAY_SCRIPT;
    fs::copy(Path("parts4"), Path("missing"));
    fs::remove(Path("missing/part-3-of-4.csv"));
    fs::copy(Path("parts4"), Path("stale"));
    fs::copy_file(Path("parts8/part-6-of-8.csv"), Path("stale/part-6-of-8.csv"));
    fs::copy(Path("parts4"), Path("other"));
    WriteFile(Path("other/part-5.csv"), "id,study,error\nOLD,old,\n");
    const struct {
        const char *folder;
        std::string error;
    } refusals[] = {
        {"missing", script + ": " + Path("missing/part-3-of-4.csv") +
                        ": missing (the parts are part-1-of-4 to part-4-of-4)\n"},
        {"stale", script + ": " + Path("stale") +
                      ": parts of an array of 4 tasks and of one of 8 tasks; remove those of the earlier run\n"},
        {"other", script + ": " + Path("other/part-5.csv") +
                      ": not a part of an array (the parts are part-K-of-N.csv); remove it\n"},
    };
    for (const auto &refusal : refusals) {
        EXPECT_EQ(merge(refusal.folder), 1) << refusal.folder;
        EXPECT_EQ(ReadFile(Path("merge.err")), refusal.error) << refusal.folder;
        EXPECT_FALSE(fs::exists(Path("merged.csv"))) << refusal.folder;
    }
}
