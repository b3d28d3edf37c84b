// nvstudy import-edf and import-csv as a new user meets them, end to end
// through info, analyze, epochs and report: signals typed by label and unit,
// implausible values counted, the recorder's position codes, a word when
// nothing can be analysed, --map patterns and type spellings, and CSV as
// oximeters export it (separators, header spellings, a time column, blank
// cells, ISO start times).
#include "EdfTestFile.h"

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nvtooltest::Capture;
using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::WriteFile;
using nvtooltest::ToolFolderTest;

class ImportTool : public ToolFolderTest {
protected:
    ImportTool() : ToolFolderTest("import", Capture::BesideFolder) {}

    // Imports, analyses and reports the study `name`; the epoch table as CSV.
    std::string Analyse(const std::string &name, std::string *pReport = nullptr) const
    {
        const Result analyze = Run({"analyze", Path(name)});
        EXPECT_EQ(analyze.code, 0) << analyze.err;
        const Result epochs = Run({"epochs", Path(name + ".epo")});
        EXPECT_EQ(epochs.code, 0) << epochs.err;
        if (pReport != nullptr) {
            const Result report = Run({"report", Path(name + ".epo"), "-o", Path(name + ".svg")});
            EXPECT_EQ(report.code, 0) << report.err;
            *pReport = report.out;
        }
        return epochs.out;
    }
};

// An EDF of one-sample records whose digital samples the test sets: a
// signal per column, values[s][r] the digital sample of signal s in record r.
std::string EdfOf(std::vector<edftest::Signal> signals, const std::vector<std::vector<int>> &values)
{
    edftest::File f;
    f.records = static_cast<int>(values.front().size());
    f.signals = std::move(signals);
    std::string bytes = f.Build();
    const size_t header = 256 * (f.signals.size() + 1);
    for (size_t s = 0; s < values.size(); ++s) {
        for (size_t r = 0; r < values[s].size(); ++r) {
            const uint16_t v = static_cast<uint16_t>(values[s][r]);
            bytes[header + 2 * (r * f.signals.size() + s)] = static_cast<char>(v & 0xFF);
            bytes[header + 2 * (r * f.signals.size() + s) + 1] = static_cast<char>(v >> 8);
        }
    }
    return bytes;
}

edftest::Signal Sig(const char *label, const char *dimension, const char *pmin, const char *pmax, const char *dmin,
                    const char *dmax)
{
    return edftest::Signal{label, "", dimension, pmin, pmax, dmin, dmax, 1};
}

std::vector<int> Repeat(int value, size_t n) { return std::vector<int>(n, value); }

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// A pulse waveform in uV labelled "pulse" is no pulse rate, and "SaO2 X9"
// in uV no saturation: both are left out with the reason, so the epoch file
// has no pulse-rate figures of a waveform. --map still takes the user's
// word, says that the unit contradicts, and the import and info count the
// seconds whose values no saturation can have.
TEST_F(ImportTool, LabelAndUnitTogetherDecideTheWaveType)
{
    const size_t n = 120;
    std::vector<int> wave(n), spo2(n, 950);
    for (size_t i = 0; i < n; ++i)
        wave[i] = static_cast<int>(i % 40) * 1000 - 20000;
    WriteFile(Path("night.edf"), EdfOf({Sig("SpO2", "%", "0", "100", "0", "1000"),
                                        Sig("pulse", "uV", "-1000", "1000", "-32768", "32767"),
                                        Sig("SaO2 X9", "uV", "-3200", "3200", "-32768", "32767")},
                                       {spo2, wave, wave}));
    const Result import = Run({"import-edf", Path("night.edf"), Path("night")});
    ASSERT_EQ(import.code, 0) << import.err;
    EXPECT_TRUE(Has(import.err, "nvstudy: \"pulse\" (unit \"uV\"): left out, pulse rate needs a rate unit (bpm, /min); "
                                "--map \"pulse=TYPE\" takes it\n"))
        << import.err;
    EXPECT_TRUE(Has(import.err, "nvstudy: \"SaO2 X9\" (unit \"uV\"): left out, oxygen saturation needs a percentage "
                                "unit; --map \"SaO2 X9=TYPE\" takes it\n"))
        << import.err;
    EXPECT_EQ(import.out, "wrote " + Path("night") + ": 1 channel (SpO2), 120 samples each at 1/s in 1 range, 0 notes\n");
    std::string report;
    const std::string table = Analyse("night", &report);
    EXPECT_TRUE(Has(table, "Minimum OSat")) << table;
    EXPECT_FALSE(Has(table, "Pulse Rate")) << table;
    EXPECT_FALSE(Has(report, "Mean:              2 /min")) << report;

    // The user's word: mapped anyway, the contradiction said once, and the
    // seconds outside 0 to 100 % counted at import and in info.
    const Result mapped = Run({"import-edf", Path("night.edf"), Path("mapped"), "--map", "SaO2 X9=SpO2", "--only", "O2"});
    ASSERT_EQ(mapped.code, 0) << mapped.err;
    EXPECT_TRUE(Has(mapped.err, "nvstudy: --map \"SaO2 X9\": \"SaO2 X9\" has the unit \"uV\", but oxygen saturation "
                                "needs a percentage unit; kept as asked\n"))
        << mapped.err;
    // Of every 40 seconds, 19 lie below 0 and 18 above 100 (-1000 to 1000 uV
    // in steps of about 49 from 0.5 uV up).
    int outside = 0, first = -1, last = -1;
    for (size_t i = 0; i < n; ++i) {
        const double v = -3200 + (wave[i] + 32768) * 6400.0 / 65535;
        if (v < 0 || v > 100) {
            ++outside;
            last = static_cast<int>(i);
            if (first < 0)
                first = static_cast<int>(i);
        }
    }
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "\"SaO2 X9\": %d s of values outside 0 to 100 %%, from 2026-01-15 22:30:%02d.000 to 2026-01-15 "
                  "22:%02d:%02d.000",
                  outside, first, 30 + last / 60, last % 60);
    EXPECT_TRUE(Has(mapped.err, std::string("nvstudy: ") + expected + "\n")) << mapped.err << expected;
    const Result info = Run({"info", Path("mapped")});
    EXPECT_TRUE(Has(info.out, std::string("Implausible:  ") + expected + "\n")) << info.out;
    EXPECT_FALSE(Has(info.out, "\"SpO2\": ")) << info.out; // in range throughout

    // When nothing is left, the one error line says what was left out and why.
    const Result none = Run({"import-edf", Path("night.edf"), Path("none"), "--only", "PulseRate"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "nvstudy: " + Path("night.edf") + ": no signal of the wave types asked for (left out for their "
                                                          "unit: \"pulse\" in \"uV\", \"SaO2 X9\" in \"uV\")\n");
}

// A recorder that codes 0 supine, 1 left: with --position-codes the report
// names the positions the recorder meant; a code not listed is unknown,
// never a position; info shows the map.
TEST_F(ImportTool, PositionCodesOfTheRecorder)
{
    std::vector<int> codes = Repeat(0, 60);
    const std::vector<int> left = Repeat(1, 60), unlisted = Repeat(7, 30);
    codes.insert(codes.end(), left.begin(), left.end());
    codes.insert(codes.end(), unlisted.begin(), unlisted.end());
    WriteFile(Path("pos.edf"), EdfOf({Sig("SpO2", "%", "0", "100", "0", "1000"), Sig("Position", "", "0", "10", "0", "10")},
                                     {Repeat(950, codes.size()), codes}));
    const Result import = Run({"import-edf", Path("pos.edf"), Path("pos"), "--position-codes",
                               "0=supine,1=left,2=right,3=prone"});
    ASSERT_EQ(import.code, 0) << import.err;
    const Result info = Run({"info", Path("pos")});
    EXPECT_TRUE(Has(info.out, "Position codes: 0 supine, 1 left, 2 right, 3 prone; any other code unknown (entry "
                              "\"Position\")\n"))
        << info.out;
    std::string report;
    Analyse("pos", &report);
    EXPECT_TRUE(Has(report, "Supine:            1 min (40 %)")) << report;
    EXPECT_TRUE(Has(report, "Left:              1 min (40 %)")) << report;
    EXPECT_TRUE(Has(report, "Right:             0 s (0 %)")) << report;
    EXPECT_TRUE(Has(report, "No position:       30 s (20 %)")) << report; // code 7: unknown

    struct Bad {
        const char *codes, *message;
    } bad[] = {
        {"0=supine,1", "--position-codes: \"1\" is not CODE=POSITION"},
        {"0=standing", "--position-codes: \"standing\" is not a position (supine, left, right, prone, upright or unknown)"},
        {"a=left", "--position-codes: code \"a\" is not a whole number"},
        {"1=left,1=right", "--position-codes: code 1 is given twice"},
    };
    for (const Bad &b : bad) {
        const Result r = Run({"import-edf", Path("pos.edf"), Path("bad"), "--position-codes", b.codes});
        EXPECT_EQ(r.code, 2) << b.codes;
        EXPECT_TRUE(Has(r.err, b.message)) << r.err;
        EXPECT_FALSE(std::filesystem::exists(Path("bad.eeg")));
    }
    // The same map for a CSV's position column.
    WriteFile(Path("pos.csv"), "SpO2,Pos\n95,0\n95,1\n");
    const Result csv = Run({"import-csv", Path("pos.csv"), Path("csvpos"), "--rate", "1", "--position-codes", "0=supine,1=left"});
    ASSERT_EQ(csv.code, 0) << csv.err;
    EXPECT_TRUE(Has(Run({"info", Path("csvpos")}).out, "Position codes: 0 supine, 1 left; any other code unknown"));
}

// An EEG-only recording imports, and says at once that analyze will find
// nothing to summarise, and how to map a signal.
TEST_F(ImportTool, NothingToAnalyseIsSaidAtImport)
{
    WriteFile(Path("eeg.edf"), EdfOf({Sig("C3-A2", "uV", "-200", "200", "-2048", "2047"),
                                      Sig("EOG left", "uV", "-200", "200", "-2048", "2047")},
                                     {Repeat(5, 60), Repeat(6, 60)}));
    const Result import = Run({"import-edf", Path("eeg.edf"), Path("eeg")});
    ASSERT_EQ(import.code, 0) << import.err;
    EXPECT_TRUE(Has(import.err, "nvstudy: the study has no saturation, pulse-rate or position channel, so analyze has "
                                "nothing to summarise; --map LABEL=O2 (or PulseRate, Position) types a signal\n"))
        << import.err;
    WriteFile(Path("eeg.csv"), "EEG,DC\n1,2\n");
    EXPECT_EQ(Run({"import-csv", Path("eeg.csv"), Path("eegcsv"), "--rate", "1"}).err,
              "nvstudy: the study has no saturation, pulse-rate or position channel, so analyze has nothing to "
              "summarise; head a column O2, PulseRate or Position (or SpO2, HR, Pos)\n");
    WriteFile(Path("o2.csv"), "SpO2\n95\n");
    EXPECT_EQ(Run({"import-csv", Path("o2.csv"), Path("o2"), "--rate", "1"}).err, "");
}

// --map takes shell-style patterns; the common spellings of saturation and
// pulse rate name their types; a type that is not known is refused with
// the known names.
TEST_F(ImportTool, MapPatternsAndTypeSpellings)
{
    WriteFile(Path("m.edf"), EdfOf({Sig("Fc5.", "uV", "-200", "200", "-2048", "2047"),
                                    Sig("FC6", "uV", "-200", "200", "-2048", "2047"),
                                    Sig("Oxi", "%", "0", "100", "0", "1000"), Sig("Rate", "1/min", "0", "250", "0", "250")},
                                   {Repeat(1, 30), Repeat(2, 30), Repeat(950, 30), Repeat(60, 30)}));
    const Result r = Run({"import-edf", Path("m.edf"), Path("m"), "--map", "fc*=EEG", "--map", "Oxi=SpO2", "--map",
                          "Fc5.=DC", "--only", "SaO2,hr,EEG,DC", "--map", "Nothing*=Pulse"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "nvstudy: --map \"Nothing*\": the file has no signal with that label\n");
    const Result info = Run({"info", Path("m")});
    for (const char *line : {"Fc5.             wave   DC", "FC6              wave   EEG", "Oxi              wave   O2",
                             "Rate             wave   PulseRate"})
        EXPECT_TRUE(Has(info.out, line)) << line << "\n" << info.out;

    const std::string known =
        "(known: EEG, DC, O2 (or SpO2, SaO2), PulseRate (or HR, PR, Pulse), Position (or Pos), CO2 or a GUID)";
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    } bad[] = {
        {{"import-edf", Path("m.edf"), Path("x"), "--map", "Oxi=Oxygen"}, "\"Oxygen\" is not a known wave type " + known},
        {{"import-edf", Path("m.edf"), Path("x"), "--only", "O2,Smell"}, "--only: \"Smell\" is not a known wave type " + known},
        {{"import-edf", Path("m.edf"), Path("x"), "--map", "Oxi"}, "is not LABEL=TYPE " + known},
    };
    for (const Bad &b : bad) {
        const Result e = Run(b.args);
        EXPECT_EQ(e.code, 2);
        EXPECT_TRUE(Has(e.err, b.message)) << e.err;
    }
    WriteFile(Path("bad.csv"), "SpO2,Smell\n1,2\n");
    EXPECT_TRUE(Has(Run({"import-csv", Path("bad.csv"), Path("x"), "--rate", "1"}).err,
                    "column 2 \"Smell\" is not a wave type " + known));
}

// CSV as oximeters write it: each dialect gives the study's channels, ranges
// and start.
TEST_F(ImportTool, CsvDialects)
{
    struct Case {
        const char *what;
        std::string csv;
        std::vector<std::string> options;
        std::vector<std::string> info; // lines of info
        std::string err;               // part of stderr ("" : none at all)
    } cases[] = {
        {"semicolons, decimal commas, spellings",
         "SpO2;Pulse;Pos\n97,5;61;1\n96;62;1\n",
         {},
         {"   0  SpO2             wave   O2", "   1  Pulse            wave   PulseRate", "   2  Pos              wave   Position",
          "range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:30:01.000"},
         ""},
        {"tabs, a regular time column gives the start",
         "Time\tSaO2\tHR\n2026-02-01T23:10:00\t97\t60\n2026-02-01T23:10:01\t96\t61\n2026-02-01T23:10:02\t95\t61\n",
         {},
         {"   0  SaO2             wave   O2", "   1  HR               wave   PulseRate",
          "range 1:    2026-02-01 23:10:00.000 to 2026-02-01 23:10:02.000"},
         ""},
        {"date and time columns, units in the header",
         "Date;Time;SpO2 (%);PR [bpm]\n01.02.2026;23:59:59;97;60\n02.02.2026;00:00:00;96;61\n",
         {},
         {"   0  SpO2             wave   O2", "   1  PR               wave   PulseRate",
          "range 1:    2026-02-01 23:59:59.000 to 2026-02-02 00:00:00.000"},
         ""},
        {"times of day past midnight, at 2 per second",
         "Time,SpO2\n23:59:59.5,97\n00:00:00,96\n00:00:00.5,96\n",
         {"--rate", "2"},
         {"range 1:    2026-01-15 23:59:59.500 to 2026-01-16 00:00:00.500"},
         ""},
        {"a jump in the times is a gap",
         "Time,SpO2\n23:00:00,97\n23:00:01,97\n23:00:05,96\n,\n23:00:07,95\n",
         {"--lights-off", "3"}, // in the gap: the next range's first stamp
         {"Lights off:   2026-01-15 23:00:05.000  stamp 2", "Recorded:     3 ranges, 4 samples at 1/s",
          "range 1:    2026-01-15 23:00:00.000 to 2026-01-15 23:00:01.000, stamps 0 to 1",
          "range 2:    2026-01-15 23:00:05.000 to 2026-01-15 23:00:05.000, stamps 2 to 2",
          "range 3:    2026-01-15 23:00:07.000 to 2026-01-15 23:00:07.000, stamps 3 to 3"},
         ""},
        {"times off the grid are left out",
         "Time,SpO2\n23:00:00,97\n23:00:01.5,96\n",
         {},
         {"   0  SpO2             wave   O2", "range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:30:01.000"},
         "the column \"Time\" is left out and gives no start (line 3 \"23:00:01.5\" is not a sample period after the "
         "line before); the start is 2026-01-15 22:30:00.000 (--start sets it)"},
        {"times going back are left out",
         "Time;SpO2\n23:00:05;97\n23:00:04;96\n",
         {},
         {"range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:30:01.000"},
         "(line 3 \"23:00:04\" is not a sample period after the line before)"},
        {"text in the time column is left out",
         "Date,SpO2\nyesterday,97\n",
         {},
         {"range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:30:00.000"},
         "(line 2 \"yesterday\" is not a time)"},
        {"--start wins over the time column, ISO 8601",
         "Time,SpO2\n23:00:00,97\n23:00:01,96\n",
         {"--start", "2026-03-01T08:15:30"},
         {"range 1:    2026-03-01 08:15:30.000 to 2026-03-01 08:15:31.000"},
         ""},
        {"ISO 8601 in UTC for a study in UTC",
         "SpO2\n97\n",
         {"--start", "2026-03-01T08:15Z"},
         {"range 1:    2026-03-01 08:15:00.000 to 2026-03-01 08:15:00.000"},
         ""},
        {"implausible seconds, a blank cell is none of them",
         "SpO2,HR\n101,60\n,301\n97,60\n-0.5,60\n",
         {"--rate", "2"},
         {"Implausible:  \"HR\": 1 s of values outside 0 to 300 /min, from 2026-01-15 22:30:00.000 to 2026-01-15 "
          "22:30:00.000",
          "Implausible:  \"SpO2\": 2 s of values outside 0 to 100 %, from 2026-01-15 22:30:00.000 to 2026-01-15 "
          "22:30:01.000"},
         "nvstudy: \"SpO2\": 2 s of values outside 0 to 100 %"},
        {"blank cells are no value, a blank row a gap",
         "SpO2,Pulse\n97,\n,60\n,\n,\n95,61\n,\n",
         {"--lights-off", "5"}, // after the last row: counted back by the gap's slots
         {"Lights off:   stamp 3", "Recorded:     2 ranges, 3 samples at 1/s",
          "range 1:    2026-01-15 22:30:00.000 to 2026-01-15 22:30:01.000, stamps 0 to 1",
          "range 2:    2026-01-15 22:30:04.000 to 2026-01-15 22:30:04.000, stamps 2 to 2"},
         ""},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "d" + std::to_string(k++);
        WriteFile(Path(name + ".csv"), c.csv);
        std::vector<std::string> args = {"import-csv", Path(name + ".csv"), Path(name), "--rate", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = Run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(Has(r.err, c.err)) << r.err;
        EXPECT_EQ(r.out.rfind("wrote " + Path(name) + ": ", 0), 0u) << r.out;
        const Result info = Run({"info", Path(name)});
        for (const std::string &line : c.info)
            EXPECT_TRUE(Has(info.out, line)) << line << "\n" << info.out;
    }
    WriteFile(Path("bad.csv"), "SpO2\n97\n");
    const Result badStart = Run({"import-csv", Path("bad.csv"), Path("x"), "--rate", "1", "--start", "2026-03-01T25:00"});
    EXPECT_EQ(badStart.code, 2);
    EXPECT_TRUE(Has(badStart.err, "\"YYYY-MM-DDTHH:MM[:SS][Z]\"")) << badStart.err;
}

// A blank cell is no value at that second: the epoch's average is of the
// values there are, and the per-second trace has no value there.
TEST_F(ImportTool, BlankCellsCountInNoEpochFigure)
{
    std::string csv = "SpO2,Pulse\n";
    for (int i = 0; i < 60; ++i)
        csv += std::string(i < 30 && i % 2 == 0 ? "" : i < 30 ? "90" : "95") + ",60\n";
    WriteFile(Path("b.csv"), csv);
    ASSERT_EQ(Run({"import-csv", Path("b.csv"), Path("b"), "--rate", "1"}).code, 0);
    const std::string table = Analyse("b");
    EXPECT_TRUE(Has(table, ",0,90,90,90,90,60,60,60\n")) << table;
    EXPECT_TRUE(Has(table, ",30,8,not staged,0,95,95,95,95,60,60,60\n")) << table;
    const Result seconds = Run({"epochs", Path("b.epo"), "--seconds"});
    EXPECT_TRUE(Has(seconds.out, "1,OSat,0,\n1,OSat,1,90\n1,OSat,2,\n")) << seconds.out.substr(0, 200);
}

// A CSV with more columns than a study holds is refused naming the file.
TEST_F(ImportTool, TooManyChannelsNamesTheFile)
{
    std::string header, row;
    for (int i = 0; i < 65536; ++i) {
        header += i ? ",EEG" : "EEG";
        row += i ? ",1" : "1";
    }
    WriteFile(Path("wide.csv"), header + "\n" + row + "\n");
    const Result r = Run({"import-csv", Path("wide.csv"), Path("wide"), "--rate", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "nvstudy: " + Path("wide.csv") + ": channel \"EEG 65536\": too many channels (a study holds at most "
                                                     "65535)\n");
}
