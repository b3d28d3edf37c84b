// Hypnograms: the stage spellings, each format on a small fixture (EDF+
// files written by EDFlib, the independent writer), refusals that name the
// time, and the placement of stages onto grids that do not match them.
#include "Hypnogram.h"

#include "EdfPlusFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

using namespace nvnight;

namespace {

// Exercises the hypnogram readers and the placement of stages onto epoch grids. The helpers turn
// stage lists and code lists into short strings, so that one comparison covers order, times and
// codes together. Parser tests feed in text, XML or annotations and check both the returned error,
// which is empty on success, and the notes about names that were skipped. File tests write into a
// directory of their own and go through ReadHypnogram. Placement tests build stages and grids in
// seconds and compare the code of each epoch.
constexpr int64_t kSecond = kHypnogramTicksPerSecond;

// Stages as "start/duration/code" in seconds, for readable comparisons.
std::string Describe(const std::vector<HypnogramStage> &stages)
{
    std::string out;
    for (const HypnogramStage &s : stages) {
        char buf[96];
        // Dividing as double keeps fractions of a second visible, so a stage off by less than a
        // second still fails the comparison.
        std::snprintf(buf, sizeof buf, "%s%g/%g/%s", out.empty() ? "" : " ", static_cast<double>(s.start) / kSecond,
                      static_cast<double>(s.duration) / kSecond, StageSymbol(s.code));
        out += buf;
    }
    return out;
}

// Joins the symbols with single spaces; in the expected strings below, "-" stands for an epoch
// that got no stage.
std::string Codes(const std::vector<uint8_t> &codes)
{
    std::string out;
    for (uint8_t c : codes)
        out += std::string(out.empty() ? "" : " ") + StageSymbol(c);
    return out;
}

// Gives each test a new directory and removes it with its contents afterwards, so tests cannot see
// each other's files.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nvnight-hypnogram-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Write(const std::string &name, const std::string &content) const
    {
        const std::string path = m_dir + "/" + name;
        // Binary mode keeps line ends as given. The temporary stream closes at the end of the
        // statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string m_dir;
};

// Each row holds the text, whether a bare token is accepted, the expected kind and the expected
// code. The same "3" appears with both settings, since only a text hypnogram may use it as a
// stage.
TEST(HypnogramStageText, CommonSpellingsAnyCase)
{
    const std::vector<std::tuple<const char *, bool, StageText, int>> cases = {
        {"Sleep stage W", false, StageText::stage, kStageWake},
        {"Sleep stage 1", false, StageText::stage, kStageN1},
        {"Sleep stage 2", false, StageText::stage, kStageN2},
        {"Sleep stage 3", false, StageText::stage, kStageN3},
        {"Sleep stage 4", false, StageText::stage, kStageN4},
        {"Sleep stage R", false, StageText::stage, kStageRem},
        {"Sleep stage ?", false, StageText::stage, kStageUnscorable},
        {"SLEEP STAGE n2", false, StageText::stage, kStageN2},
        {"Sleep_stage_N3", false, StageText::stage, kStageN3},
        {"Movement time", false, StageText::stage, kStageMovement},
        {"Stage 2 sleep", false, StageText::stage, kStageN2},
        {"REM sleep", false, StageText::stage, kStageRem},
        {"SLEEP-S0", false, StageText::stage, kStageWake},
        {"Wake", false, StageText::stage, kStageWake},
        {"N1", false, StageText::stage, kStageN1},
        {"REM", false, StageText::stage, kStageRem},
        {"Sleep stage X", false, StageText::unknown, -1},
        {"Sleep stage 7", false, StageText::unknown, -1},
        // Other annotations are not stages, and a bare digit is not one in an annotation.
        {"Lights off", false, StageText::none, -1},
        {"Obstructive apnea", false, StageText::none, -1},
        {"Sleep apnea", false, StageText::none, -1},
        {"Deep sleep", false, StageText::none, -1},
        {"Stage 2 sleep", true, StageText::stage, kStageN2},
        {"3", false, StageText::none, -1},
        // Tokens of a text hypnogram.
        {"3", true, StageText::stage, kStageN3},
        {"5", true, StageText::stage, kStageRem},
        {"r", true, StageText::stage, kStageRem},
        {"?", true, StageText::stage, kStageUnscorable},
        {"6", true, StageText::unknown, -1},
        {"N5", true, StageText::unknown, -1},
    };
    for (const auto &[text, bare, kind, code] : cases) {
        // Set anew for each row, so a code left by the row before cannot satisfy this one.
        uint8_t got = 99;
        EXPECT_EQ(RecogniseStage(text, bare, &got), kind) << text;
        // Rows with -1 expect no stage, so the content of got is not checked for them.
        if (code >= 0) {
            EXPECT_EQ(got, code) << text;
        }
    }
}

// The byte order mark, the comment and the blank line take up no epoch: N1 stands on the third
// line but starts at 30 s. The input also mixes line ends, indents a token and uses the digits 0
// and 5.
TEST(HypnogramText, OneStagePerEpochFromTheStart)
{
    Hypnogram h;
    ASSERT_EQ(ParseTextHypnogram("h.txt", "\xEF\xBB\xBFW\r\n# a comment\nN1\n\n  n2 \nN3\nN4\nR\nREM\n0\n5\n?\n", 30, &h),
              "");
    EXPECT_EQ(Describe(h.stages),
              "0/30/W 30/30/N1 60/30/N2 90/30/N3 120/30/N4 150/30/R 180/30/R 210/30/W 240/30/R 270/30/?");
    EXPECT_TRUE(h.notes.empty());
    EXPECT_EQ(h.format, "text");

    // Reuses h on purpose: the second parse must replace the ten stages of the first, not add to
    // them. The epoch length of 20 s sets both starts and durations.
    ASSERT_EQ(ParseTextHypnogram("h.txt", "W\nW\nN2\n", 20, &h), "");
    EXPECT_EQ(Describe(h.stages), "0/20/W 20/20/W 40/20/N2");
}

// An unknown name costs a note, not the file, as long as some line is a stage.
TEST(HypnogramText, UnknownNamesAreOneLineEachAndLeftUnscored)
{
    Hypnogram h;
    ASSERT_EQ(ParseTextHypnogram("h.txt", "W\nN5\nN2\nN5\nX\nN5\nR\n", 30, &h), "");
    // The unknown epochs keep their place: R is the seventh epoch.
    EXPECT_EQ(Describe(h.stages), "0/30/W 60/30/N2 180/30/R");
    ASSERT_EQ(h.notes.size(), 2u);
    EXPECT_EQ(h.notes[0], "h.txt: \"N5\" is not a stage this reader knows (line 2 and 2 more times); left unscored");
    EXPECT_EQ(h.notes[1], "h.txt: \"X\" is not a stage this reader knows (line 5); left unscored");

    // Without a single known stage the result is an error.
    EXPECT_EQ(ParseTextHypnogram("h.txt", "foo\nbar\n", 30, &h), "h.txt: none of its lines is a stage this reader knows");

    // A file of many names (another kind of file read as text): ten lines,
    // then one that counts the rest; control characters shown, not sent.
    std::string many = "\x1b[2Jescape\n";
    // Together with the escape line this makes 31 unknown names: ten notes name one each and the
    // eleventh counts the remaining 21.
    for (int i = 0; i < 30; ++i)
        many += "name" + std::to_string(i) + "\n";
    // The closing W gives the file one real stage; only the notes matter here.
    ParseTextHypnogram("h.txt", many + "W\n", 30, &h);
    ASSERT_EQ(h.notes.size(), 11u);
    EXPECT_EQ(h.notes[0], "h.txt: \"\\x1B[2Jescape\" is not a stage this reader knows (line 1); left unscored");
    EXPECT_EQ(h.notes[10], "h.txt: 21 more names that are no stages; left unscored");
    EXPECT_NE(ParseTextHypnogram("h.txt", "\n# only a comment\n", 30, &h), "");
}

const char kScoredEvents[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<PSGAnnotation>
<SoftwareVersion>scorer 1.0</SoftwareVersion>
<EpochLength>30</EpochLength>
<ScoredEvents>
<ScoredEvent><EventType/><EventConcept>Recording Start Time</EventConcept><Start>0</Start><Duration>28800.0</Duration><ClockTime>00.00.00 22.30.00</ClockTime></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Wake|0</EventConcept><Start>0</Start><Duration>60.0</Duration></ScoredEvent>
<ScoredEvent><EventType>Respiratory|Respiratory</EventType><EventConcept>Obstructive apnea|Obstructive Apnea</EventConcept><Start>70.5</Start><Duration>12</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Stage 1 sleep|1</EventConcept><Start>60</Start><Duration>30</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Stage 2 sleep|2</EventConcept><Start>90</Start><Duration>90</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Stage 4 sleep|4</EventConcept><Start>180</Start><Duration>30</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>REM sleep|5</EventConcept><Start>210</Start><Duration>30</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Deep dreaming|12</EventConcept><Start>240</Start><Duration>30</Duration></ScoredEvent>
<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>Unscored|9</EventConcept><Start>270</Start><Duration>30</Duration></ScoredEvent>
</ScoredEvents>
</PSGAnnotation>
)";

// The arguments go in without escaping, so a caller can pass an entity reference such as "&x;" and
// have the parser see it as one.
std::string Event(const char *conceptText, const char *start, const char *duration)
{
    return std::string("<ScoredEvent><EventType>Stages|Stages</EventType><EventConcept>") + conceptText +
           "</EventConcept><Start>" + start + "</Start><Duration>" + duration + "</Duration></ScoredEvent>\n";
}

TEST(HypnogramXml, ScoredEventsOfTheStagesType)
{
    Hypnogram h;
    ASSERT_EQ(ParseScoredEventsXml("n.xml", kScoredEvents, &h), "");
    // The 90 s event stays one stage and is not cut into epochs. The unknown concept leaves a gap
    // from 240 to 270 s, while "Unscored|9" is known and gives "?".
    EXPECT_EQ(Describe(h.stages), "0/60/W 60/30/N1 90/90/N2 180/30/N4 210/30/R 270/30/?");
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_EQ(h.notes[0], "n.xml: \"Deep dreaming|12\" is not a stage this reader knows (line 13); left unscored");
}

// Whether the process has libxml2 mapped.
bool XmlLibraryLoaded()
{
    // On Linux this lists the files mapped into the process, shared libraries among them.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libxml2.so") != std::string::npos)
            return true;
    return false;
}

// The night library starts without libxml2 and loads its XML reader when
// the first scored-events file is read (in a fresh process, so that no
// earlier test has read one).
TEST(HypnogramXmlDeathTest, TheXmlLibraryIsLoadedOnlyWhenAScoredEventsFileIsRead)
{
    // This style runs the test program anew for the child instead of only forking, so libraries
    // loaded by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code names the step that failed: 1 loaded at start, 2 text parse failed or loaded
    // the library, 3 XML parse failed or gave other than six stages, 4 library not mapped
    // afterwards. Only 0 passes.
    EXPECT_EXIT(
        {
            if (XmlLibraryLoaded())
                std::_Exit(1);
            Hypnogram h;
            if (!ParseTextHypnogram("n.txt", "W\nN1\n", 30, &h).empty() || XmlLibraryLoaded())
                std::_Exit(2);
            if (!ParseScoredEventsXml("n.xml", kScoredEvents, &h).empty() || h.stages.size() != 6)
                std::_Exit(3);
            std::_Exit(XmlLibraryLoaded() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HypnogramXml, OverlappingOrOutOfOrderStagesAreRefusedWithTheTime)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Event("Wake|0", "0", "60") + Event("Stage 2 sleep|2", "45", "30"),
         "n.xml: the stage at 00:00:45 begins before the stage before it ends at 00:01:00"},
        {Event("Wake|0", "600", "30") + Event("Stage 2 sleep|2", "300", "30"),
         "n.xml: the stage at 00:05:00 comes after the stage at 00:10:00; stages must be in time order"},
        // An unknown stage still takes its time.
        {Event("Wake|0", "0", "30") + Event("Odd|12", "30", "60") + Event("REM sleep|5", "3630.5", "30") +
             Event("REM sleep|5", "3660", "30"),
         "n.xml: the stage at 01:01:00 begins before the stage before it ends at 01:01:00.5"},
        {Event("Wake|0", "0", "0"), "n.xml: line 1: the stage at 00:00:00 has no Duration of more than 0 s"},
        {Event("Wake|0", "soon", "30"), "n.xml: line 1: a stage without a Start in seconds"},
        {"<ScoredEvent><EventType>Arousals|Arousals</EventType></ScoredEvent>",
         "n.xml: no ScoredEvent of EventType \"Stages|Stages\""},
    };
    for (const auto &[events, error] : cases) {
        Hypnogram h;
        EXPECT_EQ(ParseScoredEventsXml("n.xml", "<PSGAnnotation><ScoredEvents>" + events + "</ScoredEvents></PSGAnnotation>", &h),
                  error);
    }
    Hypnogram h;
    const std::string broken = ParseScoredEventsXml("n.xml", "<PSGAnnotation><ScoredEvent>", &h);
    // Only the first 30 characters are compared, because what follows holds the line and message
    // from libxml2.
    EXPECT_EQ(broken.compare(0, 30, "n.xml: not an XML document (li"), 0) << broken;
}

using HypnogramXmlFile = TempDir;

// The whole document must be refused, not just the event that uses the entity: the REM event is
// valid by itself, yet no stage may remain.
TEST_F(HypnogramXmlFile, DocumentTypesAndTheirEntitiesAreRefused)
{
    // Were the external entity read, its file would make the event a wake stage.
    const std::string secret = Write("secret.txt", "Wake|0");
    const std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret +
                            "\">]><PSGAnnotation><ScoredEvents>" + Event("&x;", "0", "30") + Event("REM sleep|5", "30", "30") +
                            "</ScoredEvents></PSGAnnotation>";
    Hypnogram h;
    EXPECT_EQ(ParseScoredEventsXml("n.xml", doc, &h),
              "n.xml: a document type declaration (<!DOCTYPE ...>) is not read in a scored-events file");
    EXPECT_TRUE(h.stages.empty());
    // Entities that grow tenfold at each level when their text is taken
    // (kept small here: a million bytes).
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"ha\">";
    // Each level refers ten times to the one below, so l1 holds ten copies of l0 and l6 a million.
    for (int i = 1; i <= 6; ++i) {
        std::string body;
        for (int k = 0; k < 10; ++k)
            body += "&l" + std::to_string(i - 1) + ";";
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + body + "\">";
    }
    laughs += "]><PSGAnnotation><ScoredEvents>" + Event("&l6;", "0", "30") + "</ScoredEvents></PSGAnnotation>";
    // Any refusal passes here; the wording is not compared.
    EXPECT_NE(ParseScoredEventsXml("n.xml", laughs, &h), "");
    EXPECT_TRUE(h.stages.empty());
}

// A duration of -1 or 0 means that the stage runs to the next stage annotation. "Lights off" at
// 150 s is no stage and does not end N1, which runs from 120 to 180 s. "Sleep stage X" does end N2
// at 240 s, though it is left unscored itself. The last stage has no successor and is expected to
// last 30 s.
TEST(HypnogramAnnotations, StagesWithoutDurationLastUntilTheNext)
{
    const std::vector<StageAnnotation> notes = {
        {0, -1, "Recording started"},     {0, -1, "Sleep stage W"},   {120 * kSecond, -1, "Sleep stage 1"},
        {150 * kSecond, -1, "Lights off"}, {180 * kSecond, 0, "Sleep stage 2"}, {240 * kSecond, -1, "Sleep stage X"},
        {300 * kSecond, 60 * kSecond, "Sleep stage R"}, {400 * kSecond, -1, "Sleep stage 3"},
    };
    Hypnogram h;
    ASSERT_EQ(StagesFromAnnotations("rec", notes, &h), "");
    EXPECT_EQ(Describe(h.stages), "0/120/W 120/60/N1 180/60/N2 300/60/R 400/30/N3");
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_EQ(h.notes[0], "rec: \"Sleep stage X\" is not a stage this reader knows (at 00:04:00); left unscored");

    // A stated duration is not shortened to fit the next stage; the overlap is an error.
    const std::vector<StageAnnotation> overlapping = {{0, 60 * kSecond, "Sleep stage W"},
                                                      {30 * kSecond, 30 * kSecond, "Sleep stage 1"}};
    EXPECT_EQ(StagesFromAnnotations("rec", overlapping, &h),
              "rec: the stage at 00:00:30 begins before the stage before it ends at 00:01:00");
}

using edfplusfixture::WriteEdfPlus;

using HypnogramFile = TempDir;

TEST_F(HypnogramFile, EdfPlusAnnotationsWrittenByEdflib)
{
    const std::string path = m_dir + "/hyp.edf";
    // Times are in units of 100 us, so 300000 is 30 s. The file starts 5 s late, which the clock
    // check below expects as 22:30:05. The unknown stage Z leaves the gap from 120 to 150 s, and
    // the apnea must cause no note.
    WriteEdfPlus(path, 200, 5,
             {{0, 300000, "Sleep stage W"},
              {300000, 600000, "Sleep stage 2"},
              {450000, -1, "Obstructive apnea"},
              {900000, 300000, "Sleep stage R"},
              {1200000, 300000, "Sleep stage Z"},
              {1500000, 300000, "Movement time"}});
    Hypnogram h;
    ASSERT_EQ(ReadHypnogram(path, "", 30, &h), "");
    EXPECT_EQ(h.format, "edf");
    EXPECT_EQ(Describe(h.stages), "0/30/W 30/60/N2 90/30/R 150/30/MT");
    ASSERT_EQ(h.notes.size(), 1u);
    EXPECT_NE(h.notes[0].find("\"Sleep stage Z\""), std::string::npos);
    ASSERT_TRUE(h.hasClock);
    EXPECT_EQ(std::make_tuple(h.year, h.month, h.day, h.hour, h.minute, h.second),
              std::make_tuple(2026, 1, 15, 22, 30, 5));

    // The same file named as another format is read as that one.
    EXPECT_NE(ReadHypnogram(path, "xml", 30, &h), "");

    const std::string none = m_dir + "/none.edf";
    // The file reads well but holds no stage, which is an error that gives the number of
    // annotations found.
    WriteEdfPlus(none, 10, 0, {{0, -1, "Lights off"}});
    EXPECT_EQ(ReadHypnogram(none, "", 30, &h), none + ": no sleep stage among its 1 annotations");
}

// File names and contents are crossed: text in a .xml file and XML in a .txt file. The XML also
// begins with a blank line and spaces and has no declaration, so detection cannot rely on the
// first byte.
TEST_F(HypnogramFile, FormatRecognisedFromTheFile)
{
    Hypnogram h;
    const std::string text = Write("stages.xml", "W\nN2\n"); // the name does not decide
    ASSERT_EQ(ReadHypnogram(text, "", 30, &h), "");
    EXPECT_EQ(h.format, "text");
    const std::string xml =
        Write("stages.txt", "\n  <PSGAnnotation><ScoredEvents>" + Event("Wake|0", "0", "30") + "</ScoredEvents></PSGAnnotation>");
    ASSERT_EQ(ReadHypnogram(xml, "", 30, &h), "");
    EXPECT_EQ(h.format, "xml");
    // A format given by the caller overrides detection, so the XML is read as lines of text and
    // none of them is a stage.
    ASSERT_EQ(ReadHypnogram(xml, "text", 30, &h), xml + ": none of its lines is a stage this reader knows");

    EXPECT_EQ(ReadHypnogram(m_dir, "", 30, &h), m_dir + ": not a regular file");
    EXPECT_EQ(ReadHypnogram(m_dir + "/missing", "", 30, &h), m_dir + "/missing: file not found");
    EXPECT_EQ(ReadHypnogram(text, "csv", 30, &h), text + ": \"csv\" is not a hypnogram format (edf, xml or text)");
}

// Lays the stages end to end from time 0, all equally long: the stage at index i starts at i *
// seconds.
std::vector<HypnogramStage> Stages(int64_t seconds, const std::vector<uint8_t> &codes)
{
    std::vector<HypnogramStage> out;
    for (size_t i = 0; i < codes.size(); ++i)
        out.push_back({static_cast<int64_t>(i) * seconds * kSecond, seconds * kSecond, codes[i]});
    return out;
}

StageGrid Grid(double firstSecond, int64_t seconds, size_t epochs)
{
    StageGrid g;
    g.length = seconds * kSecond;
    // Epochs follow each other without gaps. The first start may be negative, which puts epochs
    // before the first stage.
    for (size_t e = 0; e < epochs; ++e)
        g.starts.push_back(static_cast<int64_t>(firstSecond * kSecond) + static_cast<int64_t>(e) * g.length);
    return g;
}

// Each row gives stages, an offset that moves them later, a grid and the expected codes. With an
// offset of 20 s, W covers 20 to 50 s: epoch 0 has only 10 s of it and stays unstaged, while epoch
// 1 has 20 s of W against 10 s of N1 and becomes W. On the 20-s grid, the epoch from 20 to 40 s
// holds 10 s of each, and the tie goes to W as the earlier.
TEST(HypnogramPlacement, EachEpochTakesTheStageThatCoversMostOfIt)
{
    const auto thirty = Stages(30, {kStageWake, kStageN1, kStageN2, kStageRem});
    struct Case {
        const char *what;
        std::vector<HypnogramStage> stages;
        int64_t offset;
        StageGrid grid;
        const char *codes;
    };
    const std::vector<Case> cases = {
        {"the same grid", thirty, 0, Grid(0, 30, 4), "W N1 N2 R"},
        // A grid anchored 10 s later: 20 s of each stage against 10 s of the next.
        {"shifted by 10 s", thirty, 0, Grid(10, 30, 5), "W N1 N2 R -"},
        {"shifted by 20 s", thirty, 0, Grid(20, 30, 4), "N1 N2 R -"},
        // Half and half: the earlier stage; half a stage and half nothing: the stage.
        {"shifted by 15 s", thirty, 0, Grid(15, 30, 4), "W N1 N2 R"},
        {"a stage offset", thirty, 20 * kSecond, Grid(0, 30, 4), "- W N1 N2"},
        {"a 20-s grid", thirty, 0, Grid(0, 20, 7), "W W N1 N2 N2 R -"},
        {"before and after", thirty, 0, Grid(-60, 30, 8), "- - W N1 N2 R - -"},
        // 20-s stages onto 30 s: W 20 s beats N2 10 s, then N2 20 s beats W 10 s.
        {"20-s stages", Stages(20, {kStageWake, kStageN2, kStageN2}), 0, Grid(0, 30, 2), "W N2"},
        // The same stage twice beats a longer single one.
        {"summed per stage", Stages(10, {kStageN2, kStageWake, kStageN2}), 0, Grid(0, 30, 1), "N2"},
        // Less than half of an epoch staged: not staged.
        {"10 s of 30", Stages(10, {kStageWake}), 0, Grid(0, 30, 1), "-"},
        {"a gap", {{0, 30 * kSecond, kStageN2}, {90 * kSecond, 30 * kSecond, kStageN3}}, 0, Grid(0, 30, 4),
         "N2 - - N3"},
        {"no stages", {}, 0, Grid(0, 30, 2), "- -"},
    };
    // The row's description is printed on failure, as all rows share this one line.
    for (const Case &c : cases)
        EXPECT_EQ(Codes(PlaceStages(c.stages, c.offset, c.grid)), c.codes) << c.what;
}

// 90061 s is 25 h, 1 min and 1 s, so hours go on past 24 instead of wrapping into days. A fraction
// is written without trailing zeros, and a negative time carries one sign in front of the whole
// text.
TEST(HypnogramPlacement, TimeText)
{
    EXPECT_EQ(HypnogramTimeText(0), "00:00:00");
    EXPECT_EQ(HypnogramTimeText(90061 * kSecond + kSecond / 4), "25:01:01.25");
    EXPECT_EQ(HypnogramTimeText(-30 * kSecond), "-00:00:30");
}

} // namespace
