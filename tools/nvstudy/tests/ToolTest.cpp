// nvstudy end to end: make + info on a small night, CSV import read back
// through the data store bit for bit, and the one-line errors.
#include <NvDataStore.h>

#include "EdfTestFile.h"

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <csignal>
#include <dirent.h>
#include <map>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::WriteFile;
using nvtooltest::ToolFolderTest;

class Tool : public ToolFolderTest {
protected:
    Tool() : ToolFolderTest("test") {}

    // Starts the tool with stdout to outPath and files limited to fileLimit
    // bytes (0: no limit), the way a full disk stops a writer.
    pid_t Start(std::vector<std::string> args, const std::string &outPath, rlim_t fileLimit = 0) const
    {
        const std::string errPath = Path(".stderr");
        args.insert(args.begin(), NVSTUDY_EXE);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (fileLimit != 0) {
                struct rlimit limit = {fileLimit, fileLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_DFL); // the tool itself turns a write past the limit into EFBIG
            }
            execv(NVSTUDY_EXE, argv.data());
            _exit(127);
        }
        return pid;
    }
    Result Finish(pid_t pid, const std::string &outPath) const
    {
        Result r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = outPath == "/dev/full" ? std::string() : ReadFile(outPath);
        r.err = ReadFile(Path(".stderr"));
        return r;
    }
    Result RunTo(const std::vector<std::string> &args, const std::string &outPath, rlim_t fileLimit = 0) const
    {
        return Finish(Start(args, outPath, fileLimit), outPath);
    }

    // The files of the folder by name with their bytes (the tool's own
    // stdout and stderr files left out).
    std::map<std::string, std::string> Contents() const
    {
        std::map<std::string, std::string> files;
        DIR *d = opendir(m_dir.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            struct stat st {};
            if (name == "." || name == ".." || name == ".stdout" || name == ".stderr" ||
                lstat(Path(name).c_str(), &st) != 0)
                continue;
            files[name] = S_ISREG(st.st_mode) ? ReadFile(Path(name)) : "(not a file)";
        }
        if (d)
            closedir(d);
        return files;
    }
};

// An error: non-zero, one line on stderr that contains the text.
void ExpectOneLineError(const Result &r, const std::string &text)
{
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, 128 + SIGSEGV);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

INvDataStore *OpenStore(const std::string &base)
{
    static void *module = dlopen(NVDATASTORE_SO, RTLD_NOW);
    if (module == nullptr)
        return nullptr;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    IClassFactory *factory = nullptr;
    if (getClassObject == nullptr ||
        FAILED(getClassObject(CLSID_NvDataStore, IID_IClassFactory, reinterpret_cast<void **>(&factory))))
        return nullptr;
    INvDataStore *store = nullptr;
    factory->CreateInstance(nullptr, IID_INvDataStore, reinterpret_cast<void **>(&store));
    factory->Release();
    if (store == nullptr)
        return nullptr;
    BSTR paths[4];
    const char *ext[] = {".eeg", ".erd", ".etc", ".snc"};
    for (int i = 0; i < 4; ++i) {
        std::string p = base + ext[i];
        std::u16string w(p.begin(), p.end());
        paths[i] = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(w.c_str()), (UINT)w.size());
    }
    HRESULT hr = store->raw_OpenDataStore(4, paths, 0);
    for (BSTR b : paths)
        SysFreeString(b);
    if (FAILED(hr)) {
        store->Release();
        return nullptr;
    }
    return store;
}

} // namespace

TEST_F(Tool, MakeWritesTheNightThatInfoShows)
{
    const std::string night = Path("night");
    Result make = Run({"make", night, "--hours", "0.1", "--rate", "32", "--gaps", "1", "--seed", "3"});
    ASSERT_EQ(make.code, 0) << make.err;
    EXPECT_EQ(make.out, night + ": a synthetic night of 0:06:00.000 at 32/s in 2 ranges, 7 channels (" + night +
                            ".eeg, .erd, .etc, .snc, .ent)\n");
    Result info = Run({"info", night + ".eeg"});
    ASSERT_EQ(info.code, 0) << info.err;
    const std::string &o = info.out;
    for (const char *expected : {"EEG C3-A2        wave   EEG        32/s", "DC 1             wave   DC",
                                 "SpO2             wave   O2", "Pulse            wave   PulseRate",
                                 "Position         wave   Position", "EtCO2            wave   CO2",
                                 "Desaturation     point", "Channels:     7 (6 wave, 1 other)",
                                 // 0.1 h x 32/s = 11520 samples in two ranges, 5 minutes apart
                                 "Recorded:     2 ranges, 11520 samples at 32/s (0:06:00.000)",
                                 "range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:32:59.968, stamps 0 to 5759",
                                 "range 2:    2026-01-15 22:38:00.000 to 2026-01-15 22:40:59.968, stamps 5760 to 11519",
                                 // a quarter of a 6-minute night: 90 s in
                                 "Lights off:   2026-01-15 22:31:30.000  stamp 2880",
                                 "Calibration:  6 entries", "SpO2             Gain 1, Offset 0, Unit \"%\"",
                                 "Time zone:    UTC+00:00"}) {
        EXPECT_NE(o.find(expected), std::string::npos) << "missing: " << expected << "\n" << o;
    }

    // The same options give the same files; another seed other values.
    const std::string again = Path("again"), other = Path("other");
    ASSERT_EQ(Run({"make", again, "--hours", "0.1", "--rate", "32", "--gaps", "1", "--seed", "3"}).code, 0);
    ASSERT_EQ(Run({"make", other, "--hours", "0.1", "--rate", "32", "--gaps", "1", "--seed", "4"}).code, 0);
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"}) {
        std::string a = ReadFile(night + ext), b = ReadFile(again + ext);
        EXPECT_FALSE(a.empty()) << ext;
        if (std::strcmp(ext, ".eeg") != 0) { // the header holds the study's name
            EXPECT_EQ(a, b) << ext;
        }
    }
    EXPECT_NE(ReadFile(night + ".erd"), ReadFile(other + ".erd"));

    // Leaving out the note and the calibration.
    const std::string bare = Path("bare");
    ASSERT_EQ(Run({"make", bare, "--hours", "0.05", "--rate", "16", "--no-note", "--no-calibration",
                   "--start", "2025-06-30 23:59:30"})
                  .code,
              0);
    Result bareInfo = Run({"info", bare});
    ASSERT_EQ(bareInfo.code, 0) << bareInfo.err;
    EXPECT_NE(bareInfo.out.find("Lights off:   none\n"), std::string::npos) << bareInfo.out;
    EXPECT_NE(bareInfo.out.find("Calibration:  none\n"), std::string::npos) << bareInfo.out;
    EXPECT_NE(bareInfo.out.find("range 1:    2025-06-30 23:59:30.000 to 2025-07-01 00:02:29.937"), std::string::npos)
        << bareInfo.out;

    // The zone's bias comes from the file: the most negative one still reads.
    std::string etc = ReadFile(bare + ".etc");
    etc.replace(24, 4, std::string("\x00\x00\x00\x80", 4));
    WriteFile(bare + ".etc", etc);
    Result oddZone = Run({"info", bare});
    ASSERT_EQ(oddZone.code, 0) << oddZone.err;
    EXPECT_NE(oddZone.out.find("Time zone:    UTC+35791394:08\n"), std::string::npos) << oddZone.out;
}

TEST_F(Tool, ImportedCsvValuesComeBackBitForBit)
{
    // Floats of every size and sign (no NaN: its payload has no text form),
    // written with 9 significant digits.
    std::mt19937 random(12345);
    const int rows = 2500, columns = 3;
    std::vector<std::vector<float>> values(columns, std::vector<float>(rows));
    std::string csv = "O2:SpO2, PulseRate ,C5FBD35B-4942-44EC-85D6-B9E10017E439\r\n";
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            float v;
            do {
                uint32_t bits = random();
                std::memcpy(&v, &bits, 4);
            } while (!std::isfinite(v));
            if (r < 4)
                v = std::vector<float>{0.0f, -0.0f, 1.4e-45f, 96.5f}[r];
            values[c][r] = v;
            char cell[40];
            std::snprintf(cell, sizeof cell, "%s%.9g", c == 0 ? "" : ",", v);
            csv += cell;
        }
        csv += "\n";
    }
    WriteFile(Path("in.csv"), csv);
    Result import = Run({"import-csv", Path("in.csv"), Path("csv"), "--rate", "10", "--lights-off", "12"});
    ASSERT_EQ(import.code, 0) << import.err;

    Result info = Run({"info", Path("csv")});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("SpO2             wave   O2         10/s"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Lights off:   2026-01-15 22:30:12.000  stamp 120"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Calibration:  3 entries"), std::string::npos) << info.out;

    INvDataStore *store = OpenStore(Path("csv"));
    ASSERT_NE(store, nullptr);
    INvChannelDirectory *dir = nullptr;
    ASSERT_EQ(store->raw_CreateDataClass(IID_INvChannelDirectory, reinterpret_cast<IUnknown **>(&dir)), S_OK);
    IEnumNvChannels *channels = nullptr;
    ASSERT_EQ(dir->raw_EnumAllChannels(&channels), S_OK);
    std::vector<StampedValue> buffer(1000);
    int c = 0;
    INvChannel *channel = nullptr;
    ULONG fetched = 0;
    while (channels->raw_Next(1, &channel, &fetched) == S_OK && fetched == 1) {
        ASSERT_LT(c, columns);
        IReadNvLegacyChannel *read = nullptr;
        ASSERT_EQ(channel->QueryInterface(IID_IReadNvLegacyChannel, reinterpret_cast<void **>(&read)), S_OK);
        ASSERT_EQ(read->raw_SeekToReadStamp(0), S_OK);
        int r = 0;
        LONG got = 0;
        while (SUCCEEDED(read->raw_ReadStampedValues((LONG)buffer.size(), buffer.data(), &got)) && got > 0) {
            for (LONG i = 0; i < got && r < rows; ++i, ++r) {
                EXPECT_EQ(buffer[i].stamp, r);
                EXPECT_EQ(0, std::memcmp(&buffer[i].value, &values[c][r], 4))
                    << "channel " << c << " row " << r << ": " << buffer[i].value << " vs " << values[c][r];
            }
        }
        EXPECT_EQ(r, rows);
        read->Release();
        channel->Release();
        ++c;
    }
    EXPECT_EQ(c, columns);
    channels->Release();
    dir->Release();
    store->raw_CloseDataStore();
    store->Release();
}

// Names are UTF-8 text: a folder and a label beyond ASCII (one outside the
// 16-bit range) reach the store and come back unchanged.
TEST_F(Tool, ImportedCalibrationReachesTheQuantityOfItsChannel)
{
    // Entries keyed by column label get that column's wave type; an entry
    // that names its own keeps it (one that does neither is refused).
    WriteFile(Path("in.csv"), "O2:Sat,PulseRate,Position:Pos\n95,60,1\n96,61,2\n");
    WriteFile(Path("cal.txt"), "{ \"Sat\" = { \"Gain\" = 0.5, \"Offset\" = 1 },"
                               "  \"Pos\" = { \"Codes\" = { \"1\" = 3, \"2\" = 1 } },"
                               "  \"Ext\" = { \"WaveType\" = \"2C8DFA1A-9A0A-4AD9-9FC9-33E56E5930E1\", \"Gain\" = 2 } }");
    Result import = Run({"import-csv", Path("in.csv"), Path("cal"), "--rate", "1", "--calibration", Path("cal.txt")});
    ASSERT_EQ(import.code, 0) << import.err;
    Result info = Run({"info", Path("cal")});
    ASSERT_EQ(info.code, 0) << info.err;
    for (const char *line : {"  OSat                  raw x 0.5 + 1 (entry \"Sat\")\n",
                             "  Pulse Rate            unchanged\n",
                             "  Pulse Rate(external)  raw x 2 + 0 (entry \"Ext\")\n",
                             "  Body Position         raw x 1 + 0, then codes 1->3, 2->1, any other value 0 (entry \"Pos\")\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
}

TEST_F(Tool, InfoKeepsNamesBeyondAscii)
{
    const std::string folder = Path("Schlaf-\u00c4\u00d6");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    WriteFile(folder + "/in.csv", "EEG:C3 \u00b5V \U0001F634\n1\n2\n3\n");
    Result import = Run({"import-csv", folder + "/in.csv", folder + "/n\u00e4cht", "--rate", "1"});
    ASSERT_EQ(import.code, 0) << import.err;
    Result info = Run({"info", folder + "/n\u00e4cht"});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("C3 \u00b5V \U0001F634"), std::string::npos) << info.out;
}

TEST_F(Tool, BadInputGivesOneClearLine)
{
    // A CSV with a bad row: its line number, and no study left behind.
    WriteFile(Path("bad.csv"), "EEG,DC\n1,2\n3,4\n5,oops\n7,8\n");
    Result bad = Run({"import-csv", Path("bad.csv"), Path("bad"), "--rate", "1"});
    ExpectOneLineError(bad, "CSV line 4: column 2 \"oops\" is not a number");
    EXPECT_FALSE(std::filesystem::exists(Path("bad.erd")));
    EXPECT_FALSE(std::filesystem::exists(Path("bad.eeg")));

    ASSERT_EQ(Run({"make", Path("s"), "--hours", "0.02", "--rate", "8"}).code, 0);
    const std::string eeg = ReadFile(Path("s.eeg")), erd = ReadFile(Path("s.erd")), ent = ReadFile(Path("s.ent"));
    const std::string etc = ReadFile(Path("s.etc"));
    struct Case {
        const char *name;
        const char *file; // extension written, "" for none
        std::string bytes;
        const char *error;
    } cases[] = {
        {"missing study", "", "", "missing.eeg: file not found"},
        {"study file of another kind", ".eeg", "hello, this is text\n", "s.eeg: not a study file"},
        {"truncated study file", ".eeg", eeg.substr(0, eeg.size() - 3), "s.eeg: not a study file, or a truncated"},
        {"truncated recorded values", ".erd", erd.substr(0, erd.size() / 2), "s.erd: "},
        {"truncated channel directory", ".etc", etc.substr(0, etc.size() - 1), "s.etc: "},
        {"truncated notes", ".ent", ent.substr(0, ent.size() - 1), "s.ent: not a notes file, or a truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.file != '\0') {
            ASSERT_EQ(Run({"make", Path("s"), "--hours", "0.02", "--rate", "8", "--force"}).code, 0);
            WriteFile(Path("s") + c.file, c.bytes);
        }
        ExpectOneLineError(Run({"info", *c.file != '\0' ? Path("s") : Path("missing")}), c.error);
    }

    // A folder given as the CSV file is a read error, not an empty file.
    ExpectOneLineError(Run({"import-csv", m_dir, Path("d"), "--rate", "1"}), "cannot read the CSV file");

    // Usage errors exit with 2; help with 0.
    EXPECT_EQ(Run({"frobnicate"}).code, 2);
    EXPECT_EQ(Run({"make", Path("x"), "--hours", "-1"}).code, 2);
    EXPECT_EQ(Run({"make", Path("x"), "--colour"}).code, 2);
    EXPECT_EQ(Run({"import-csv", Path("bad.csv"), Path("x")}).code, 2); // no --rate
    for (const char *command : {"make", "import-csv", "info"}) {
        Result help = Run({command, "--help"});
        EXPECT_EQ(help.code, 0);
        EXPECT_NE(help.out.find(std::string("usage: nvstudy ") + command), std::string::npos);
    }
    EXPECT_EQ(Run({"--help"}).code, 0);
}

// An EDF+D night with a gap and a lights-off annotation: its ranges, lights
// off, labels and units in "info"; an unmapped signal named on stderr; a
// broken file gets one line and leaves nothing behind.
TEST_F(Tool, ImportEdfKeepsRangesLightsOffAndLabels)
{
    edftest::File f;
    f.reserved = "EDF+D";
    f.recording = "Startdate 15-JAN-2026 X X X";
    f.startTime = "23.10.05";
    f.duration = "0.5";
    f.records = 8;
    f.signals = {{"SpO2", "", "%", "0", "100", "0", "1000", 1},
                 {"Pulse", "", "bpm", "0", "250", "-32768", "32767", 2},
                 {"Flow", "", "l/min", "-10", "10", "-32768", "32767", 4}};
    for (int r = 0; r < 8; ++r) { // four records from 0 s, four from 60 s
        char onset[16];
        std::snprintf(onset, sizeof onset, "+%g", r < 4 ? r * 0.5 : 60 + (r - 4) * 0.5);
        f.annotations.push_back(edftest::TimeKeeping(onset));
    }
    f.annotations[5] += edftest::Tal("+60.75", {"Lights off"});
    WriteFile(Path("night.edf"), f.Build());

    Result import = Run({"import-edf", Path("night.edf"), Path("edf")});
    ASSERT_EQ(import.code, 0) << import.err;
    EXPECT_EQ("nvstudy: left out, no wave type (--map LABEL=TYPE): \"Flow\"\n", import.err);
    Result info = Run({"info", Path("edf")});
    ASSERT_EQ(info.code, 0) << info.err;
    for (const char *expected : {"SpO2             wave   O2         4/s", "Pulse            wave   PulseRate  4/s",
                                 "Recorded:     2 ranges, 16 samples at 4/s",
                                 "range 1:    2026-01-15 23:10:05.000 to 2026-01-15 23:10:06.750, stamps 0 to 7",
                                 "range 2:    2026-01-15 23:11:05.000 to 2026-01-15 23:11:06.750, stamps 8 to 15",
                                 "Lights off:   2026-01-15 23:11:05.750  stamp 11",
                                 "Pulse            Gain 1, Offset 0, Unit \"bpm\"",
                                 "OSat                  raw x 1 + 0 (entry \"SpO2\")",
                                 "Pulse Rate            raw x 1 + 0 (entry \"Pulse\")"})
        EXPECT_NE(info.out.find(expected), std::string::npos) << "missing: " << expected << "\n" << info.out;

    // --map brings the flow signal in; --only keeps only saturation.
    Result withMaps = Run({"import-edf", Path("night.edf"), Path("mapped"), "--map", "flow=DC", "--only", "O2,dc",
                           "--map=Sp02=O2"});
    ASSERT_EQ(withMaps.code, 0) << withMaps.err;
    EXPECT_EQ("nvstudy: --map \"Sp02\": the file has no signal with that label\n", withMaps.err);
    Result mapped = Run({"info", Path("mapped")});
    EXPECT_NE(mapped.out.find("Flow             wave   DC         8/s"), std::string::npos) << mapped.out;
    EXPECT_EQ(mapped.out.find("Pulse            wave"), std::string::npos) << mapped.out;

    std::string broken = f.Build();
    broken.replace(244, 8, "-0.5    ");
    WriteFile(Path("broken.edf"), broken);
    ExpectOneLineError(Run({"import-edf", Path("broken.edf"), Path("broken")}),
                       "broken.edf: duration of a data record: \"-0.5\" is not a positive number");
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"})
        EXPECT_FALSE(std::filesystem::exists(Path("broken") + ext)) << ext;
    ExpectOneLineError(Run({"import-edf", Path("missing.edf"), Path("x")}), "missing.edf: file not found");
    ExpectOneLineError(Run({"import-edf", Path("night.edf"), Path("edf")}), "exists");
    EXPECT_EQ(Run({"import-edf", Path("night.edf"), Path("edf"), "--force"}).code, 0);
    EXPECT_EQ(Run({"import-edf", Path("edf.erd"), Path("edf"), "--force"}).code, 1); // its own input
    EXPECT_EQ(Run({"import-edf", Path("night.edf"), Path("x"), "--map", "Flow"}).code, 2);
    // After "--" a "--map" is an argument like any other, not an option.
    EXPECT_EQ(Run({"import-edf", "--", Path("night.edf"), Path("x"), "--map", "Flow=DC"}).code, 2);
    EXPECT_FALSE(std::filesystem::exists(Path("x") + ".eeg"));
    EXPECT_EQ(Run({"import-edf", Path("night.edf"), Path("x"), "--only", "O2,Smell"}).code, 2);
    EXPECT_EQ(Run({"import-edf", Path("night.edf")}).code, 2);
    EXPECT_EQ(Run({"import-edf", "--help"}).code, 0);
}

// The notes of an EDF+ import (its annotations) as text: in stamp order,
// with the clock time, UTF-8 shown as it is, the duration as the note's
// data and the lights-off note marked.
TEST_F(Tool, NotesShowTheStudysNotesAsText)
{
    edftest::File f;
    f.reserved = "EDF+C";
    f.recording = "Startdate 15-JAN-2026 X X X";
    f.startTime = "23.10.05";
    f.duration = "1";
    f.records = 4;
    f.signals = {{"SpO2", "", "%", "0", "100", "0", "1000", 1}};
    for (int r = 0; r < 4; ++r)
        f.annotations.push_back(edftest::TimeKeeping("+" + std::to_string(r)));
    f.annotations[1] += edftest::Tal("+1.5", {"Lights off"});
    f.annotations[2] += edftest::Tal("+3", {"Schlaf gestört – Arousal"}, "2.5");
    f.annotations[0] += edftest::Tal("+0.25", {"Start"});
    WriteFile(Path("n.edf"), f.Build());
    ASSERT_EQ(Run({"import-edf", Path("n.edf"), Path("n")}).code, 0);

    const Result notes = Run({"notes", Path("n")});
    ASSERT_EQ(notes.code, 0) << notes.err;
    EXPECT_EQ("Study:  " + Path("n") + "\n"
              "Notes:  3\n"
              "  2026-01-15 23:10:05.000  stamp 0           Start\n"
              "  2026-01-15 23:10:06.000  stamp 1           Lights Off  { \"Data\" = { \"Lights_On/Off\" = \"Lights Off\" } }"
              "  (lights off)\n"
              "  2026-01-15 23:10:08.000  stamp 3           Schlaf gestört – Arousal  { \"Duration\" = 2.5 }\n",
              notes.out);
    EXPECT_EQ(Run({"notes", Path("n.erd")}).out, notes.out);

    ASSERT_EQ(Run({"make", Path("bare"), "--hours", "0.01", "--no-note"}).code, 0);
    std::remove(Path("bare.ent").c_str());
    const Result none = Run({"notes", Path("bare")});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_NE(none.out.find("Notes:  0 (the study has no note)\n"), std::string::npos) << none.out;
    ExpectOneLineError(Run({"notes", Path("missing")}), "missing.eeg: file not found");
}

// Every command the overview lists answers "help COMMAND" and "COMMAND
// --help" with its usage; the overview's columns line up; --version names
// the version and the commit.
TEST_F(Tool, HelpAndVersionAnswerForEveryCommand)
{
    Result overview = Run({"--help"});
    ASSERT_EQ(overview.code, 0);
    std::vector<std::string> commands;
    size_t summaryColumn = std::string::npos;
    std::istringstream lines(overview.out);
    bool inList = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Commands:") {
            inList = true;
            continue;
        }
        if (!inList)
            continue;
        if (line.empty())
            break;
        ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
        commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        const size_t gap = line.find("  ", 2);
        ASSERT_NE(gap, std::string::npos) << line;
        const size_t column = line.find_first_not_of(' ', gap);
        if (summaryColumn == std::string::npos)
            summaryColumn = column;
        EXPECT_EQ(column, summaryColumn) << "not aligned: " << line;
    }
    ASSERT_FALSE(commands.empty());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "help"), commands.end());
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"help", command}, std::vector<std::string>{command, "--help"}}) {
            Result help = Run(args);
            EXPECT_EQ(help.code, 0);
            EXPECT_NE(help.out.find("usage: nvstudy " + command), std::string::npos) << help.out;
        }
    }
    EXPECT_EQ(Run({"help", "frobnicate"}).code, 2);
    // The spelling the tool's own messages use is the same command; a slip
    // of the keys is answered with the name meant.
    const Result analyse = Run({"analyse", "--help"});
    EXPECT_EQ(analyse.code, 0);
    EXPECT_EQ(analyse.out, Run({"analyze", "--help"}).out);
    const Result slip = Run({"anlyze", Path("n")});
    EXPECT_EQ(slip.code, 2);
    EXPECT_EQ(slip.err, "nvstudy: unknown command \"anlyze\"; did you mean \"analyze\"? (see \"nvstudy --help\")\n");
    const Result option = Run({"make", Path("n"), "--hour", "1"});
    EXPECT_EQ(option.code, 2);
    EXPECT_NE(option.err.find("unknown option --hour; did you mean --hours?"), std::string::npos) << option.err;
    Result version = Run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("nvstudy 0.", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("(commit "), std::string::npos) << version.out;
}

// Every failing or interrupted command run on a study's name leaves the
// study as it was, and no file of its own behind.
TEST_F(Tool, AStudySurvivesEveryFailingCommand)
{
    const std::string keep = Path("keep");
    ASSERT_EQ(Run({"make", keep, "--hours", "0.02", "--rate", "8"}).code, 0);
    WriteFile(Path("ragged.csv"), "EEG,DC\n1,2\n3\n");
    WriteFile(Path("header-only.csv"), "EEG,DC\n");
    WriteFile(Path("good.csv"), "EEG,DC\n1,2\n3,4\n");
    WriteFile(Path("sig.erd"), "EEG\n1\n2\n");
    WriteFile(Path("gain.cal"), "{ \"EEG\" = { \"Gain\" = \"x\" } }");
    WriteFile(Path("typo.cal"), "{ \"EEG\" = { \"Gain\" = 2 }, \"Sp02\" = { \"Gain\" = 1.5 } }");
    ASSERT_EQ(mkfifo(Path("fifo.cal").c_str(), 0600), 0);
    const auto before = Contents();
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string error;
        rlim_t fileLimit = 0;
        std::function<void()> prepare = nullptr;
    } cases[] = {
        {"a ragged CSV", {"import-csv", Path("ragged.csv"), keep, "--rate", "1", "--force"}, "CSV line 3"},
        {"a CSV without rows", {"import-csv", Path("header-only.csv"), keep, "--rate", "1", "--force"}, "no data rows"},
        {"make over it", {"make", keep + ".erd", "--hours", "0.01"}, "a study of this name exists (" + keep + ".eeg); it is left as it is; --force replaces it"},
        {"import over it", {"import-csv", Path("good.csv"), keep, "--rate", "1"}, "a study of this name exists"},
        {"a file size limit", {"make", keep, "--hours", "0.1", "--rate", "64", "--force"}, "keep.erd: file too large", 64 * 1024},
        {"a read-only file",
         {"make", keep, "--hours", "0.01", "--force"},
         "keep.etc is read-only",
         0,
         [&] { chmod((keep + ".etc").c_str(), 0444); }},
        {"the CSV is an output", {"import-csv", Path("sig.erd"), Path("sig"), "--rate", "1", "--force"},
         "sig.erd: is the .erd file of the study " + Path("sig") + " that is to be written"},
        {"the CSV named as OUT", {"import-csv", Path("sig.erd"), Path("sig.eeg"), "--rate", "1"}, "sig.erd: is the .erd"},
        {"a calibration that is no number", {"import-csv", Path("good.csv"), keep, "--rate", "1", "--force",
                                             "--calibration", Path("gain.cal")},
         "gain.cal: \"EEG\": \"Gain\" is not a number (\"x\")"},
        {"a calibration entry for no channel", {"import-csv", Path("good.csv"), keep, "--rate", "1", "--force",
                                                "--calibration", Path("typo.cal")},
         "typo.cal: \"Sp02\" names no channel of the CSV (its channels: EEG, DC)"},
        {"a FIFO as calibration", {"import-csv", Path("good.csv"), keep, "--rate", "1", "--force", "--calibration",
                                   Path("fifo.cal")},
         "fifo.cal: a FIFO, not a regular file"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare)
            c.prepare();
        const auto prepared = Contents();
        Result r = RunTo(c.args, Path(".stdout"), c.fileLimit);
        ExpectOneLineError(r, c.error);
        EXPECT_EQ(prepared, Contents());
        chmod((keep + ".etc").c_str(), 0644);
    }
    EXPECT_EQ(before, Contents());

    // Terminated while it remakes the study: the old one stays, and the
    // temporary files go with the process.
    const pid_t pid = Start({"make", keep, "--hours", "8", "--force"}, Path(".stdout"));
    // As soon as the values file it writes holds a megabyte (looked at by
    // size only, so the test keeps pace with the writer): a file without a
    // name that the process has open in the folder, or a temporary file of
    // the folder where the file system makes no unnamed files.
    auto writingSize = [&] {
        off_t largest = 0;
        for (const std::string &dir : {m_dir, "/proc/" + std::to_string(pid) + "/fd"}) {
            DIR *d = opendir(dir.c_str());
            while (dirent *e = d ? readdir(d) : nullptr) {
                const std::string path = dir + "/" + e->d_name;
                char link[PATH_MAX];
                const ssize_t n = dir == m_dir ? 0 : readlink(path.c_str(), link, sizeof link - 1);
                const std::string target = n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
                const bool ours = dir == m_dir ? std::string(e->d_name).rfind(".nvstudy-", 0) == 0
                                               : target.rfind(m_dir + "/", 0) == 0 &&
                                                     target.find(" (deleted)") != std::string::npos;
                struct stat st {};
                if (ours && stat(path.c_str(), &st) == 0)
                    largest = std::max(largest, st.st_size);
            }
            if (d)
                closedir(d);
        }
        return largest;
    };
    bool writing = false;
    for (int i = 0; i < 20000 && !writing; ++i) {
        writing = writingSize() > (1 << 20);
        if (!writing)
            usleep(1000);
    }
    EXPECT_TRUE(writing) << "the temporary values file never grew";
    kill(pid, SIGTERM);
    Result r = Finish(pid, Path(".stdout"));
    EXPECT_EQ(r.code, 128 + SIGTERM);
    EXPECT_EQ(before, Contents());
    Result info = Run({"info", keep});
    EXPECT_EQ(info.code, 0) << info.err;
}

// Four makes of one study at once: each replaces it whole, so its files
// always come from one of them; without --force only one of them writes.
TEST_F(Tool, ConcurrentMakesNeverMixAStudy)
{
    std::map<std::string, std::string> erdOfSeed;
    for (int seed = 1; seed <= 4; ++seed) {
        const std::string ref = Path("ref" + std::to_string(seed));
        ASSERT_EQ(Run({"make", ref, "--hours", "0.05", "--rate", "64", "--seed", std::to_string(seed)}).code, 0);
        erdOfSeed[std::to_string(seed)] = ReadFile(ref + ".erd");
    }
    for (bool force : {true, false}) {
        SCOPED_TRACE(force ? "--force" : "new");
        std::vector<pid_t> pids;
        for (int seed = 1; seed <= 4; ++seed) {
            std::vector<std::string> args = {"make", Path("same"), "--hours", "0.05", "--rate", "64", "--seed",
                                             std::to_string(seed)};
            if (force)
                args.push_back("--force");
            pids.push_back(Start(args, "/dev/null"));
        }
        int ok = 0;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            ok += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(ok, force ? 4 : 1);
        const std::string eeg = ReadFile(Path("same.eeg"));
        const size_t at = eeg.find("nvstudy make --seed ");
        ASSERT_NE(at, std::string::npos);
        const std::string seed = eeg.substr(at + 20, 1);
        EXPECT_EQ(ReadFile(Path("same.erd")), erdOfSeed[seed]) << "the header names seed " << seed;
        for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"})
            std::remove(Path(std::string("same") + ext).c_str());
    }
    EXPECT_EQ(Contents().size(), 20u) << "no temporary file is left";
}

// Output that cannot be written is a failure.
TEST_F(Tool, AWriteErrorOnTheOutputFails)
{
    ASSERT_EQ(Run({"make", Path("n"), "--hours", "0.01"}).code, 0);
    for (std::vector<std::string> args : {std::vector<std::string>{"info", Path("n")}, {"--help"}, {"make", "--help"}}) {
        SCOPED_TRACE(args[0]);
        ExpectOneLineError(RunTo(args, "/dev/full"), "cannot write the output: disk full");
    }
}

// Each message names the file and the real cause in one short line.
TEST_F(Tool, MessagesNameTheFileAndTheCause)
{
    ASSERT_EQ(Run({"make", Path("n"), "--hours", "0.01"}).code, 0);
    ASSERT_EQ(symlink("loop.eeg", Path("loop.eeg").c_str()), 0);
    ASSERT_EQ(Run({"make", Path("f"), "--hours", "0.01"}).code, 0);
    std::remove(Path("f.erd").c_str());
    ASSERT_EQ(mkfifo(Path("f.erd").c_str(), 0600), 0);
    WriteFile(Path("nul.csv"), std::string("EEG\n1\0002\n", 9));
    WriteFile(Path("huge.csv"), "EEG\n" + std::string(3u << 20, 'z') + "\n");
    WriteFile(Path("bom.csv"), "\xEF\xBB\xBFO2\n97\n");
    const std::string longName = Path(std::string(300, 'n'));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {"a symlink loop", {"info", Path("loop")}, "loop.eeg: too many levels of symbolic links"},
        {"a FIFO as a study file", {"info", Path("f")}, "f.erd: a FIFO, not a regular file"},
        {"a name too long to make", {"make", longName}, "the name is too long"},
        {"a name too long to read", {"info", longName}, "the name is too long"},
        {"a name that is not UTF-8", {"make", Path("bad\xff")}, "bad\\xFF: the study name is not valid UTF-8"},
        {"a NUL in a cell", {"import-csv", Path("nul.csv"), Path("o"), "--rate", "1"}, "column 1 \"1\\x002\""},
        {"a huge cell", {"import-csv", Path("huge.csv"), Path("o"), "--rate", "1"}, "\"zzzzzzzzzz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Result r = Run(c.args);
        ExpectOneLineError(r, c.error);
        EXPECT_LT(r.err.size(), 600u);
    }
    Result bom = Run({"import-csv", Path("bom.csv"), Path("bom"), "--rate", "1"});
    EXPECT_EQ(bom.code, 0) << bom.err;
}

// The EDF+D night through the host: analysed into its epoch file, and its
// epochs' summaries equal to those computed from the EDF's physical values
// (as the study's floats), across the gap.
TEST_F(Tool, ImportedEdfAnalysesToTheEpochValuesOfItsPhysicalValues)
{
    edftest::File f;
    f.reserved = "EDF+D";
    f.recording = "Startdate 15-JAN-2026 X X X";
    f.records = 190; // 100 s from 0 s, 90 s from 200 s
    f.signals = {{"SpO2", "", "%", "0", "100", "0", "1000", 1},
                 {"Pulse", "", "bpm", "20", "250", "-32768", "32767", 1},
                 {"Position", "", "", "0", "4", "0", "4", 1}};
    for (int r = 0; r < f.records; ++r) {
        char onset[16];
        std::snprintf(onset, sizeof onset, "+%d", r < 100 ? r : 100 + r);
        f.annotations.push_back(edftest::TimeKeeping(onset));
    }
    f.annotations[50] += edftest::Tal("+50", {"LIGHTS OFF"});
    WriteFile(Path("night.edf"), f.Build());
    ASSERT_EQ(Run({"import-edf", Path("night.edf"), Path("night")}).code, 0);

    Result analyze = Run({"analyze", Path("night")});
    ASSERT_EQ(analyze.code, 0) << analyze.err;
    EXPECT_NE(analyze.out.find("7 epochs of 30 s"), std::string::npos) << analyze.out;
    EXPECT_TRUE(std::filesystem::exists(Path("night.epo")));

    Result summaries = Run({"stream", "--summaries", Path("night")});
    ASSERT_EQ(summaries.code, 0) << summaries.err;
    std::istringstream lines(summaries.out);
    std::string line;
    std::getline(lines, line);
    ASSERT_EQ(line.rfind("epoch,Minimum OSat,Maximum OSat,Average OSat,OSat,Minimum Pulse Rate,Maximum Pulse Rate,"
                         "Average Pulse Rate,Body Position",
                         0),
              0u)
        << line;
    auto physical = [&](size_t s, int64_t n) {
        const edftest::Signal &sig = f.signals[s];
        const double pmin = std::stod(sig.physMin), pmax = std::stod(sig.physMax);
        const int dmin = std::stoi(sig.digMin), dmax = std::stoi(sig.digMax);
        return (double)(float)(pmin + (edftest::Digital(sig, s, n) - dmin) * (pmax - pmin) / (dmax - dmin));
    };
    int epochs = 0;
    for (; std::getline(lines, line); ++epochs) {
        std::vector<double> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, ',');)
            cells.push_back(cell.empty() ? NAN : std::stod(cell));
        ASSERT_GE(cells.size(), 9u) << line;
        const int64_t first = 30 * epochs, end = std::min<int64_t>(first + 30, 190);
        double minS = 1e300, maxS = -1e300, sumS = 0, minP = 1e300, maxP = -1e300, sumP = 0;
        int counts[6] = {};
        for (int64_t k = first; k < end; ++k) {
            minS = std::min(minS, physical(0, k));
            maxS = std::max(maxS, physical(0, k));
            sumS += physical(0, k);
            minP = std::min(minP, physical(1, k));
            maxP = std::max(maxP, physical(1, k));
            sumP += physical(1, k);
            const int pos = (int)physical(2, k);
            if (pos >= 1 && pos <= 5)
                ++counts[pos];
        }
        int position = 0;
        for (int p = 1, best = 0; p <= 5; ++p)
            if (counts[p] > best) {
                best = counts[p];
                position = p;
            }
        const double n = (double)(end - first);
        const double expected[] = {(double)epochs + 1, minS, maxS, sumS / n, minS, minP, maxP, sumP / n, (double)position};
        for (size_t c = 0; c < 9; ++c)
            EXPECT_NEAR(expected[c], cells[c], 1e-9 * std::max(1.0, std::fabs(expected[c])))
                << "epoch " << epochs + 1 << " column " << c << ": " << line;
    }
    EXPECT_EQ(epochs, 7);
}
