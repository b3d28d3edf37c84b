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

// A registration whose server file is gone (moved or removed) is replaced
// by the build's module, and the note names the file that was registered;
// one whose file is there but cannot be loaded is an error naming it.
TEST_F(StreamTool, ReplacesARegistrationWhoseFileIsGoneAndNamesOneThatCannotLoad)
{
    ASSERT_EQ(0, Run({"make", Path("night"), "--hours", "0.01"}).code);
    ASSERT_EQ(0, Run({"stream", Path("night"), "--summary"}).code);
    const std::string hivePath = getenv("NV_REGISTRY");
    const std::string hive = ReadText(hivePath);
    const std::string module = "nvfilters.so\"";
    ASSERT_NE(std::string::npos, hive.find(module)) << hive;
    auto pointAt = [&](const std::string &replacement) {
        std::string text = hive;
        for (size_t at = text.find(module); at != std::string::npos; at = text.find(module, at + replacement.size()))
            text.replace(at, module.size(), replacement);
        std::ofstream(hivePath, std::ios::trunc) << text;
    };

    pointAt("nvfilters-moved.so\"");
    Result moved = Run({"stream", Path("night"), "--summary"});
    EXPECT_EQ(0, moved.code) << moved.err;
    EXPECT_NE(std::string::npos, moved.err.find("the study source filter was registered as "))
        << moved.err;
    EXPECT_NE(std::string::npos, moved.err.find("nvfilters-moved.so, which is gone; registered ")) << moved.err;
    EXPECT_EQ(std::string::npos, ReadText(hivePath).find("nvfilters-moved.so")) << "the stale entry is replaced";

    // The registered file is there but is no module: named, not replaced.
    const std::string broken = Path("broken.so");
    std::ofstream(broken) << "not a library\n";
    const size_t at = hive.find(module);
    const size_t start = hive.rfind('"', at) + 1;
    const std::string registered = hive.substr(start, at + module.size() - 1 - start); // the build's nvfilters.so
    std::string text = hive;
    for (size_t from = text.find(registered); from != std::string::npos; from = text.find(registered, from))
        text.replace(from, registered.size(), broken);
    std::ofstream(hivePath, std::ios::trunc) << text;
    Result bad = Run({"stream", Path("night"), "--summary"});
    EXPECT_EQ(1, bad.code);
    EXPECT_NE(std::string::npos, bad.err.find("is registered as " + broken + ", which cannot be loaded")) << bad.err;
    EXPECT_NE(std::string::npos, bad.err.find("nvregsvr")) << bad.err;
}

// A study whose channels are all of kinds the source does not stream says
// so on stderr: which channels were left out, why, and that nothing streams.
TEST_F(StreamTool, SaysWhichChannelsAreLeftOutWhenNothingStreams)
{
    {
        std::ofstream csv(Path("co2.csv"));
        csv << "CO2:EtCO2\n38\n39\n";
    }
    ASSERT_EQ(0, Run({"import-csv", Path("co2.csv"), Path("co2"), "--rate", "1"}).code);
    Result r = Run({"stream", Path("co2")});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("stamp\n", r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("nvstudy: " + Path("co2") + ": nothing streams: the study's channels EtCO2 (CO2) are of kinds "
                         "the study source does not stream"))
        << r.err;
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
