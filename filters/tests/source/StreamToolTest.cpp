// nvstudy stream end to end: the tool registers the modules it needs in the
// hive it uses, streams a made night in blocks of 100, prints the values of
// an imported CSV as they were written, and names a missing file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <iterator>
#include <sstream>
#include <string>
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

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line of a summary that starts with key, without the key.
std::string Field(const std::string &summary, const std::string &key)
{
    for (const std::string &line : Lines(summary))
        if (line.compare(0, key.size(), key) == 0) {
            std::string rest = line.substr(key.size());
            return rest.substr(rest.find_first_not_of(' '));
        }
    return "(missing " + key + ")";
}

class StreamTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvstream-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        std::string hive = m_dir + "/hive-XXXXXX";
        const int fd = mkstemp(hive.data());
        ASSERT_GE(fd, 0);
        close(fd);
        setenv("NV_REGISTRY", hive.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    Result Run(const std::vector<std::string> &args, std::string outPath = std::string()) const
    {
        Result r;
        if (outPath.empty())
            outPath = Path(".stdout");
        const std::string errPath = Path(".stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {NVSTUDY_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, NVSTUDY_EXE, &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        r.out = outPath == "/dev/full" ? std::string() : ReadText(outPath);
        r.err = ReadText(errPath);
        return r;
    }

    std::string m_dir;
};

TEST_F(StreamTool, StreamsEveryRowOfAMadeNightInBlocksOfAHundred)
{
    // 0.05 hours at 256/s: 46080 rows, 460 full blocks and one of 80.
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "0.05"}).code);
    Result first = Run({"stream", Path("night"), "--summary"});
    ASSERT_EQ(0, first.code) << first.err;
    EXPECT_NE(std::string::npos, first.err.find("registered")) << "a fresh hive: the tool says what it registered";
    EXPECT_NE(std::string::npos, first.err.find("nvfilters.so"));
    EXPECT_NE(std::string::npos, first.err.find("nvdatastore.so"));
    EXPECT_EQ("461 (460 of 100 rows; last 80 rows)", Field(first.out, "Blocks:"));
    EXPECT_EQ("46080", Field(first.out, "Rows:"));
    EXPECT_EQ("0 to 46079, zero 11520; 46080 samples", Field(first.out, "Stamps:"));
    EXPECT_EQ("5 (EEG C3-A2, DC 1, SpO2, Pulse, Position)", Field(first.out, "Channels:"));

    Result again = Run({"stream", Path("night.eeg"), "--summary"});
    ASSERT_EQ(0, again.code) << again.err;
    EXPECT_EQ("", again.err) << "registered already";
    EXPECT_EQ("46080", Field(again.out, "Rows:"));
}

TEST_F(StreamTool, PrintsTheValuesOfAnImportedCsv)
{
    const std::vector<std::string> rows = {"96.5,0.1,-3.25,2", "95,0.3,1e-05,4", "94.25,-0,1234567.9,5",
                                           "0,3.4028235e+38,-1.1754944e-38,1"};
    {
        std::ofstream csv(Path("in.csv"));
        csv << "O2:SpO2,EEG,DC,Position\n";
        for (const std::string &row : rows)
            csv << row << "\n";
    }
    Result made = Run({"import-csv", Path("in.csv"), Path("csv"), "--rate", "1"});
    ASSERT_EQ(0, made.code) << made.err;
    Result r = Run({"stream", Path("csv")});
    ASSERT_EQ(0, r.code) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(rows.size() + 1, lines.size()) << r.out;
    EXPECT_EQ("stamp,SpO2,EEG,DC,Position", lines[0]);
    for (size_t j = 0; j < rows.size(); ++j)
        EXPECT_EQ(std::to_string(j) + "," + rows[j], lines[j + 1]);
}

TEST_F(StreamTool, NamesTheMissingFileOfAStudyThatCannotBeOpened)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "0.01"}).code);
    ASSERT_EQ(0, unlink(Path("night.erd").c_str()));
    Result r = Run({"stream", Path("night"), "--summary"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("nvstudy: " + Path("night") + ": cannot open the study: " +
                                            Path("night.erd") + ": file not found"))
        << r.err;
}

TEST_F(StreamTool, SaysWhyAStudyWithoutCalibrationStreamsNothing)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "0.01", "--no-calibration"}).code);
    Result r = Run({"stream", Path("night"), "--summary"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("0", Field(r.out, "Rows:"));
    EXPECT_NE(std::string::npos, r.err.find("no header calibration")) << r.err;
}

// A header or notes file that is there but cannot be read fails the
// stream, naming the file, instead of streaming as if it were absent.
TEST_F(StreamTool, RefusesAStudyWhoseHeaderOrNotesCannotBeRead)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "0.01"}).code);
    ASSERT_EQ(0, Run({"stream", Path("night"), "--summary"}).code); // registers the modules
    const std::string eeg = ReadText(Path("night.eeg")), ent = ReadText(Path("night.ent"));
    auto write = [&](const char *ext, const std::string &bytes) {
        std::ofstream(Path(std::string("night") + ext), std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case {
        const char *what;
        std::function<void()> prepare;
        const char *error;
    } cases[] = {
        {"a cut study file", [&] { write(".eeg", eeg.substr(0, eeg.size() - 5)); }, "night.eeg: not a study file"},
        {"a corrupt study file", [&] { write(".eeg", "NVEG" + std::string(40, 'x')); }, "night.eeg: not a study file"},
        {"a cut notes file", [&] { write(".ent", ent.substr(0, ent.size() - 1)); }, "night.ent: not a notes file"},
        {"an empty notes file", [&] { write(".ent", ""); }, "night.ent: not a notes file"},
        {"a folder as notes", [&] { mkdir(Path("night.ent").c_str(), 0700); }, "night.ent: a folder, not a file"},
        {"a FIFO as notes", [&] { mkfifo(Path("night.ent").c_str(), 0600); }, "night.ent: a FIFO, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write(".eeg", eeg);
        std::remove(Path("night.ent").c_str());
        c.prepare();
        Result r = Run({"stream", Path("night"), "--summary"});
        EXPECT_EQ(1, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    // No notes file at all is no error.
    std::remove(Path("night.ent").c_str());
    EXPECT_EQ(0, Run({"stream", Path("night"), "--summary"}).code);
}

// Rows that cannot be written fail the stream; a dot in a study's name is
// part of the name.
TEST_F(StreamTool, FailsOnAWriteErrorAndKeepsDotsInNames)
{
    ASSERT_EQ(0, Run({"make", Path("night.2026.01.15"), "--hours", "0.01"}).code);
    for (const char *option : {"--summary", "--help"}) {
        Result r = Run({"stream", Path("night.2026.01.15"), option}, "/dev/full");
        EXPECT_EQ(1, r.code) << option;
        EXPECT_NE(std::string::npos, r.err.find("cannot write the output: disk full")) << r.err;
    }
    Result rows = Run({"stream", Path("night.2026.01.15")}, "/dev/full");
    EXPECT_EQ(1, rows.code);
    Result ok = Run({"stream", Path("night.2026.01.15.eeg"), "--summary"});
    EXPECT_EQ(0, ok.code) << ok.err;
    EXPECT_EQ("9216", Field(ok.out, "Rows:")); // 0.01 h at 256/s
}

TEST_F(StreamTool, RefusesBadUsage)
{
    EXPECT_EQ(2, Run({"stream"}).code);
    EXPECT_EQ(2, Run({"stream", "a", "b"}).code);
    EXPECT_EQ(2, Run({"stream", "a", "--rows"}).code);
    Result help = Run({"stream", "--help"});
    EXPECT_EQ(0, help.code);
    EXPECT_NE(std::string::npos, help.out.find("usage: nvstudy stream STUDY [--summary]"));
}

} // namespace
