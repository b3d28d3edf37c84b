// nvstudy stages and analyze --stages end to end: hypnograms in each format
// imported onto analysed studies, the list of staging sets with minutes per
// stage, the stage column of the epoch table, an EDF+ recording whose own
// annotations carry the stages (written by EDFlib), and refusals that leave
// the file as it was.
#include "EdfPlusFixture.h"

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::ToolFolderTest;

// Drives the nvstudy binary through whole command sequences and checks exit codes, messages and
// the staging it stores. Each test first makes a study in its own temporary folder. It then runs
// analyze, which writes the .epo file beside the study, and only after that can the stages command
// work on that file. The files in the folder are the only state carried between runs, so the steps
// of a test depend on their order: a successful import becomes the selected set, and StageColumn
// reads that set back through the epochs command. Expected columns hold one code per 30 s epoch: 0
// for W, 1 to 4 for N1 to N4, 5 for R, 7 for a scored "?" and 8 for not staged.
class StagesTool : public ToolFolderTest {
protected:
    StagesTool() : ToolFolderTest("stages") {}
    std::string Write(const std::string &name, const std::string &content) const
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a tool run can open it. A file of the same name is replaced.
        std::ofstream(Path(name), std::ios::binary) << content;
        return Path(name);
    }


    // A 5-minute study at 10 per second, lights off after 45 s: 10 epochs of 30 s.
    void MakeStudy()
    {
        std::string csv = "O2,PulseRate,Position\n";
        for (int i = 0; i < 3000; ++i)
            csv += "96,60,1\n";
        Write("night.csv", csv);
        // Lights off at 45 s is deliberately no multiple of 30: the expected columns hold only if
        // epochs count from the start of the recording and not from lights off.
        const Result import =
            Run({"import-csv", Path("night.csv"), Path("night"), "--rate", "10", "--lights-off", "45"});
        ASSERT_EQ(import.code, 0) << import.err;
    }

    // The stage column of `nvstudy epochs`, as names.
    std::string StageColumn(const std::string &epochFile) const
    {
        // Goes through the tool's own table and not the binary file, so a test sees the selected
        // set as a user would.
        const Result r = Run({"epochs", epochFile});
        EXPECT_EQ(r.code, 0) << r.err;
        std::istringstream in(r.out);
        std::string line, out;
        std::getline(in, line);
        // Only the first 37 characters, exactly the six names listed, are compared, so further
        // columns may follow. A changed order here would make cells[3] below another column.
        // EXPECT is used because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(line.compare(0, 37, "epoch,time,stamp,stage,stageName,mark"), 0) << line;
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::stringstream cellStream(line);
            std::string cell;
            while (std::getline(cellStream, cell, ','))
                cells.push_back(cell);
            // Index 3 is the numeric stage; the name is in the column after it. A row with fewer
            // than four cells gives "?", which shows up in the comparison instead of reading past
            // the end.
            out += (out.empty() ? "" : " ") + (cells.size() > 3 ? cells[3] : "?");
        }
        return out;
    }
};

TEST_F(StagesTool, TextHypnogramOntoAnAnalysedStudy)
{
    MakeStudy();
    const Result analyze = Run({"analyze", Path("night")});
    ASSERT_EQ(analyze.code, 0) << analyze.err;
    // Nothing staged yet: the writer's default set.
    EXPECT_EQ(StageColumn(Path("night.epo")), "8 8 8 8 8 8 8 8 8 8");

    // Ten lines for ten epochs. The last is an unknown label: it costs a warning on standard error
    // and its epoch stays at 8, but the import still succeeds with exit code 0.
    const std::string hyp = Write("night-hyp.txt", "W\nN1\nN2\nN2\nN3\nN4\nR\nR\nW\nN7\n");
    Result r = Run({"stages", Path("night.epo"), "--import", hyp});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("night.epo") + ": staging set \"night-hyp.txt\" written and selected, 10 epochs: "
                                         "W 1.0, N1 0.5, N2 1.0, N3 0.5, N4 0.5, R 1.0, not staged 0.5 min\n");
    EXPECT_EQ(r.err, "nvstudy: " + hyp + ": \"N7\" is not a stage this reader knows (line 10); left unscored\n");
    EXPECT_EQ(StageColumn(Path("night.epo")), "0 1 2 2 3 4 5 5 0 8");

    r = Run({"stages", Path("night.epo")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, Path("night.epo") +
                         ": 2 staging sets, epochs of 30 s; minutes per stage (* selected)\n"
                         "  set                 epochs      W     N1     N2     N3     N4      R     MT      ?   none\n"
                         "  Default Staging Set     10    0.0    0.0    0.0    0.0    0.0    0.0    0.0    0.0    5.0\n"
                         "* night-hyp.txt           10    1.0    0.5    1.0    0.5    0.5    1.0    0.0    0.0    0.5\n");

    // A second import under its own name is selected instead; the first stays.
    Write("other.txt", "R\n");
    // One stage of 60 s covers two 30 s epochs, hence "5 5" from a single line. The other eight
    // epochs become 8 and do not keep the stages of the set selected before.
    r = Run({"stages", Path("night.epo"), "--import", Path("other.txt"), "--name", "Scorer B", "--format", "text",
             "--epoch", "60"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(StageColumn(Path("night.epo")), "5 5 8 8 8 8 8 8 8 8");
    r = Run({"stages", Path("night.epo")});
    // The two leading characters tell the sets apart: spaces for one that is kept, an asterisk for
    // the selected one.
    EXPECT_NE(r.out.find("\n  night-hyp.txt "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n* Scorer B "), std::string::npos) << r.out;
}

TEST_F(StagesTool, AnalyzeWithScoredEventsXmlOfAnotherEpochLength)
{
    MakeStudy();
    // 20-s stages onto 30-s epochs: W 0-40, N2 40-100, R 100-140, then nothing.
    std::string xml = "<?xml version=\"1.0\"?>\n<PSGAnnotation><ScoredEvents>\n";
    // Start and duration are in seconds. The boundaries at 40, 100 and 140 s all fall inside an
    // epoch, so each of them tests how a shared epoch is decided.
    for (const auto &[name, start, duration] :
         std::vector<std::tuple<const char *, int, int>>{{"Wake|0", 0, 40}, {"Stage 2 sleep|2", 40, 60}, {"REM sleep|5", 100, 40}})
        xml += "<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>" + std::string(name) +
               "</EventConcept><Start>" + std::to_string(start) + "</Start><Duration>" + std::to_string(duration) +
               "</Duration></ScoredEvent>\n";
    xml += "</ScoredEvents></PSGAnnotation>\n";
    const std::string hyp = Write("night.xml", xml);
    const Result r = Run({"analyze", Path("night"), "--stages", hyp});
    ASSERT_EQ(r.code, 0) << r.err;
    // Searched for and not compared whole, as analyze may write more to standard error. The 2.5
    // min not staged are epochs 6 to 10, past the last stage's end at 140 s.
    EXPECT_NE(r.err.find("staging set \"night.xml\" selected, 10 epochs: W 0.5, N2 1.0, R 1.0, not staged 2.5 min"),
              std::string::npos)
        << r.err;
    // Epoch 2 (30-60 s): W 10 s, N2 20 s; epoch 4 (90-120): N2 10, R 20; epoch 5 (120-150): R 20 s of 30.
    EXPECT_EQ(StageColumn(Path("night.epo")), "0 2 2 5 5 8 8 8 8 8");
}

TEST_F(StagesTool, RefusalsLeaveTheFileAsItWas)
{
    MakeStudy();
    ASSERT_EQ(Run({"analyze", Path("night")}).code, 0);
    const std::string overlapping =
        Write("bad.xml", "<PSGAnnotation><ScoredEvents>"
                         "<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Wake|0</EventConcept>"
                         "<Start>0</Start><Duration>90</Duration></ScoredEvent>"
                         "<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Stage 1 sleep|1</EventConcept>"
                         "<Start>60</Start><Duration>30</Duration></ScoredEvent>"
                         "</ScoredEvents></PSGAnnotation>");
    // Each case pairs a command line with its exact standard error. The hypnograms are written
    // while the list is built, so they exist before the first run; missing.txt is never written.
    // The last case has two faults, a bad name and overlapping stages, and expects only the name
    // to be reported. Its "\t" is a real tab, which the message must show escaped as \x09.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"stages", Path("night.epo"), "--import", overlapping},
         "nvstudy: " + overlapping + ": the stage at 00:01:00 begins before the stage before it ends at 00:01:30\n"},
        {{"analyze", Path("night"), "--stages", overlapping},
         "nvstudy: " + overlapping + ": the stage at 00:01:00 begins before the stage before it ends at 00:01:30\n"},
        // Every stage lies after the recording's five minutes.
        {{"stages", Path("night.epo"), "--import",
          Write("late.xml", "<PSGAnnotation><ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Wake|0"
                            "</EventConcept><Start>400</Start><Duration>30</Duration></ScoredEvent></PSGAnnotation>")},
         "nvstudy: " + Path("late.xml") +
             ": none of its stages (00:06:40 to 00:07:10) falls within the recording (00:00:00 to 00:05:00)\n"},
        {{"stages", Path("night.epo"), "--import", Path("missing.txt")},
         "nvstudy: " + Path("missing.txt") + ": file not found\n"},
        {{"stages", Path("night.epo"), "--import", overlapping, "--name", "tab\there"},
         "nvstudy: " + Path("night.epo") + ": the staging set's name \"tab\\x09here\" holds a control character\n"},
    };
    for (const auto &[args, err] : cases) {
        const Result r = Run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
    // An epoch file without a study beside it has no recording to count from.
    std::filesystem::copy_file(Path("night.epo"), Path("alone.epo"));
    // The copy gets a name of its own because the study is looked for beside the epoch file:
    // night.epo has one, alone.epo does not.
    Result r = Run({"stages", Path("alone.epo"), "--import", Write("ok.txt", "W\n")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "nvstudy: " + Path("alone.epo") + ": no study beside it (its .eeg file) to place the stages by time\n");
    // ... unless one is named.
    r = Run({"stages", Path("alone.epo"), "--import", Path("ok.txt"), "--study", Path("night")});
    EXPECT_EQ(r.code, 0) << r.err;

    // Still one set, the default, and still selected: none of the refused runs, analyze --stages
    // included, added anything. The import that succeeded went into the copy.
    r = Run({"stages", Path("night.epo")});
    EXPECT_NE(r.out.find(": 1 staging set, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n* Default Staging Set "), std::string::npos) << r.out;
    // A wrong command line gives 2, where refused input gives 1: here --name without --import,
    // then an unknown format.
    EXPECT_EQ(Run({"stages", Path("night.epo"), "--name", "x"}).code, 2);
    EXPECT_EQ(Run({"stages", Path("night.epo"), "--import", overlapping, "--format", "csv"}).code, 2);
}

using edfplusfixture::WriteEdfPlus;

TEST_F(StagesTool, EdfPlusRecordingStagedFromItsOwnAnnotations)
{
    const std::string edf = Path("rec.edf");
    // Onsets and durations count 10000 to the second, so 600000 is 60 s or two epochs. The 180 s
    // make six epochs. "Lights off" lies among the stages to show that it is not taken for one:
    // the import below counts 4, not 5.
    WriteEdfPlus(edf, 180, 0,
             {{0, 600000, "Sleep stage W"},
              {300000, -1, "Lights off"},
              {600000, 600000, "Sleep stage 2"},
              {1200000, 300000, "Sleep stage R"},
              {1500000, 300000, "Sleep stage ?"}});
    Result r = Run({"import-edf", edf, Path("rec")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + edf + ": its annotations carry 4 sleep stages; nvstudy analyze stages the epoch file "
                                     "from them\n"),
              std::string::npos)
        << r.out;

    r = Run({"analyze", Path("rec")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("staging set \"Study notes\" selected, 6 epochs: W 1.0, N2 1.0, R 0.5, ? 0.5 min"),
              std::string::npos)
        << r.err;
    // The scored "?" reads 7, distinct from the 8 of an epoch no stage covers.
    EXPECT_EQ(StageColumn(Path("rec.epo")), "0 0 2 2 5 7");

    // A hypnogram EDF+ of its own, starting a minute after the recording:
    // its stages are placed by clock time, two epochs on.
    const std::string hyp = Path("rec-hyp.edf"), shifted = Path("shifted.edf");
    WriteEdfPlus(hyp, 60, 0, {{0, 300000, "Sleep stage 1"}, {300000, 300000, "Sleep stage 3"}});
    WriteEdfPlus(shifted, 60, 60, {{0, 300000, "Sleep stage 1"}, {300000, 300000, "Sleep stage 3"}});
    r = Run({"stages", Path("rec.epo"), "--import", hyp});
    ASSERT_EQ(r.code, 0) << r.err;
    // The import makes a set of its own: epochs 3 to 6 read 8, although the recording's own
    // annotations staged them.
    EXPECT_EQ(StageColumn(Path("rec.epo")), "1 3 8 8 8 8");
    r = Run({"stages", Path("rec.epo"), "--import", shifted});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "nvstudy: " + shifted + ": starts 00:01:00 after the recording; its stages are placed by clock time\n");
    EXPECT_EQ(StageColumn(Path("rec.epo")), "8 8 1 3 8 8");

    // Analysed again, the file keeps the hypnogram chosen since.
    r = Run({"analyze", Path("rec")});
    ASSERT_EQ(r.code, 0) << r.err;
    // The study's notes were used on the first analysis, when no other hypnogram had been chosen.
    // Now shifted.edf is selected, and running analyze again must not undo that choice.
    EXPECT_EQ(r.err, "nvstudy: " + Path("rec.epo") +
                         ": the selected staging set \"shifted.edf\" stays; the study's stage notes are left as they are\n");
    EXPECT_EQ(StageColumn(Path("rec.epo")), "8 8 1 3 8 8");

    // One starting a minute before the recording: what lies before it is left out.
    const std::string early = Path("early.edf");
    // W runs from 60 s before the recording to its start and drops out whole. Stage 2 then covers
    // the first 60 s, which gives "2 2".
    WriteEdfPlus(early, 60, -60, {{0, 600000, "Sleep stage W"}, {600000, 600000, "Sleep stage 2"}});
    r = Run({"stages", Path("rec.epo"), "--import", early});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "nvstudy: " + early + ": starts 00:01:00 before the recording; its stages are placed by clock time\n"
                     "nvstudy: " + early + ": 00:01:00 of its stages lie before the recording's start and are left out\n");
    EXPECT_EQ(StageColumn(Path("rec.epo")), "2 2 8 8 8 8");
}

} // namespace
