// The host end to end, through the real filters and components: studies
// imported from CSV files (1 and 10 rows a second) are streamed through the
// average filter (nvstudy stream --summaries) and analysed into epoch files
// (nvstudy analyze), and the values are checked against the minimum,
// maximum, average, most frequent position and per-second trace that the
// test computes from the CSV rows itself. Batches: -j 4 gives the files of
// one-at-a-time runs, a failing study does not stop the others, and a study
// that is being analysed is refused to a second analysis.
#include <StudyWriter.h>

#include "Analysis.h"
#include <EpochFileReader.h>

#include "NvGuids.h"
#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator && separator == ',')
        parts.push_back("");
    return parts;
}

// A night as CSV columns: SpO2, pulse rate and body position, one row per
// sample, with the values the average filter will see (the CSV's floats).
struct Night {
    double rate;
    std::vector<float> spo2, pulse, position;

    static Night Make(double rate, int rows)
    {
        Night n{rate, {}, {}, {}};
        for (int r = 0; r < rows; ++r) {
            // A saturation that wanders between 88 and 99 with a fraction,
            // with a drop-out (0) and an implausible 100.5 now and then.
            float s = 88.0f + static_cast<float>((r * 37) % 113) / 10.0f + 0.123f;
            if (r % 47 == 5)
                s = 0.0f;
            if (r % 61 == 7)
                s = 100.5f;
            n.spo2.push_back(s);
            n.pulse.push_back(55.0f + static_cast<float>((r * 13) % 29) + 0.5f);
            // Positions change every few seconds; a few codes count for
            // nothing (0.5, 6, 7).
            static const float kCodes[] = {1, 2, 2, 3, 4, 0.5f, 5, 6, 3, 7, 2};
            n.position.push_back(kCodes[(r / static_cast<int>(rate * 4 + 1)) % 11]);
        }
        return n;
    }

    std::string Csv() const
    {
        std::string csv = "O2:SpO2,PulseRate:Pulse,Position:Position\n";
        char line[128];
        for (size_t r = 0; r < spo2.size(); ++r) {
            std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g\n", spo2[r], pulse[r], position[r]);
            csv += line;
        }
        return csv;
    }
};

// What one epoch should hold, computed from the rows.
struct Epoch {
    double minSpo2 = NV_NO_VALUE, maxSpo2 = -NV_NO_VALUE, avgSpo2 = NV_NO_VALUE;
    double minPulse = NV_NO_VALUE, maxPulse = -NV_NO_VALUE, avgPulse = NV_NO_VALUE;
    double position = 0;
    std::vector<int16_t> trace; // per second, hundredths or the no-value short
};

std::vector<Epoch> Expected(const Night &n, int epochSeconds)
{
    const int perEpoch = static_cast<int>(std::ceil(epochSeconds * n.rate));
    const int rows = static_cast<int>(n.spo2.size());
    std::vector<Epoch> epochs;
    for (int first = 0; first < rows; first += perEpoch) {
        Epoch e;
        double sumS = 0, sumP = 0;
        int count = 0, counts[6] = {};
        std::vector<double> last(static_cast<size_t>(epochSeconds), NV_NO_VALUE);
        for (int r = first; r < std::min(rows, first + perEpoch); ++r, ++count) {
            const double s = n.spo2[r], p = n.pulse[r], pos = n.position[r];
            e.minSpo2 = std::min(e.minSpo2, s);
            e.maxSpo2 = std::max(e.maxSpo2, s);
            e.minPulse = std::min(e.minPulse, p);
            e.maxPulse = std::max(e.maxPulse, p);
            sumS += s;
            sumP += p;
            if (pos >= 1.0 && static_cast<int>(pos) <= 5)
                ++counts[static_cast<int>(pos)];
            const int second = static_cast<int>((r - first) / n.rate);
            if (second < epochSeconds)
                last[static_cast<size_t>(second)] = s;
        }
        e.avgSpo2 = sumS / count;
        e.avgPulse = sumP / count;
        for (int p = 1, best = 0; p <= 5; ++p)
            if (counts[p] > best) {
                best = counts[p];
                e.position = p;
            }
        for (double v : last)
            e.trace.push_back(v > 0 && v <= 100 ? static_cast<int16_t>(std::trunc(v * 100 + 0.5)) : NV_NO_VALUE_SHORT);
        epochs.push_back(e);
    }
    return epochs;
}

const char *const kNames[] = {"Minimum OSat",       "Maximum OSat",       "Average OSat",
                              "OSat",               "Minimum Pulse Rate", "Maximum Pulse Rate",
                              "Average Pulse Rate", "Body Position",
                              "9E7DE986-55D6-4437-85EE-351D4C5C6EE2(Backup Body Position)"};
const LONG kKinds[] = {4, 4, 4, 7, 4, 4, 4, 4, 4};

// The epoch values of the nine summary channels, in set order.
std::vector<double> Values(const Epoch &e)
{
    return {e.minSpo2, e.maxSpo2, e.avgSpo2, e.minSpo2, e.minPulse, e.maxPulse, e.avgPulse, e.position, e.position};
}

void ExpectValue(double expected, double actual, const std::string &where)
{
    if (std::fabs(expected) == NV_NO_VALUE)
        EXPECT_EQ(expected, actual) << where;
    else // an average may be summed in another order
        EXPECT_NEAR(expected, actual, 1e-9 * std::max(1.0, std::fabs(expected))) << where;
}

// The epoch file, read back through the epoch file component.
class CEpochFile
{
public:
    explicit CEpochFile(const std::string &path) { m_open = SUCCEEDED(NvReadEpochFile(path, m_table)); }
    bool IsOpen() const { return m_open; }

    // The element's epoch values.
    std::vector<double> EpochValues(LONG kind, const char *name) const
    {
        const CEpochElementTable *e = m_table.Find(kind, name);
        return e ? e->values : std::vector<double>();
    }
    // The element's per-second rows.
    std::vector<std::vector<int16_t>> Rows(LONG kind, const char *name) const
    {
        std::vector<std::vector<int16_t>> rows;
        const CEpochElementTable *e = m_table.Find(kind, name);
        for (LONG epoch = 1; e && epoch <= e->epochs; ++epoch)
            rows.emplace_back(e->Row(epoch), e->Row(epoch) + e->rowLength);
        return rows;
    }
    // Everything the file says about the night, as text: the grid, and
    // every element's settings, values, rows, stages and marks. (The
    // component stamps its elements with the time they were written, so two
    // files of one night differ in those bytes.)
    std::string Content() const
    {
        std::ostringstream out;
        const CEpochFileTable &t = m_table;
        out << "grid " << t.epochSeconds << " " << t.epochCount << " " << t.currentEpoch << " " << t.zeroTime << " "
            << t.zeroEpoch << " " << t.startTime << " " << t.valid << " " << t.stagingSet << "\n";
        for (const CEpochElementTable &e : t.elements) {
            out << e.kind << " " << e.name << " " << e.flag << " " << e.parameter << " " << e.calculation << " "
                << e.rowLength << " " << e.epochs << ":";
            for (double v : e.values)
                out << " " << v;
            for (int v : e.detail)
                out << " " << v;
            for (int v : e.stages)
                out << " " << v;
            for (int v : e.marks)
                out << " " << v;
            out << "\n";
        }
        return out.str();
    }

private:
    CEpochFileTable m_table;
    bool m_open = false;
};

class Analyze : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvanalyze-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        // A hive of the test's own, which the tool fills and the test reads.
        setenv("NV_REGISTRY", (m_dir + "/hive.reg").c_str(), 1);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override
    {
        CoUninitialize();
        std::filesystem::remove_all(m_dir);
    }

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    pid_t Spawn(const std::vector<std::string> &args, const std::string &tag) const
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, Path(tag + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, Path(tag + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> all = {NVSTUDY_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, NVSTUDY_EXE, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    Result Wait(pid_t pid, const std::string &tag) const
    {
        Result r;
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadText(Path(tag + ".stdout"));
        r.err = ReadText(Path(tag + ".stderr"));
        std::filesystem::remove(Path(tag + ".stdout"));
        std::filesystem::remove(Path(tag + ".stderr"));
        return r;
    }
    Result Run(const std::vector<std::string> &args) const { return Wait(Spawn(args, ".run"), ".run"); }

    // Imports the night as the study name.
    void Import(const Night &n, const std::string &name) const
    {
        std::ofstream(Path(name + ".csv")) << n.Csv();
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", n.rate);
        const Result r = Run({"import-csv", Path(name + ".csv"), Path(name), "--rate", rate});
        ASSERT_EQ(0, r.code) << r.err;
        std::filesystem::remove(Path(name + ".csv"));
    }

    // The epoch file's values checked against the rows.
    void ExpectEpochFile(const std::string &file, const std::vector<Epoch> &expected) const
    {
        const CEpochFile epo(file);
        ASSERT_TRUE(epo.IsOpen()) << file;
        for (size_t c = 0; c < std::size(kNames); ++c) {
            const std::vector<double> got = epo.EpochValues(kKinds[c], kNames[c]);
            ASSERT_EQ(expected.size(), got.size()) << kNames[c];
            for (size_t e = 0; e < expected.size(); ++e)
                ExpectValue(Values(expected[e])[c], got[e], std::string(kNames[c]) + " epoch " + std::to_string(e + 1));
        }
        const auto rows = epo.Rows(7, "OSat");
        ASSERT_EQ(expected.size(), rows.size());
        for (size_t e = 0; e < expected.size(); ++e) {
            ASSERT_GE(rows[e].size(), expected[e].trace.size());
            for (size_t s = 0; s < expected[e].trace.size(); ++s)
                EXPECT_EQ(expected[e].trace[s], rows[e][s]) << "epoch " << e + 1 << " second " << s;
        }
    }

    std::string m_dir;
};

struct Case {
    double rate;
    int rows;
    int epoch;
};
// 1/s: 4 epochs of 30 rows, the last of 10 (it ends at the last stamp);
// 10/s: 30 rows a second beyond 100-row blocks; 1/s with 7-second epochs:
// several epochs closed within one block of rows.
const Case kCases[] = {{1.0, 100, 30}, {10.0, 1000, 30}, {1.0, 250, 7}};

TEST_F(Analyze, SummariesOfACsvNightAreTheValuesOfItsRows)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", epoch " + std::to_string(c.epoch));
        const Night night = Night::Make(c.rate, c.rows);
        const std::vector<Epoch> expected = Expected(night, c.epoch);
        const std::string name = "night" + std::to_string(&c - kCases);
        Import(night, name);
        const Result r = Run({"stream", "--summaries", Path(name), "--epoch", std::to_string(c.epoch)});
        ASSERT_EQ(0, r.code) << r.err;
        const std::vector<std::string> lines = Split(r.out, '\n');
        ASSERT_EQ(expected.size() + 1, lines.size()) << r.out;
        std::string header = "epoch";
        for (const char *name : kNames)
            header += std::string(",") + name;
        EXPECT_EQ(header, lines[0]);
        for (size_t e = 0; e < expected.size(); ++e) {
            const std::vector<std::string> cells = Split(lines[e + 1], ',');
            ASSERT_EQ(1 + std::size(kNames), cells.size()) << lines[e + 1];
            EXPECT_EQ(std::to_string(e + 1), cells[0]);
            const std::vector<double> values = Values(expected[e]);
            for (size_t k = 0; k < values.size(); ++k)
                ExpectValue(values[k], cells[k + 1].empty() ? NV_NO_VALUE : std::strtod(cells[k + 1].c_str(), nullptr),
                            lines[e + 1] + " column " + kNames[k]);
        }
    }
}

TEST_F(Analyze, EpochFileHoldsTheValuesOfTheRows)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", epoch " + std::to_string(c.epoch));
        const Night night = Night::Make(c.rate, c.rows);
        const std::string name = "night" + std::to_string(&c - kCases);
        Import(night, name);
        const Result r = Run({"analyze", Path(name), "--epoch", std::to_string(c.epoch)});
        ASSERT_EQ(0, r.code) << r.err;
        const std::vector<Epoch> expected = Expected(night, c.epoch);
        EXPECT_EQ(Path(name) + ": " + std::to_string(expected.size()) + " epochs of " + std::to_string(c.epoch) +
                      " s, 9 summary channels, ",
                  r.out.substr(0, r.out.find(", ", r.out.find("channels")) + 2));
        EXPECT_NE(std::string::npos, r.out.find("-> " + Path(name + ".epo") + "\n")) << r.out;
        ExpectEpochFile(Path(name + ".epo"), expected);
    }
}

TEST_F(Analyze, BatchesGiveTheFilesOfSingleRunsAndSurviveAFailingStudy)
{
    std::vector<std::string> studies;
    for (int i = 0; i < 4; ++i) {
        Import(Night::Make(i % 2 ? 10.0 : 1.0, 400 + 350 * i), "s" + std::to_string(i));
        studies.push_back(Path("s" + std::to_string(i)));
    }
    std::filesystem::create_directory(Path("one"));
    std::filesystem::create_directory(Path("four"));
    for (const std::string &s : studies) {
        const Result r = Run({"analyze", s, "--out", Path("one")});
        ASSERT_EQ(0, r.code) << r.err;
    }
    std::vector<std::string> batch = {"analyze", "-j", "4", "--out", Path("four")};
    batch.insert(batch.end(), studies.begin(), studies.end());
    const Result all = Run(batch);
    ASSERT_EQ(0, all.code) << all.err;
    const std::vector<std::string> lines = Split(all.out, '\n');
    ASSERT_EQ(4u, lines.size()) << all.out;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i) + ".epo";
        EXPECT_EQ(0u, lines[i].find(studies[i] + ": ")) << "in the order named: " << lines[i];
        const std::string one = CEpochFile(Path("one/" + name)).Content();
        EXPECT_NE(std::string::npos, one.find("grid 30 ")) << one;
        EXPECT_EQ(one, CEpochFile(Path("four/" + name)).Content()) << name;
    }

    // A missing study and a study without a summarised channel among good
    // ones: both fail with a line each, the others are written.
    std::ofstream(Path("eeg.csv")) << "EEG\n1\n2\n3\n";
    ASSERT_EQ(0, Run({"import-csv", Path("eeg.csv"), Path("eeg"), "--rate", "1"}).code);
    std::filesystem::create_directory(Path("mixed"));
    const Result mixed = Run({"analyze", "-j2", "--out", Path("mixed"), studies[0], Path("missing"), Path("eeg"),
                              studies[1]});
    EXPECT_EQ(1, mixed.code);
    EXPECT_EQ(2u, Split(mixed.out, '\n').size()) << mixed.out;
    const std::vector<std::string> errors = Split(mixed.err, '\n');
    ASSERT_EQ(2u, errors.size()) << mixed.err;
    EXPECT_EQ(0u, errors[0].find("nvstudy: " + Path("missing") + ": cannot open the study: " + Path("missing.eeg") +
                                 ": file not found"))
        << errors[0];
    EXPECT_EQ(0u, errors[1].find("nvstudy: " + Path("eeg") + ": no channel of the study is one the average filter "
                                 "summarises"))
        << errors[1];
    EXPECT_TRUE(std::filesystem::exists(Path("mixed/s0.epo")));
    EXPECT_TRUE(std::filesystem::exists(Path("mixed/s1.epo")));
    EXPECT_FALSE(std::filesystem::exists(Path("mixed/eeg.epo"))) << "no empty epoch file";
    EXPECT_FALSE(std::filesystem::exists(Path("mixed/missing.epo")));

    // Two studies that would write one epoch file: the second is refused.
    const Result twice = Run({"analyze", "--out", Path("mixed"), studies[0], studies[0] + ".eeg"});
    EXPECT_EQ(1, twice.code);
    EXPECT_NE(std::string::npos, twice.err.find("is also that of " + studies[0])) << twice.err;
}

TEST_F(Analyze, AStudyBeingAnalysedIsRefusedToASecondAnalysis)
{
    // An hour at 256/s: the first analysis is stopped while it holds the
    // study, and the second runs meanwhile.
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "1", "--seed", "5"}).code);
    // A reference file elsewhere (this run also registers the modules).
    std::filesystem::create_directory(Path("ref"));
    ASSERT_EQ(0, Run({"analyze", Path("night"), "--out", Path("ref")}).code);

    // The first holds the study once /proc/locks shows a lock on its file
    // (looking there takes no lock that could disturb the first); it is
    // then stopped while the second runs, so that it cannot finish first.
    struct stat st;
    ASSERT_EQ(0, stat(Path("night.eeg").c_str(), &st));
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    auto lockHeld = [&]() {
        std::istringstream locks(ReadText("/proc/locks"));
        for (std::string line; std::getline(locks, line);)
            if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };
    Result second;
    bool overlapped = false;
    for (int attempt = 0; attempt < 20 && !overlapped; ++attempt) {
        const pid_t first = Spawn({"analyze", Path("night")}, "first");
        ASSERT_GT(first, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool held = false, ended = false;
        int status = 0;
        // A fast analysis may end between two looks: then once more.
        while (!(held = lockHeld()) && !(ended = waitpid(first, &status, WNOHANG) == first) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path("first.stderr"));
            continue;
        }
        ASSERT_TRUE(held) << "the first analysis never held the study";
        kill(first, SIGSTOP);
        ASSERT_EQ(first, waitpid(first, &status, WUNTRACED));
        if (!WIFSTOPPED(status)) { // it ended before the stop: once more
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(Path("first.stderr"));
            continue;
        }
        // Still holding it once stopped: the second meets a running analysis.
        overlapped = lockHeld();
        if (overlapped)
            second = Run({"analyze", Path("night")});
        kill(first, SIGCONT);
        const Result one = Wait(first, "first");
        ASSERT_EQ(0, one.code) << one.err;
    }
    ASSERT_TRUE(overlapped) << "the first analysis always ended before it could be stopped";
    EXPECT_EQ(1, second.code);
    EXPECT_EQ("", second.out);
    EXPECT_EQ("nvstudy: " + Path("night") + ": the study is being analysed by another nvstudy analyze; its epoch file " +
                  Path("night.epo") + " is left to it\n",
              second.err);
    EXPECT_EQ(CEpochFile(Path("ref/night.epo")).Content(), CEpochFile(Path("night.epo")).Content())
        << "the first's file is whole";
}

// A read that fails in the middle of the study: the study's first timer
// (10/s, 250 stamps) converts the stamps of the 100/s saturation channel, so
// reading fails from stamp 250 on. The analysis fails naming the HRESULT's
// text, and the epoch file it began is gone.
TEST_F(Analyze, AnAbortedStreamFailsAndLeavesNoEpochFile)
{
    const GUID co2 = {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}};
    const GUID o2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
    CStudyWriter w;
    const int box = w.AddBox(GUID_NULL, "box");
    const int slow = w.AddWaveChannel("CO2", co2, 10.0, box);
    const int fast = w.AddWaveChannel("SpO2", o2, 100.0, box);
    ASSERT_EQ(S_OK, w.SetCalibrationText("{ \"SpO2\" = { \"Gain\" = 1.0 } }"));
    const std::vector<float> slowValues(250, 1.0f), fastValues(2500, 95.0f);
    ASSERT_EQ(S_OK, w.Begin(Path("mixed")));
    ASSERT_EQ(S_OK, w.BeginRange(134129898000000000LL));
    ASSERT_EQ(S_OK, w.AppendValues(slow, slowValues.data(), slowValues.size()));
    ASSERT_EQ(S_OK, w.AppendValues(fast, fastValues.data(), fastValues.size()));
    ASSERT_EQ(S_OK, w.EndRange());
    ASSERT_EQ(S_OK, w.Finish()) << w.LastError();

    // The line for people words the failure; the trace keeps its value.
    setenv("NV_TRACE", Path("trace.txt").c_str(), 1);
    const Result r = Run({"analyze", Path("mixed")});
    unsetenv("NV_TRACE");
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    const std::string line = r.err.substr(std::min(r.err.size(), r.err.find("nvstudy: " + Path("mixed"))));
    EXPECT_EQ("nvstudy: " + Path("mixed") + ": the stream was aborted: invalid argument\n", line) << r.err;
    EXPECT_NE(std::string::npos, ReadText(Path("trace.txt")).find("nvhost: invalid argument (0x80070057)"));
    EXPECT_FALSE(std::filesystem::exists(Path("mixed.epo")));
}

// Runs SQL on a file with plain SQLite, as someone editing it by hand.
void EditWithSqlite(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
}

// The names in a folder that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

// A first analysis killed at any moment: the epoch file's name holds the
// whole analysis or nothing, and the next run clears what the killed ones
// left under hidden names.
TEST_F(Analyze, AFirstAnalysisKilledAtAnyMomentLeavesNoFileUnderItsNameUnlessWhole)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "1", "--seed", "5"}).code);
    std::filesystem::create_directory(Path("ref"));
    ASSERT_EQ(0, Run({"analyze", Path("night"), "--out", Path("ref")}).code);
    const std::string whole = CEpochFile(Path("ref/night.epo")).Content();
    // The run takes about 50 ms; the kills fall from its start to past its end.
    int named = 0, unnamed = 0;
    for (int round = 0; round < 12; ++round) {
        std::filesystem::remove(Path("night.epo"));
        const pid_t pid = Spawn({"analyze", Path("night")}, "killed");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 6));
        kill(pid, SIGKILL);
        Wait(pid, "killed");
        if (!std::filesystem::exists(Path("night.epo"))) {
            ++unnamed;
            continue;
        }
        ++named;
        const CEpochFile epo(Path("night.epo"));
        ASSERT_TRUE(epo.IsOpen()) << "round " << round;
        EXPECT_EQ(whole, epo.Content()) << "round " << round << ": a file under its name is the whole analysis";
    }
    RecordProperty("named", named);
    RecordProperty("unnamed", unnamed);
    std::filesystem::remove(Path("night.epo"));
    const Result r = Run({"analyze", Path("night")});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ(whole, CEpochFile(Path("night.epo")).Content());
    EXPECT_TRUE(NamesStartingWith(m_dir, ".night.epo.new-").empty()) << "hidden files of killed runs are removed";
}

// Readers of the epoch file in loops (threads of this process, reading it
// whole through the component) beside analyses of it: every analysis
// succeeds, and a reader is refused only while an analysis holds the file.
TEST_F(Analyze, ReadersInLoopsNeverMakeAnAnalysisFail)
{
    Import(Night::Make(1.0, 900), "night");
    ASSERT_EQ(0, Run({"analyze", Path("night")}).code);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::string> odd[2];
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            CoInitialize(nullptr);
            for (int i = 0; i < 2000 && !stop; ++i) {
                CEpochFileTable table;
                const HRESULT hr = NvReadEpochFile(Path("night.epo"), table);
                if (FAILED(hr) && hr != STG_E_LOCKVIOLATION && odd[t].size() < 5)
                    odd[t].push_back(NvEpochFileErrorText(hr));
                ++reads;
            }
            CoUninitialize();
        });
    for (int round = 0; round < 6; ++round) {
        const Result r = Run({"analyze", Path("night")});
        EXPECT_EQ(0, r.code) << "round " << round << ": " << r.err;
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);
    for (const auto &lines : odd)
        EXPECT_TRUE(lines.empty()) << lines.front();
    ExpectEpochFile(Path("night.epo"), Expected(Night::Make(1.0, 900), 30));
}

// An epoch file that is a link, to another night's file or to nothing, is
// never written through.
TEST_F(Analyze, AnEpochFileThatIsALinkIsNeverWrittenThrough)
{
    Import(Night::Make(1.0, 200), "patientA");
    ASSERT_EQ(0, Run({"analyze", Path("patientA")}).code);
    std::filesystem::create_directory(Path("other"));
    std::filesystem::rename(Path("patientA.epo"), Path("other/patientA.epo"));
    const std::string before = ReadText(Path("other/patientA.epo"));
    Import(Night::Make(1.0, 300), "night");
    for (const char *target : {"other/patientA.epo", "other/nowhere.epo"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove(Path("night.epo"));
        std::filesystem::create_symlink(Path(target), Path("night.epo"));
        const Result r = Run({"analyze", Path("night")});
        EXPECT_EQ(1, r.code);
        EXPECT_EQ("nvstudy: " + Path("night") + ": " + Path("night.epo") +
                      " is a symbolic link; an epoch file is never written through a link: remove the link, or "
                      "analyse into another folder with --out\n",
                  r.err);
        EXPECT_TRUE(std::filesystem::is_symlink(Path("night.epo")));
    }
    EXPECT_TRUE(before == ReadText(Path("other/patientA.epo"))) << "patientA's file is untouched";
    EXPECT_FALSE(std::filesystem::exists(Path("other/nowhere.epo")));
}

// Files edited by hand: a channel marked read-only, which would keep its
// old values, fails the analysis naming it; a grid of 3600-second epochs
// is damage, not advice to analyse with --epoch 3600; a journal that is a
// folder is named as what it is. None of them is changed.
TEST_F(Analyze, EditedEpochFilesFailNamingWhatIsWrongAndStayAsTheyWere)
{
    Import(Night::Make(1.0, 200), "night");
    ASSERT_EQ(0, Run({"analyze", Path("night")}).code);
    const std::string analysed = ReadText(Path("night.epo"));
    struct {
        const char *sql;
        const char *journal; // made as a folder beside the file, or null
        std::string error;
    } cases[] = {
        {"UPDATE element SET read_only = 1 WHERE name = 'Average OSat';", nullptr,
         Path("night.epo") + ": the channel \"Average OSat\" is marked read-only, so this analysis cannot write its "
                             "values; clear the mark or remove the file (it is unchanged)"},
        {"UPDATE root SET epoch_seconds = 3600;", nullptr,
         "cannot open the epoch file " + Path("night.epo") + ": the epoch file is damaged; it is unchanged"},
        {"", "-journal",
         Path("night.epo") + "-journal is a link or a folder, not a journal; remove it (the epoch file is unchanged)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::ofstream(Path("night.epo"), std::ios::binary | std::ios::trunc) << analysed;
        if (*c.sql)
            EditWithSqlite(Path("night.epo"), c.sql);
        if (c.journal)
            std::filesystem::create_directory(Path(std::string("night.epo") + c.journal));
        const std::string before = ReadText(Path("night.epo"));
        const Result r = Run({"analyze", Path("night")});
        EXPECT_EQ(1, r.code);
        EXPECT_EQ("nvstudy: " + Path("night") + ": " + c.error + "\n", r.err);
        EXPECT_TRUE(before == ReadText(Path("night.epo"))) << "not a byte changed";
        if (c.journal)
            std::filesystem::remove(Path(std::string("night.epo") + c.journal));
    }
}

// With a file size limit below the epoch file's size, the analysis fails
// with "file too large" (not a silent death by SIGXFSZ) and leaves no file.
TEST_F(Analyze, AFileSizeLimitIsAMessageAndLeavesNoFile)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "1", "--seed", "5"}).code);
    std::filesystem::create_directory(Path("ref"));
    ASSERT_EQ(0, Run({"analyze", Path("night"), "--out", Path("ref")}).code); // registers the modules
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = open(Path("limited.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        struct rlimit limit = {40960, 40960};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string study = Path("night");
        execl(NVSTUDY_EXE, NVSTUDY_EXE, "analyze", study.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    const std::string err = ReadText(Path("limited.stderr"));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, err.find("file too large")) << err;
    EXPECT_EQ(std::string::npos, err.find("0x")) << err;
    EXPECT_FALSE(std::filesystem::exists(Path("night.epo")));
    EXPECT_TRUE(NamesStartingWith(m_dir, ".night.epo").empty());
}

// An epoch file keeps its epoch grid (and a night's staging): analysing it
// again with another epoch length is refused and leaves it as it was.
TEST_F(Analyze, AnEpochFileOfAnotherEpochLengthIsKept)
{
    Import(Night::Make(1.0, 200), "night");
    ASSERT_EQ(0, Run({"analyze", Path("night")}).code);
    const std::string before = ReadText(Path("night.epo"));
    const Result r = Run({"analyze", Path("night"), "--epoch", "20"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("nvstudy: " + Path("night") + ": " + Path("night.epo") +
                  " holds epochs of 30 seconds, not 20; analyse with --epoch 30 or remove the file\n",
              r.err);
    EXPECT_TRUE(before == ReadText(Path("night.epo"))) << "not a byte changed";
    const Result again = Run({"analyze", Path("night")});
    EXPECT_EQ(0, again.code) << again.err;
    ExpectEpochFile(Path("night.epo"), Expected(Night::Make(1.0, 200), 30));

    // A file of that name that is no epoch file is not touched either.
    Import(Night::Make(1.0, 50), "other");
    std::ofstream(Path("other.epo")) << "not an epoch file\n";
    const Result other = Run({"analyze", Path("other")});
    EXPECT_EQ(1, other.code);
    EXPECT_EQ(0u, other.err.find("nvstudy: " + Path("other") + ": cannot open the epoch file " + Path("other.epo") +
                                 ": "))
        << other.err;
    EXPECT_EQ("not an epoch file\n", ReadText(Path("other.epo")));
}

// The C++ API, as another program links it: two studies on two threads at
// once, progress rising to 1, the figures of the result.
TEST_F(Analyze, TheApiAnalysesOnThreadsWithProgress)
{
    const Night nights[] = {Night::Make(10.0, 3000), Night::Make(1.0, 700)};
    Import(nights[0], "a");
    Import(nights[1], "b");
    nvhost::AnalysisResult results[2];
    std::vector<double> progress[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
        threads[i] = std::thread([&, i] {
            nvhost::AnalysisOptions options;
            options.progressMs = 1;
            results[i] = nvhost::AnalyzeStudy(Path(i ? "b.eeg" : "a"), options,
                                              [&, i](double f) { progress[i].push_back(f); });
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const nvhost::AnalysisResult &r = results[i];
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(Path(i ? "b.epo" : "a.epo"), r.epochFile);
        EXPECT_EQ(9, r.summaryChannels);
        const std::vector<Epoch> expected = Expected(nights[i], 30);
        EXPECT_EQ(static_cast<LONG>(expected.size()), r.epochs);
        ASSERT_FALSE(progress[i].empty());
        EXPECT_TRUE(std::is_sorted(progress[i].begin(), progress[i].end()));
        EXPECT_EQ(1.0, progress[i].back());
        EXPECT_GE(progress[i].front(), 0.0);
        ExpectEpochFile(r.epochFile, expected);
    }
    const nvhost::AnalysisResult missing = nvhost::AnalyzeStudy(Path("missing"), {});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(Path("missing") + ": cannot open the study: " + Path("missing.eeg") + ": file not found",
              missing.error);
}

// The lines on stderr that contain text.
std::vector<std::string> LinesWith(const std::string &err, const std::string &text)
{
    std::vector<std::string> found;
    for (const std::string &line : Split(err, '\n'))
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

// Two oximeters: 90 s at 1 Hz, "SpO2" at 90 to 94 %, "SaO2" at 80 to 86 %.
// One set of saturation channels is summarised, SpO2's unless --channel
// names SaO2; the other is named on stderr, and neither the epoch file nor
// the stream's CSV holds two columns of one name.
TEST_F(Analyze, OneChannelOfEachKindIsSummarisedAndTheOthersAreNamed)
{
    std::string csv = "O2:SpO2,O2:SaO2,PulseRate:Pulse\n";
    for (int r = 0; r < 90; ++r)
        csv += std::to_string(90 + r % 5) + "," + std::to_string(80 + r % 7) + ",60\n";
    std::ofstream(Path("two.csv")) << csv;
    ASSERT_EQ(0, Run({"import-csv", Path("two.csv"), Path("two"), "--rate", "1"}).code);
    const std::string leftOut = "nvstudy: " + Path("two") + ": channel \"";

    const struct {
        std::vector<std::string> channels;
        double minimum;
        const char *left;
    } cases[] = {{{}, 90, "SaO2"}, {{"SaO2"}, 80, "SpO2"}, {{"SpO2", "Pulse"}, 90, "SaO2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        std::vector<std::string> args = {"analyze", Path("two")};
        for (const std::string &label : c.channels)
            args.insert(args.end(), {"--channel", label});
        const Result r = Run(args);
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("7 summary channels")) << r.out;
        EXPECT_EQ(std::vector<std::string>({leftOut + c.left + "\" is left out: \"" +
                                            (c.minimum == 90 ? "SpO2" : "SaO2") +
                                            "\" is the oxygen saturation channel summarised (one of each kind; "
                                            "--channel LABEL chooses)"}),
                  LinesWith(r.err, "left out"));
        const CEpochFile epo(Path("two.epo"));
        EXPECT_EQ(std::vector<double>(3, c.minimum), epo.EpochValues(4, "Minimum OSat"));

        args[0] = "stream";
        args.insert(args.begin() + 1, "--summaries");
        const Result stream = Run(args);
        ASSERT_EQ(0, stream.code) << stream.err;
        EXPECT_EQ(LinesWith(r.err, "left out"), LinesWith(stream.err, "left out"));
        const std::vector<std::string> lines = Split(stream.out, '\n');
        ASSERT_EQ(4u, lines.size()) << stream.out;
        EXPECT_EQ("epoch,Minimum OSat,Maximum OSat,Average OSat,OSat,Minimum Pulse Rate,Maximum Pulse Rate,"
                  "Average Pulse Rate",
                  lines[0]);
        EXPECT_EQ(0u, lines[1].find("1," + std::to_string(static_cast<int>(c.minimum)) + ",")) << lines[1];
    }

    // Labels that cannot be chosen: refused, with nothing written.
    std::filesystem::remove(Path("two.epo"));
    const struct {
        std::vector<std::string> channels;
        std::string error;
    } refusals[] = {
        {{"Nope"}, "no channel is labelled \"Nope\" (its channels: SpO2, SaO2, Pulse)"},
        {{"SpO2", "SaO2"}, "channels \"SpO2\" and \"SaO2\" are both oxygen saturation; one channel of each kind is "
                           "summarised"},
    };
    for (const auto &c : refusals) {
        for (const char *command : {"analyze", "stream"}) {
            std::vector<std::string> args = {command, Path("two")};
            if (std::string(command) == "stream")
                args.push_back("--summaries");
            for (const std::string &label : c.channels)
                args.insert(args.end(), {"--channel", label});
            const Result r = Run(args);
            EXPECT_EQ(1, r.code) << command;
            EXPECT_EQ("nvstudy: " + Path("two") + ": " + c.error + "\n", r.err) << command;
            EXPECT_EQ("", r.out) << command;
        }
        EXPECT_FALSE(std::filesystem::exists(Path("two.epo")));
    }
}

// A study with nothing to summarise: analyze and stream --summaries fail
// alike, with the same line.
TEST_F(Analyze, NothingToSummariseFailsAnalyzeAndStreamAlike)
{
    std::ofstream(Path("eeg.csv")) << "EEG\n1\n2\n3\n";
    ASSERT_EQ(0, Run({"import-csv", Path("eeg.csv"), Path("eeg"), "--rate", "1"}).code);
    const std::string line = "nvstudy: " + Path("eeg") +
                             ": no channel of the study is one the average filter summarises (oxygen saturation, "
                             "pulse rate, body position, CO2, pH)\n";
    const Result analyze = Run({"analyze", Path("eeg")});
    const Result stream = Run({"stream", "--summaries", Path("eeg")});
    EXPECT_EQ(1, analyze.code);
    EXPECT_EQ(1, stream.code);
    EXPECT_EQ(line, LinesWith(analyze.err, "no channel").at(0) + "\n");
    EXPECT_EQ(line, stream.err);
    EXPECT_EQ("", stream.out);
    EXPECT_FALSE(std::filesystem::exists(Path("eeg.epo")));
}

// A lights-off note after the end of the recording (at 200 s, or at 90 s
// just past the last stamp, of 90 s): the grid stays at the start, every
// epoch keeps its values, and analyze says once that the note lies outside
// the recording.
TEST_F(Analyze, ALightsOffOutsideTheRecordingLeavesTheGridAtTheStart)
{
    const Night night = Night::Make(1.0, 90);
    std::ofstream(Path("late.csv")) << night.Csv();
    for (const char *lightsOff : {"200", "90"}) {
        SCOPED_TRACE(lightsOff);
        ASSERT_EQ(0, Run({"import-csv", Path("late.csv"), Path("late"), "--rate", "1", "--lights-off", lightsOff,
                          "--force"})
                         .code);
        std::filesystem::remove(Path("late.epo"));
        const Result r = Run({"analyze", Path("late")});
        ASSERT_EQ(0, r.code) << r.err;
        const std::vector<std::string> said = LinesWith(r.err, "lights-off");
        ASSERT_EQ(1u, said.size()) << r.err;
        EXPECT_EQ("nvstudy: " + Path("late") + ": the lights-off note lies outside the recording (" +
                      (std::string(lightsOff) == "200" ? "3 min 20 s" : "1 min 30 s") +
                      " after its start, in a recording of 1 min 30 s); the epochs are counted from the start of "
                      "the recording",
                  said[0]);
        ExpectEpochFile(Path("late.epo"), Expected(night, 30));
        const CEpochFile epo(Path("late.epo"));
        EXPECT_NE(std::string::npos, epo.Content().find("grid 30 3 ")) << epo.Content();
    }
    // Inside the recording the note moves the grid, and nothing is said.
    ASSERT_EQ(0, Run({"import-csv", Path("late.csv"), Path("late"), "--rate", "1", "--lights-off", "45", "--force"})
                     .code);
    const Result inside = Run({"analyze", Path("late")});
    ASSERT_EQ(0, inside.code) << inside.err;
    EXPECT_TRUE(LinesWith(inside.err, "lights-off").empty()) << inside.err;

    // A note a minute before the first stamp: the same, and stream
    // --summaries says it too.
    const GUID o2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
    CStudyWriter w;
    const int box = w.AddBox(GUID_NULL, "box");
    const int spo2 = w.AddWaveChannel("SpO2", o2, 1.0, box);
    ASSERT_EQ(S_OK, w.SetCalibrationText("{ \"SpO2\" = { \"Gain\" = 1.0 } }"));
    ASSERT_EQ(S_OK, w.AddLightsOffNote(-60));
    const std::vector<float> values(90, 95.0f);
    ASSERT_EQ(S_OK, w.Begin(Path("early")));
    ASSERT_EQ(S_OK, w.BeginRange(134129898000000000LL));
    ASSERT_EQ(S_OK, w.AppendValues(spo2, values.data(), values.size()));
    ASSERT_EQ(S_OK, w.EndRange());
    ASSERT_EQ(S_OK, w.Finish()) << w.LastError();
    const std::string early = "nvstudy: " + Path("early") +
                              ": the lights-off note lies outside the recording (1 min before its start); the "
                              "epochs are counted from the start of the recording";
    for (const char *command : {"analyze", "stream"}) {
        std::vector<std::string> args = {command, Path("early")};
        if (std::string(command) == "stream")
            args.push_back("--summaries");
        const Result r = Run(args);
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_EQ(std::vector<std::string>({early}), LinesWith(r.err, "lights-off")) << command;
    }
    const CEpochFile epo(Path("early.epo"));
    EXPECT_NE(std::string::npos, epo.Content().find("grid 30 3 1 0 0 0 ")) << epo.Content();
}

// Another program makes the epoch file while a first analysis runs (here:
// from the progress callback): the analysis never replaces it, says so,
// and leaves nothing of its own.
TEST_F(Analyze, AFileMadeMeanwhileIsNeverReplaced)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "2", "--seed", "5"}).code);
    nvhost::AnalysisOptions options;
    options.progressMs = 1;
    bool made = false;
    const nvhost::AnalysisResult r = nvhost::AnalyzeStudy(Path("night"), options, [&](double) {
        if (!made)
            std::ofstream(Path("night.epo")) << "made meanwhile\n";
        made = true;
    });
    ASSERT_TRUE(made);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Path("night") + ": " + Path("night.epo") +
                  " was made by another program while this analysis ran; it is left as it is and this analysis is "
                  "not kept",
              r.error);
    EXPECT_EQ("made meanwhile\n", ReadText(Path("night.epo")));
    EXPECT_TRUE(NamesStartingWith(m_dir, ".night.epo").empty());
}

// The last step left to the caller: until Publish the epoch file is whole
// under its hidden name only and the study stays locked; Publish, on
// another thread, names it and gives the final result; a last step dropped
// unpublished leaves nothing. An epoch file that was there is saved in
// place at once, with no step left.
TEST_F(Analyze, ThePublishingOfANewEpochFileCanBeLeftToTheCaller)
{
    const Night night = Night::Make(1.0, 700);
    Import(night, "a");
    Import(night, "b");
    std::unique_ptr<nvhost::CPendingPublish> pending;
    const nvhost::AnalysisResult before = nvhost::AnalyzeStudy(Path("a"), {}, {}, &pending);
    ASSERT_TRUE(before.ok) << before.error;
    ASSERT_TRUE(pending);
    EXPECT_NE(0, access(Path("a.epo").c_str(), F_OK));
    EXPECT_EQ(1u, NamesStartingWith(m_dir, ".a.epo").size());
    const nvhost::AnalysisResult meanwhile = nvhost::AnalyzeStudy(Path("a"), {});
    EXPECT_FALSE(meanwhile.ok);
    EXPECT_NE(std::string::npos, meanwhile.error.find("is being analysed")) << meanwhile.error;

    nvhost::AnalysisResult after;
    std::thread([&] { after = pending->Publish(); }).join();
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(before.epochs, after.epochs);
    EXPECT_TRUE(NamesStartingWith(m_dir, ".a.epo").empty());
    ExpectEpochFile(Path("a.epo"), Expected(night, 30));
    pending.reset();

    // Dropped unpublished.
    ASSERT_TRUE(nvhost::AnalyzeStudy(Path("b"), {}, {}, &pending).ok);
    ASSERT_TRUE(pending);
    pending.reset();
    EXPECT_NE(0, access(Path("b.epo").c_str(), F_OK));
    EXPECT_TRUE(NamesStartingWith(m_dir, ".b.epo").empty());

    // There already: saved in place, nothing left to do.
    const nvhost::AnalysisResult again = nvhost::AnalyzeStudy(Path("a"), {}, {}, &pending);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(pending);
    ExpectEpochFile(Path("a.epo"), Expected(night, 30));
}

TEST(EpochFileFor, TheStudysBaseNameWithEpoBesideItOrInTheFolder)
{
    const struct {
        const char *study, *out, *epochFile;
    } cases[] = {
        {"/d/night", "", "/d/night.epo"},         {"/d/night.eeg", "", "/d/night.epo"},
        {"/d/night.erd", "", "/d/night.epo"},     {"/d/night.v2", "", "/d/night.v2.epo"},
        {"/d/night.v2.snc", "", "/d/night.v2.epo"}, {"night", "", "night.epo"},
        {"/d.x/night.ent", "/o", "/o/night.epo"}, {"/d/night", "/o/", "/o/night.epo"},
        {"/d/.eeg", "", "/d/.eeg.epo"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.epochFile, nvhost::EpochFileFor(c.study, c.out)) << c.study << " " << c.out;
}

TEST_F(Analyze, RefusesBadUsage)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"analyze"},
                                               {"analyze", "a", "-j", "0"},
                                               {"analyze", "a", "--epoch", "0"},
                                               {"analyze", "a", "--epoch", "301"},
                                               {"analyze", "a", "--colour"},
                                               {"stream", "a", "--epoch", "20"},
                                               {"stream", "a", "--channel", "SpO2"},
                                               {"stream", "a", "--summary", "--summaries"}})
        EXPECT_EQ(2, Run(args).code) << args.back();
    const Result help = Run({"analyze", "--help"});
    EXPECT_EQ(0, help.code);
    EXPECT_EQ(0u, help.out.find("usage: nvstudy analyze NIGHT... [options]\n       nvstudy analyze --list NIGHTS.tsv"));
    const Result noFolder = Run({"analyze", Path("a"), "--out", Path("nowhere")});
    EXPECT_EQ(1, noFolder.code);
    EXPECT_NE(std::string::npos, noFolder.err.find(Path("nowhere") + ": no such folder")) << noFolder.err;
}

} // namespace
