// nvstudy report -o end to end: an EDF+ night with its patient and recording
// identification, imported and analysed, drawn as PDF, PNG and SVG by the
// picture's extension and opened by a reader of each kind; standard output
// gets SVG; any other name is refused in one line and nothing is written.
#include "EdfTestFile.h"

#include <cairo.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::ToolFolderTest;

// The output of a shell command.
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

class ReportPicture : public ToolFolderTest {
protected:
    ReportPicture() : ToolFolderTest("picture") {}

    // An EDF+D night of 190 s in two pieces 100 s apart (94 to 98 %), lights off at 50 s, with the
    // patient and recording fields a lab writes; imported and analysed.
    void MakeNight()
    {
        edftest::File f;
        f.reserved = "EDF+D";
        f.patient = "MCH-0234567 F 02-MAY-1951 Haagse_Harry";
        f.recording = "Startdate 15-JAN-2026 PSG-1234/2026 NN Telemetry03";
        f.records = 190; // 100 s from 0 s, 90 s from 200 s
        f.signals = {{"SpO2", "", "%", "94", "98", "0", "4", 1},
                     {"Pulse", "", "bpm", "20", "250", "-32768", "32767", 1},
                     {"Position", "", "", "0", "4", "0", "4", 1}};
        for (int r = 0; r < f.records; ++r) {
            char onset[16];
            std::snprintf(onset, sizeof onset, "+%d", r < 100 ? r : 100 + r);
            f.annotations.push_back(edftest::TimeKeeping(onset));
        }
        f.annotations[50] += edftest::Tal("+50", {"Lights off"});
        std::ofstream(Path("night.edf"), std::ios::binary) << f.Build();
        const Result imported = Run({"import-edf", Path("night.edf"), Path("night")});
        ASSERT_EQ(imported.code, 0) << imported.err;
        const Result analysed = Run({"analyze", Path("night")});
        ASSERT_EQ(analysed.code, 0) << analysed.err;
    }
};

// The one line of a refusal, and nothing on standard output.
void ExpectOneLineError(const Result &r, int code, const std::string &part)
{
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace

TEST_F(ReportPicture, EachFormatByItsExtensionOpensInItsReader)
{
    MakeNight();
    const Result pdf = Run({"report", Path("night.epo"), "-o", Path("Night.PDF")});
    ASSERT_EQ(pdf.code, 0) << pdf.err;
    EXPECT_NE(pdf.out.find("Analysed: "), std::string::npos) << pdf.out; // the figures, as before
    EXPECT_EQ(ReadFile(Path("Night.PDF")).rfind("%PDF-", 0), 0u);
    if (Command("command -v pdfinfo pdftotext").empty()) {
        GTEST_SKIP() << "pdfinfo and pdftotext (poppler-utils) are not installed";
    } else {
        std::string info;
        for (char c : Command("pdfinfo " + Path("Night.PDF"))) // blanks folded
            if (c != ' ' || info.empty() || info.back() != ' ')
                info += c;
        EXPECT_NE(info.find("\nPages: 1\n"), std::string::npos) << info;
        EXPECT_NE(info.find("\nPage size: 841.89 x 595.28 pts (A4)\n"), std::string::npos) << info;
        const std::string text = Command("pdftotext " + Path("Night.PDF") + " -");
        for (const char *part : {"Night report: night", "Recording started 2026-01-15 22:30:00",
                                 "Patient: MCH-0234567 F 02-MAY-1951 Haagse_Harry",
                                 "Recording: Startdate 15-JAN-2026 PSG-1234/2026 NN Telemetry03",
                                 "Analysis window: 22:30 to", "from lights off", "Lights off 22:30", "gap 2 min"})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }

    ASSERT_EQ(Run({"report", Path("night.epo"), "-o", Path("night.png"), "--quiet"}).code, 0);
    cairo_surface_t *png = cairo_image_surface_create_from_png(Path("night.png").c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 1754);
    EXPECT_EQ(cairo_image_surface_get_height(png), 1240);
    cairo_surface_destroy(png);

    // An SVG to a file and to standard output: the same document.
    ASSERT_EQ(Run({"report", Path("night.epo"), "-o", Path("night.svg"), "--quiet"}).code, 0);
    const Result out = Run({"report", Path("night.epo"), "-o", "-"});
    ASSERT_EQ(out.code, 0) << out.err;
    for (const std::string &svg : {ReadFile(Path("night.svg")), out.out}) {
        xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "night.svg", nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char *>(xmlDocGetRootElement(doc)->name), "svg");
        xmlChar *width = xmlGetProp(xmlDocGetRootElement(doc), reinterpret_cast<const xmlChar *>("width"));
        EXPECT_STREQ(reinterpret_cast<const char *>(width), "841.89pt");
        xmlFree(width);
        xmlFreeDoc(doc);
    }
}

TEST_F(ReportPicture, OtherNamesAreRefusedAndNothingIsWritten)
{
    MakeNight();
    for (const char *name : {"night.jpg", "night", "night.svg.gz"}) {
        ExpectOneLineError(Run({"report", Path("night.epo"), "-o", Path(name)}), 1,
                           Path(name) + ": not a picture name: the report is written as .svg, .pdf or .png");
        EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
    }
    // A device takes SVG, as it always did.
    const Result null = Run({"report", Path("night.epo"), "-o", "/dev/null", "--quiet"});
    EXPECT_EQ(null.code, 0) << null.err;
}
