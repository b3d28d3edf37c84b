// The night picture: each format as its own readers see it (the PDF by
// pdfinfo and pdftotext, the PNG decoded, the SVG parsed), and the layout
// checked on its marks and on the rendered pixels of constructed nights:
// lost and rejected seconds apart, one lowest saturation, 3 % and 4 %
// events apart, round saturation labels, a linear clock across gaps,
// upright apart, every empty panel saying why, the header, the hypnogram
// strip and work bounded by the page whatever the file's values.
#include "NightPicture.h"
#include "NightScene.h"
#include "StudyTime.h"

#include <cairo.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

using namespace nvnight;
using namespace nvnight::scene;

namespace {

constexpr size_t kPer = 30;

// A night of 30-second epochs at 96 % from 22:30, built up by the test.
struct NightBuilder {
    size_t epochs;
    std::vector<int16_t> trace;
    std::vector<double> pulse;
    std::vector<double> position;
    std::vector<BYTE> stages;
    std::vector<LONGLONG> gapAfter; // seconds added to the clock after epoch index i (from 0)
    bool clock = true;

    explicit NightBuilder(size_t n)
        : epochs(n), trace(n * kPer, 9600), pulse(n, 62), position(n, 1), stages(n, 8), gapAfter(n, 0)
    {
    }
    // A desaturation of `depth` hundredths for 15 s from second `at`, entered
    // and left through half its depth so that no step is rejected.
    void Dip(size_t at, int depth)
    {
        trace[at] = static_cast<int16_t>(9600 - depth / 2);
        for (size_t i = 1; i <= 15; ++i)
            trace[at + i] = static_cast<int16_t>(9600 - depth);
        trace[at + 16] = static_cast<int16_t>(9600 - depth / 2);
    }

    EpochTable Table() const
    {
        EpochTable t;
        t.path = "/data/night.epo";
        t.study = "/data/night";
        t.epochSeconds = kPer;
        t.epochCount = static_cast<LONG>(epochs);
        EpochChannel osat;
        osat.name = "OSat";
        osat.kind = kKindPerSecond;
        osat.parameter = kParamSaturation;
        osat.calculation = kCalcMinimum;
        osat.rowLength = kPer;
        osat.seconds = trace;
        std::vector<double> minimum;
        for (size_t e = 0; e < epochs; ++e) {
            int lo = 10000;
            for (size_t s = 0; s < kPer; ++s)
                if (trace[e * kPer + s] != kSecondNoValue)
                    lo = std::min<int>(lo, trace[e * kPer + s]);
            minimum.push_back(lo == 10000 ? kEpochNoValue : lo / 100.0);
        }
        t.channels.push_back(EpochChannel::OfValues("Minimum OSat", kParamSaturation, kCalcMinimum, minimum));
        t.channels.push_back(osat);
        t.channels.push_back(EpochChannel::OfValues("Minimum Pulse Rate", kParamPulse, kCalcMinimum, pulse));
        t.channels.push_back(EpochChannel::OfValues("Maximum Pulse Rate", kParamPulse, kCalcMaximum, pulse));
        t.channels.push_back(EpochChannel::OfValues("Average Pulse Rate", kParamPulse, kCalcAverage, pulse));
        t.channels.push_back(EpochChannel::OfValues("Body Position", kParamPosition, kCalcPosition, position));
        t.stages = stages;
        if (clock) {
            LONGLONG start = 0;
            EXPECT_TRUE(ParseLocalTime("2026-01-15 22:30:00", t.zone, &start));
            t.recordingStart = start;
            for (size_t e = 0; e < epochs; ++e) {
                t.epochStart.push_back(start);
                start += (static_cast<LONGLONG>(kPer) + gapAfter[e]) * kMTimePerSecond;
            }
        }
        return t;
    }
};

Scene SceneOf(const EpochTable &t)
{
    return NightScene(t, SummariseNight(t));
}

// The x extent of epoch e's seconds [s0, s1) on a night without gaps.
struct Span {
    double x0, x1;
};
Span SecondsAt(const Scene &s, size_t firstSecond, size_t seconds)
{
    return {s.X(static_cast<double>(firstSecond)), s.X(static_cast<double>(firstSecond + seconds))};
}

// Marks of a role whose x extent meets the span (half a column of slack).
size_t Meeting(const Scene &s, const std::string &role, Span span)
{
    size_t n = 0;
    for (const Mark *m : s.Role(role))
        if (m->x < span.x1 + 0.25 && m->x + m->w > span.x0 - 0.25)
            ++n;
    return n;
}

double Width(const Scene &s, const std::string &role)
{
    double w = 0;
    for (const Mark *m : s.Role(role))
        w += m->w;
    return w;
}

std::vector<std::string> Texts(const Scene &s, const std::string &role)
{
    std::vector<std::string> texts;
    for (const Mark *m : s.Role(role))
        texts.push_back(m->text);
    return texts;
}

bool Has(const std::vector<std::string> &texts, const std::string &part)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

std::string TempFile(const std::string &bytes, const char *suffix)
{
    std::string path = std::string("/tmp/nvnight-picture-XXXXXX") + suffix;
    const int fd = mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

// The output of a command, "" when it cannot be run.
std::string Command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool HaveTool(const char *name)
{
    return !Command(std::string("command -v ") + name + " 2>/dev/null").empty();
}

// A decoded PNG.
struct Image {
    cairo_surface_t *surface = nullptr;
    explicit Image(const std::string &png)
    {
        struct Reader {
            const std::string *bytes;
            size_t at = 0;
        } reader{&png};
        surface = cairo_image_surface_create_from_png_stream(
            [](void *closure, unsigned char *data, unsigned int length) {
                Reader *r = static_cast<Reader *>(closure);
                if (r->at + length > r->bytes->size())
                    return CAIRO_STATUS_READ_ERROR;
                std::memcpy(data, r->bytes->data() + r->at, length);
                r->at += length;
                return CAIRO_STATUS_SUCCESS;
            },
            &reader);
    }
    ~Image() { cairo_surface_destroy(surface); }
    bool Ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(surface); }
    int Height() const { return cairo_image_surface_get_height(surface); }
    // The colour at a point of the page (in points), as 0xRRGGBB.
    unsigned At(double x, double y) const
    {
        cairo_surface_flush(surface);
        const double scale = kPngDpi / 72;
        const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
        const unsigned char *row = cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
        uint32_t v;
        std::memcpy(&v, row + px * 4, 4);
        return v & 0xFFFFFF;
    }
};

// How far two colours are apart, the largest channel difference.
int Distance(unsigned a, unsigned b)
{
    int d = 0;
    for (int shift : {0, 8, 16})
        d = std::max(d, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return d;
}

unsigned Hex(const Colour &c)
{
    return (static_cast<unsigned>(std::lround(c.r * 255)) << 16) | (static_cast<unsigned>(std::lround(c.g * 255)) << 8) |
           static_cast<unsigned>(std::lround(c.b * 255));
}

} // namespace

TEST(NightPicture, FormatsByTheNameAndEachOpensInItsReader)
{
    const struct {
        const char *name;
        bool ok;
        PictureFormat format;
    } kNames[] = {{"night.svg", true, PictureFormat::Svg},  {"a/b.c/NIGHT.PDF", true, PictureFormat::Pdf},
                  {"night.Png", true, PictureFormat::Png},  {"night.jpg", false, PictureFormat::Svg},
                  {"night", false, PictureFormat::Svg},     {"night.png/x", false, PictureFormat::Svg},
                  {"night.svg.gz", false, PictureFormat::Svg}};
    for (const auto &c : kNames) {
        PictureFormat f = PictureFormat::Svg;
        EXPECT_EQ(PictureFormatOfName(c.name, &f), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(f, c.format) << c.name;
        }
    }

    NightBuilder b(240);
    b.Dip(3000, 500);
    const EpochTable t = b.Table();
    const NightSummary n = SummariseNight(t);

    std::string png, pdf, svg;
    ASSERT_EQ(DrawNightPicture(t, n, PictureFormat::Png, &png), "");
    ASSERT_EQ(DrawNightPicture(t, n, PictureFormat::Pdf, &pdf), "");
    ASSERT_EQ(DrawNightPicture(t, n, PictureFormat::Svg, &svg), "");

    const Image image(png);
    ASSERT_TRUE(image.Ok());
    EXPECT_EQ(image.Width(), 1754); // A4 landscape at 150 per inch
    EXPECT_EQ(image.Height(), 1240);

    xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "night.svg", nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "svg");
    for (const auto &[attribute, value] : {std::pair{"width", "841.89pt"}, std::pair{"height", "595.28pt"}}) {
        xmlChar *v = xmlGetProp(root, reinterpret_cast<const xmlChar *>(attribute));
        ASSERT_NE(v, nullptr) << attribute;
        EXPECT_STREQ(reinterpret_cast<const char *>(v), value);
        xmlFree(v);
    }
    xmlFreeDoc(doc);
    EXPECT_EQ(NightReportSvg(t, n).rfind("<?xml", 0), 0u);

    if (!HaveTool("pdfinfo") || !HaveTool("pdftotext"))
        GTEST_SKIP() << "pdfinfo and pdftotext (poppler-utils) are not installed";
    const std::string path = TempFile(pdf, ".pdf");
    std::string info;
    for (char c : Command("pdfinfo " + path)) // blanks folded
        if (c != ' ' || info.empty() || info.back() != ' ')
            info += c;
    EXPECT_NE(info.find("\nPages: 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nPage size: 841.89 x 595.28 pts (A4)\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Title: Night report: night\n"), std::string::npos) << info;
    const std::string text = Command("pdftotext -layout " + path + " -");
    for (const char *part : {"Night report: night", "Recording started 2026-01-15 22:30:00", "Analysis window: 22:30 to 00:30",
                             "Oxygen saturation (SpO2)", "Sleep stages", "Lowest SpO2", "91.0 %"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    std::remove(path.c_str());
}

// Seconds without a value are "signal lost"; seconds the rules reject are
// "artefact", each only where it happened (never a whole epoch for one second).
TEST(NightPicture, LostOnlyWhereTheTraceHasNoValueArtefactWhereRejected)
{
    NightBuilder b(60);
    for (size_t s = 300; s < 310; ++s) // 10 s without a value, in epoch 11
        b.trace[s] = kSecondNoValue;
    b.trace[900] = 9000; // one step of 6 points and back, in epoch 31
    b.trace[1500] = 4000; // below the plausible range, in epoch 51
    const Scene s = SceneOf(b.Table());
    const Span lost = SecondsAt(s, 300, 10), step = SecondsAt(s, 900, 2), low = SecondsAt(s, 1500, 1);

    EXPECT_GE(Meeting(s, "lost", lost), 1u);
    EXPECT_EQ(Meeting(s, "lost", step), 0u);
    EXPECT_EQ(Meeting(s, "lost", low), 0u);
    EXPECT_EQ(Meeting(s, "artefact", lost), 0u);
    EXPECT_GE(Meeting(s, "artefact", step), 1u);
    EXPECT_GE(Meeting(s, "artefact", low), 1u);
    // Ten seconds are ten seconds wide (to a column), not the epoch's thirty.
    EXPECT_NEAR(Width(s, "lost"), 10 * s.xPerSecond, 1.0);
    EXPECT_LT(Width(s, "artefact"), 15 * s.xPerSecond);
    // The legend names both.
    EXPECT_TRUE(Has(Texts(s, "legend"), "signal lost"));
    EXPECT_TRUE(Has(Texts(s, "legend"), "artefact"));
}

// The epoch-minimum line is drawn from the valid seconds, so its lowest
// point is the night's lowest saturation, marked and labelled there.
TEST(NightPicture, OneLowestSaturationInTheFiguresAndOnTheLine)
{
    NightBuilder b(240);
    b.Dip(3000, 580); // 96 -> 93.1 -> 90.2 % : the lowest valid value
    b.trace[3008] = 8380; // a jump of 6.4 points within it: rejected
    const EpochTable t = b.Table();
    ASSERT_DOUBLE_EQ(t.channels[0].Value(101), 83.8); // what the stored minimum says
    const NightSummary n = SummariseNight(t);
    ASSERT_DOUBLE_EQ(n.oximetry.lowest, 90.2);
    const Scene s = NightScene(t, n);

    const std::vector<const Mark *> line = s.Role("epochMinimum");
    ASSERT_EQ(line.size(), 1u);
    double bottom = 0;
    for (const auto &p : line[0]->points)
        if (!std::isnan(p.second))
            bottom = std::max(bottom, p.second);
    const std::vector<const Mark *> lowest = s.Role("lowest");
    ASSERT_EQ(lowest.size(), 1u);
    EXPECT_NEAR(lowest[0]->points[0].second - 1, bottom, 1e-9); // the marker's tip on the line's lowest point
    EXPECT_NEAR(lowest[0]->points[0].first, s.X(3001) + 0.5, 1e-9);
    EXPECT_EQ(Texts(s, "lowestLabel"), std::vector<std::string>{"lowest 90.2 %"});
    EXPECT_TRUE(Has(Texts(s, "figureValue"), "90.2 %"));
}

TEST(NightPicture, ThreeAndFourPercentEventsAreMarkedApart)
{
    NightBuilder b(240);
    b.Dip(1800, 350); // 3 % only
    b.Dip(4800, 500); // 3 % and 4 %
    const Scene s = SceneOf(b.Table());
    const std::vector<const Mark *> e3 = s.Role("event3"), e4 = s.Role("event4");
    ASSERT_EQ(e3.size(), 2u);
    ASSERT_EQ(e4.size(), 1u);
    EXPECT_NEAR(e3[0]->x, s.X(1801), 1e-9);
    EXPECT_NEAR(e3[0]->w, 15 * s.xPerSecond, 1e-9);
    EXPECT_NEAR(e4[0]->x, s.X(4801), 1e-9);
    EXPECT_GT(Distance(Hex(e3[0]->fill), Hex(e4[0]->fill)), 60);
    EXPECT_GE(e4[0]->y, e3[0]->y + e3[0]->h); // rows of their own
    EXPECT_TRUE(Has(Texts(s, "legend"), "3 % desaturation"));
    EXPECT_TRUE(Has(Texts(s, "legend"), "4 % desaturation"));
}

// Whatever the lowest value drawn, the labels sit at round values and
// include 90 and 100 (a low night once showed 95, 85, 75 only).
TEST(NightPicture, SaturationLabelsAreRoundAndInclude90And100)
{
    for (int nadir : {9500, 8420, 7800, 6700, 5500, 5000}) {
        NightBuilder b(240);
        b.trace[3000] = 9200;
        for (int v = 9200; v > nadir; v -= 350)
            b.trace[3000 + static_cast<size_t>((9200 - v) / 350)] = static_cast<int16_t>(v);
        for (size_t i = 0; i < 12; ++i)
            b.trace[3020 + i] = static_cast<int16_t>(nadir);
        const Scene s = SceneOf(b.Table());
        std::vector<int> values;
        for (const Mark *m : s.Role("satLabel"))
            values.push_back(std::atoi(m->text.c_str()));
        ASSERT_GE(values.size(), 3u) << nadir;
        EXPECT_NE(std::find(values.begin(), values.end(), 90), values.end()) << nadir;
        EXPECT_NE(std::find(values.begin(), values.end(), 100), values.end()) << nadir;
        EXPECT_LE(values.front() * 100, nadir) << nadir; // the lowest value is on the axis
        const int step = values[1] - values[0];
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_EQ(values[i] % step, 0) << nadir;
            if (i > 0) {
                EXPECT_EQ(values[i] - values[i - 1], step) << nadir;
            }
        }
    }
}

// The x axis is clock time: an hour is as wide after a gap as before it, the
// gap takes its own length, and whatever is drawn after it sits at its time.
TEST(NightPicture, ClockAxisIsLinearAcrossGaps)
{
    NightBuilder b(240); // 22:30 to 00:30 recorded
    b.gapAfter[119] = 3600; // nothing recorded from 23:30 to 00:30
    b.stages.assign(240, 2);
    b.Dip(130 * kPer, 500);
    const Scene s = SceneOf(b.Table());
    const std::vector<const Mark *> ticks = s.Role("tick");
    ASSERT_EQ(ticks.size(), 13u); // 22:30 to 01:30, every quarter of an hour
    EXPECT_EQ(ticks.front()->text, "22:30");
    EXPECT_EQ(ticks.back()->text, "01:30");
    for (size_t i = 1; i + 1 < ticks.size(); ++i)
        EXPECT_NEAR(ticks[i + 1]->x - ticks[i]->x, ticks[i]->x - ticks[i - 1]->x, 1e-6);
    EXPECT_NEAR(s.xPerSecond * 3 * 3600, s.plotRight - s.plotLeft, 1e-6);

    const std::vector<const Mark *> gaps = s.Role("gap");
    ASSERT_EQ(gaps.size(), 4u); // one per panel
    EXPECT_NEAR(gaps[0]->x, s.X(3600), 1e-9);
    EXPECT_NEAR(gaps[0]->w, 3600 * s.xPerSecond, 1e-9);
    EXPECT_EQ(Texts(s, "gapLabel"), std::vector<std::string>{"gap 1 h 00 min"});
    // After the gap: the event of epoch 131 at its clock time, the stages to the end.
    ASSERT_EQ(s.Role("event3").size(), 1u);
    EXPECT_NEAR(s.Role("event3")[0]->x, s.X(130 * kPer + 3600 + 1), 1e-9);
    const std::vector<const Mark *> n2 = s.Role("stageN2");
    ASSERT_EQ(n2.size(), 2u);
    EXPECT_NEAR(n2[1]->x, s.X(2 * 3600), 0.5);
    EXPECT_NEAR(n2[1]->x + n2[1]->w, s.plotRight, 0.5);
}

TEST(NightPicture, UprightIsShownApartFromTheLyingPositions)
{
    NightBuilder b(120);
    for (size_t e = 0; e < 120; ++e)
        b.position[e] = e < 30 ? 1 : e < 60 ? 5 : e < 90 ? 2 : 4;
    const Scene s = SceneOf(b.Table());
    const std::vector<const Mark *> rule = s.Role("uprightRule"), upright = s.Role("upright"), lying = s.Role("lying");
    ASSERT_EQ(rule.size(), 1u);
    ASSERT_EQ(upright.size(), 1u);
    ASSERT_EQ(lying.size(), 1u);
    EXPECT_GT(upright[0]->y, rule[0]->y);
    EXPECT_NEAR(upright[0]->x, s.X(30 * kPer), 0.5);
    EXPECT_NEAR(upright[0]->x + upright[0]->w, s.X(60 * kPer), 0.5);
    for (const auto &p : lying[0]->points) {
        if (std::isnan(p.first))
            continue;
        EXPECT_LT(p.second, rule[0]->y);
        EXPECT_FALSE(p.first > s.X(30 * kPer) + 0.5 && p.first < s.X(60 * kPer) - 0.5) << p.first;
    }
    // The lying line is broken over the upright time.
    EXPECT_EQ(std::count_if(lying[0]->points.begin(), lying[0]->points.end(),
                            [](const auto &p) { return std::isnan(p.first); }),
              1);
}

// Each of the four panels says why it is empty, inside its own frame.
TEST(NightPicture, EveryEmptyPanelSaysWhy)
{
    NightBuilder none(60);
    EpochTable noChannels = none.Table();
    noChannels.channels.clear();
    NightBuilder missing(60);
    std::fill(missing.trace.begin(), missing.trace.end(), kSecondNoValue);
    std::fill(missing.pulse.begin(), missing.pulse.end(), 0);
    std::fill(missing.position.begin(), missing.position.end(), 0);
    EpochTable empty;
    empty.path = "empty.epo";
    empty.epochSeconds = 30;
    const struct {
        const char *name;
        EpochTable table;
        std::vector<std::string> why; // saturation, pulse, position, stages
    } kCases[] = {
        {"no channels", noChannels,
         {"no saturation channel in this file", "no pulse rate channel in this file",
          "no body position channel in this file", "every epoch of the staging set is \"not staged\""}},
        {"nothing recorded", missing.Table(),
         {"no valid saturation value", "no pulse rate value", "no body position recorded",
          "every epoch of the staging set is \"not staged\""}},
        {"no epochs", empty,
         {"no epochs in this file", "no epochs in this file", "no epochs in this file", "no epochs in this file"}},
    };
    for (const auto &c : kCases) {
        const Scene s = SceneOf(c.table);
        const std::vector<const Mark *> panels = s.Role("panel"), empties = s.Role("empty");
        ASSERT_EQ(panels.size(), 4u);
        ASSERT_EQ(empties.size(), 4u) << c.name;
        for (size_t p = 0; p < 4; ++p) {
            const Mark *why = nullptr;
            for (const Mark *e : empties)
                if (e->y > panels[p]->y && e->y < panels[p]->y + panels[p]->h)
                    why = e;
            ASSERT_NE(why, nullptr) << c.name << " panel " << p;
            EXPECT_NE(why->text.find(c.why[p]), std::string::npos) << c.name << ": " << why->text;
        }
    }
    // A full night has none.
    NightBuilder full(60);
    full.stages.assign(60, 2);
    EXPECT_TRUE(SceneOf(full.Table()).Role("empty").empty());
}

TEST(NightPicture, HeaderNamesStudyRecordingPatientAndWindow)
{
    NightBuilder b(240);
    EpochTable t = b.Table();
    t.zeroEpoch = 10;
    t.studyName = "/lab/studies/PSG 0042";
    t.patient = "MCH-0234567 F 02-MAY-1951 Haagse_Harry";
    t.recording = "Startdate 15-JAN-2026 PSG-1234/2026 NN Telemetry03";
    t.recordingStart -= 90 * kMTimePerSecond; // the recording began before the first epoch
    const std::vector<std::string> header = Texts(SceneOf(t), "header");
    for (const char *part : {"Night report: PSG 0042", "Study: /data/night", "Recording started 2026-01-15 22:28:30",
                             "Patient: MCH-0234567 F 02-MAY-1951 Haagse_Harry",
                             "Recording: Startdate 15-JAN-2026 PSG-1234/2026 NN Telemetry03",
                             "Analysis window: 22:35 to 00:30 (1 h 55 min), from lights off"})
        EXPECT_TRUE(Has(header, part)) << part;

    // Fields that say nothing (blank, or EDF+'s "X" for every subfield), and names that are not clean text.
    t.recording = "Startdate X X X X";
    t.patient = "X F X X";
    EXPECT_TRUE(Has(Texts(SceneOf(t), "header"), "Patient: X F X X  \xC2\xB7  Recording: none in the study"));
    t.patient = "X X X X";
    t.recording = "   ";
    t.studyName = "n\xE9<1>\x01";
    const std::vector<std::string> plain = Texts(SceneOf(t), "header");
    EXPECT_TRUE(Has(plain, "Patient and recording identification: none in the study"));
    EXPECT_TRUE(Has(plain, "Night report: n\xEF\xBF\xBD<1>"));
    EXPECT_EQ(PlainText("a\x01\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

// Stage codes onto rows: 0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R, 6 and 7 the
// movement / unscorable row, 8 nothing.
TEST(NightPicture, HypnogramStripOnTheClockAxis)
{
    NightBuilder b(90);
    const BYTE codes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t e = 0; e < 90; ++e)
        b.stages[e] = codes[e / 10];
    EpochTable t = b.Table();
    t.stagingSet = "scored by R.B.";
    const Scene s = SceneOf(t);
    EXPECT_EQ(Texts(s, "stagingSet"), std::vector<std::string>{"staging set scored by R.B."});
    const struct {
        const char *role;
        size_t from, to; // epochs [from, to)
    } kRows[] = {{"stageW", 0, 10},  {"stageN1", 10, 20}, {"stageN2", 20, 30},
                 {"stageN3", 30, 50}, {"stageR", 50, 60},  {"stageOther", 60, 80}};
    double top = -1;
    for (const auto &r : kRows) {
        const std::vector<const Mark *> m = s.Role(r.role);
        ASSERT_EQ(m.size(), 1u) << r.role;
        EXPECT_NEAR(m[0]->x, s.X(static_cast<double>(r.from * kPer)), 0.5) << r.role;
        EXPECT_NEAR(m[0]->x + m[0]->w, s.X(static_cast<double>(r.to * kPer)), 0.5) << r.role;
        if (std::string(r.role) == "stageW")
            top = m[0]->y;
        else
            EXPECT_GT(m[0]->y, top) << r.role; // wake is the top row
    }
    EXPECT_TRUE(s.Role("empty").empty());
}

// Both ends of the analysis window: lights off and lights on drawn across
// every panel and labelled with the window's clock times; what lies after
// lights on is shaded as what lies before lights off.
TEST(NightPicture, LightsOffAndLightsOnEndTheWindowOnThePicture)
{
    NightBuilder b(240);
    EpochTable t = b.Table();
    t.zeroEpoch = 10;         // lights off at the start of epoch 11 (22:35)
    t.samplesPerEpoch = 30;   // 1 Hz stamps
    t.hasLightsOn = true;
    t.lightsOnStamp = 200 * 30 + 10; // in epoch 201: the window ends with it, at 00:10:30
    const NightSummary night = SummariseNight(t);
    ASSERT_EQ(night.lastEpoch, 201u);
    const Scene s = NightScene(t, night);
    const std::vector<const Mark *> off = s.Role("lightsOff"), on = s.Role("lightsOn");
    ASSERT_EQ(off.size(), 4u); // one per panel
    ASSERT_EQ(on.size(), 4u);
    for (const Mark *m : on) {
        EXPECT_NEAR(m->x, s.X(201 * kPer), 1e-9);
        EXPECT_EQ(m->w, 0);
    }
    EXPECT_EQ(Texts(s, "lightsOffLabel"), std::vector<std::string>{"Lights off 22:35"});
    EXPECT_EQ(Texts(s, "lightsOnLabel"), std::vector<std::string>{"Lights on 00:10"});
    EXPECT_LT(s.Role("lightsOnLabel")[0]->x, s.X(201 * kPer)); // inside the window, right-aligned
    const std::vector<const Mark *> after = s.Role("afterLightsOn");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_NEAR(after[0]->x, s.X(201 * kPer), 1e-9);
    EXPECT_NEAR(after[0]->x + after[0]->w, s.plotRight, 1e-9);

    // Without a lights-on note the window runs to the end: no line, no shade.
    t.hasLightsOn = false;
    const Scene toEnd = SceneOf(t);
    EXPECT_TRUE(toEnd.Role("lightsOn").empty());
    EXPECT_TRUE(toEnd.Role("afterLightsOn").empty());
    EXPECT_EQ(toEnd.Role("lightsOff").size(), 4u);
}

// The event marks are the figures' event rows: on a staged night an event
// whose nadir lies in wake is drawn outlined only (the figures leave it
// out), and the note under the axis says so; on a night without stages
// every event counts.
TEST(NightPicture, EventsTheFiguresLeaveOutAreOutlined)
{
    NightBuilder b(240);
    for (size_t e = 0; e < 240; ++e)
        b.stages[e] = e < 60 ? 0 : 2; // wake for 30 minutes, then N2
    b.Dip(900, 500);  // in wake: 3 % and 4 %
    b.Dip(3600, 500); // in N2
    b.Dip(5400, 350); // in N2, 3 % only
    const Scene s = SceneOf(b.Table());
    ASSERT_EQ(s.Role("event3").size(), 2u);
    ASSERT_EQ(s.Role("event4").size(), 1u);
    ASSERT_EQ(s.Role("event3NotCounted").size(), 1u);
    ASSERT_EQ(s.Role("event4NotCounted").size(), 1u);
    const Mark &wake3 = *s.Role("event3NotCounted")[0];
    EXPECT_NEAR(wake3.x, s.X(901), 1e-9);
    EXPECT_EQ(wake3.fill.a, 0);   // outlined
    EXPECT_GT(wake3.stroke.a, 0);
    EXPECT_NEAR(s.Role("event3")[0]->x, s.X(3601), 1e-9);
    EXPECT_GT(s.Role("event3")[0]->fill.a, 0);
    EXPECT_TRUE(Has(Texts(s, "rulesNote"), "Outlined event marks lie in wake"));

    b.stages.assign(240, 8);
    const Scene unstaged = SceneOf(b.Table());
    EXPECT_EQ(unstaged.Role("event3").size(), 3u);
    EXPECT_EQ(unstaged.Role("event4").size(), 2u);
    EXPECT_TRUE(unstaged.Role("event3NotCounted").empty());
    EXPECT_FALSE(Has(Texts(unstaged, "rulesNote"), "Outlined"));
}

// The fullest figures box (a staged night with every stage, every
// position, invalid seconds and out-of-range pulse) stays on the page in
// type that can be read, its rows apart, each label clear of its value;
// a group left out is named in the box. The rules under the axis stay
// within the plots' width.
TEST(NightPicture, TheFiguresBoxFitsThePageInReadableType)
{
    NightBuilder b(960);
    for (size_t e = 0; e < 960; ++e) {
        b.stages[e] = static_cast<BYTE>(e < 40 ? 0 : 1 + e % 8);
        b.position[e] = static_cast<double>(e % 6);
    }
    b.pulse[5] = 1e20;
    b.trace[600] = kSecondNoValue;
    b.trace[700] = 4000;
    for (size_t at = 3000; at + 20 < b.trace.size(); at += 1200)
        b.Dip(at, 500);
    const EpochTable t = b.Table();
    const NightSummary night = SummariseNight(t);
    const Scene s = NightScene(t, night);

    ASSERT_EQ(s.Role("figuresBox").size(), 1u);
    const Mark &box = *s.Role("figuresBox")[0];
    EXPECT_LE(box.y + box.h, s.height - 20);
    std::vector<const Mark *> rows;
    for (const char *role : {"figureGroup", "figureLabel", "figuresOmitted"})
        for (const Mark *m : s.Role(role))
            rows.push_back(m);
    std::sort(rows.begin(), rows.end(), [](const Mark *x, const Mark *y) { return x->y < y->y; });
    ASSERT_GT(rows.size(), 30u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GE(rows[i]->size, 6.0) << rows[i]->text;
        EXPECT_LE(rows[i]->y, box.y + box.h - 2) << rows[i]->text;
        if (i > 0) {
            EXPECT_GE(rows[i]->y - rows[i - 1]->y, rows[i]->size) << rows[i]->text;
        }
    }
    const std::vector<const Mark *> labels = s.Role("figureLabel"), values = s.Role("figureValue");
    ASSERT_EQ(labels.size(), values.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        const Mark &l = *labels[i], &v = *values[i];
        EXPECT_NEAR(l.y, v.y, 1e-9);
        EXPECT_LT(l.x + TextWidth(l.text, l.size, false) + 4, v.x - TextWidth(v.text, v.size, true)) << l.text;
        EXPECT_LE(v.x, box.x + box.w);
    }
    // Every group of the figures is in the box or named as left to the text report.
    const std::vector<std::string> groups = Texts(s, "figureGroup"), omitted = Texts(s, "figuresOmitted");
    for (const char *title : {"Sleep", "Oxygen saturation", "Time at SpO2 in sleep", "SpO2 by stage",
                              "ODI 3 % by position", "Pulse rate", "Body position"}) {
        const bool drawn = std::find(groups.begin(), groups.end(), title) != groups.end();
        EXPECT_TRUE(drawn || Has(omitted, title)) << title;
    }
    for (const Mark *m : s.Role("rulesNote")) {
        EXPECT_LE(m->x + TextWidth(m->text, m->size, false), s.plotRight) << m->text;
        EXPECT_LE(m->y, s.height - 20) << m->text;
    }
}

// Values out of any range (a flipped bit, 1e20 beats per minute) neither
// widen the axes nor drive a loop: the panel is drawn from the plausible
// epochs and says how many it left out.
TEST(NightPicture, AbsurdValuesLeaveTheWorkBoundedByThePage)
{
    NightBuilder b(240);
    b.pulse[10] = 1e20;
    b.pulse[11] = 8.47e155;
    b.pulse[12] = std::numeric_limits<double>::infinity();
    b.pulse[13] = -1e300; // below any rate: out of range too
    EpochTable t = b.Table();
    t.channels[0].values[20] = -1e300; // a stored saturation minimum
    const Scene s = SceneOf(t);
    const std::vector<std::string> labels = Texts(s, "pulseLabel");
    EXPECT_LE(labels.size(), 8u);
    EXPECT_TRUE(Has(labels, "60"));
    EXPECT_TRUE(Has(Texts(s, "note"), "4 epochs without a plausible pulse rate (outside 0 to 300 /min) left out"));

    // Alternating rejected seconds over a long night: marks per column at most.
    NightBuilder many(2880);
    for (size_t t2 = 1; t2 < many.trace.size(); t2 += 2)
        many.trace[t2] = 4000;
    const Scene dense = SceneOf(many.Table());
    const size_t columns = static_cast<size_t>(std::ceil((dense.plotRight - dense.plotLeft) / 0.5));
    EXPECT_EQ(dense.Role("artefact").size(), 1u); // one run across the night
    size_t points = 0;
    for (const Mark &m : dense.marks)
        points += m.points.size();
    EXPECT_LT(points, 12 * columns);
    EXPECT_LT(dense.marks.size(), 2000u);
}

// Rendered, the marks are where the layout put them, in their colours.
TEST(NightPicture, RenderedPixelsShowTheMarks)
{
    NightBuilder b(240);
    for (size_t s = 1500; s < 1530; ++s)
        b.trace[s] = kSecondNoValue; // epoch 51 lost
    for (size_t s = 4200; s < 4230; s += 2)
        b.trace[s] = 4000; // epoch 141 rejected
    b.Dip(6000, 500);
    for (size_t e = 60; e < 90; ++e)
        b.position[e] = 5;
    b.stages.assign(240, 5);
    const EpochTable t = b.Table();
    const Scene s = SceneOf(t);
    std::string png;
    ASSERT_EQ(DrawNightPicture(t, SummariseNight(t), PictureFormat::Png, &png), "");
    const Image image(png);
    ASSERT_TRUE(image.Ok());
    for (const char *role : {"lost", "artefact", "event3", "event4", "upright", "stageR"}) {
        const std::vector<const Mark *> m = s.Role(role);
        ASSERT_FALSE(m.empty()) << role;
        const unsigned at = image.At(m[0]->x + m[0]->w / 2, m[0]->y + m[0]->h / 2);
        EXPECT_LE(Distance(at, Hex(m[0]->fill)), 8) << role << std::hex << " 0x" << at;
    }
    // The lost strip is not drawn over the rejected epoch, nor the artefact strip over the lost one.
    const Mark *lost = s.Role("lost")[0], *artefact = s.Role("artefact")[0];
    EXPECT_GT(Distance(image.At(artefact->x + artefact->w / 2, lost->y + lost->h / 2), Hex(lost->fill)), 40);
    EXPECT_GT(Distance(image.At(lost->x + lost->w / 2, artefact->y + artefact->h / 2), Hex(artefact->fill)), 40);
}
