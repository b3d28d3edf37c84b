// nvstudy report: the night's figures of one epoch file as text or JSON, and
// its picture; of several epoch files, the cohort table as CSV or JSON.
#include "Args.h"
#include "Commands.h"
#include "NightLoad.h"
#include "NightOutput.h"
#include "NightPicture.h"
#include "NightReport.h"
#include "OutputFile.h"

#include <cstdio>
#include <sys/stat.h>

namespace nvstudy {

using namespace nvnight;

namespace {

// RunReport enforces the forms and exclusions described here; a changed option has to be changed
// in both places.
const char kReportHelp[] =
    "usage: nvstudy report FILE.epo -o NIGHT.svg|pdf|png [--json | --csv] [--study STUDY] [--quiet]\n"
    "       nvstudy report FILE.epo --json | --csv [--study STUDY]\n"
    "       nvstudy report A.epo B.epo ... --csv | --json\n"
    "\n"
    "Draws the night of the epoch file FILE.epo on an A4 page (NIGHT.svg|pdf|png,\n"
    "by the extension): the oxygen\n"
    "saturation (per-second trace, epoch minimum and average, desaturations),\n"
    "the pulse rate (epoch minimum to maximum and average), the body position,\n"
    "lights off and a clock-time axis, with the night's figures beside it. The\n"
    "figures count from lights off to lights on (the study's notes; else to the\n"
    "end): with a staging set, the sleep figures (time in bed, total sleep\n"
    "time, efficiency, latencies, WASO, time per stage) and every oximetry\n"
    "figure per hour of sleep; without one, per hour of valid recording time.\n"
    "The figures are also printed on standard output. The rules are in\n"
    "docs/oximetry.md.\n"
    "\n"
    "  -o, --output NIGHT.svg  the picture to write: .svg, .pdf or .png (\"-\" and a\n"
    "                          device: SVG to standard output or into the device)\n"
    "  --json                  print the figures as one JSON document; of several\n"
    "                          epoch files, a JSON array with one object per night\n"
    "  --csv                   print the figures as CSV: a header, then one row per\n"
    "                          night (study, file, then every figure)\n"
    "  --study STUDY           the study the file belongs to, for its clock and its\n"
    "                          lights-on note (default: the study beside the file,\n"
    "                          else the one the file records)\n"
    "  --quiet                 do not print the figures\n"
    "\n"
    "A night of several that cannot be read is one line on standard error; the\n"
    "others are printed, and the exit code is 1.\n";

// "" unless the picture would replace the epoch file itself, or a study or
// epoch file by its extension; then why not.
std::string CheckPicturePath(const std::string &output, const std::string &input)
{
    // Device and inode are compared, not the spelling, so a symbolic link, a hard link or another
    // relative path to the epoch file is caught too. An output that does not exist yet fails stat
    // and passes this test.
    struct stat a {}, b {};
    if (::stat(output.c_str(), &a) == 0 && ::stat(input.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return output + ": that is the epoch file read; the picture would replace it";
    // This test goes by the name alone, whether or not the file exists, and so also covers studies
    // other than the one being read.
    for (const char *ext : {".epo", ".eeg", ".erd", ".etc", ".snc", ".ent"}) {
        const std::string e = ext;
        if (output.size() > e.size() && output.compare(output.size() - e.size(), e.size(), e) == 0)
            return output + ": a study or epoch file name; the picture is not written over it";
    }
    return std::string();
}

// The picture's format by the name's extension; "-" (standard output), a
// device or descriptor (/dev/..., /proc/...) and a pipe without one of those
// extensions get SVG. "" or why not.
std::string PictureFormatFor(const std::string &output, PictureFormat *pFormat)
{
    if (PictureFormatOfName(output, pFormat))
        return std::string();
    struct stat st {};
    // The dot is looked for only after the last slash, so a folder's dot does not count:
    // "run.2/pipe" has no extension, "run/night.txt" has one.
    const size_t slash = output.find_last_of('/');
    const bool noExtension = output.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
    // The prefixes are tested as well as the file type because /dev/stdout may lead to a regular
    // file when the output is redirected, which the type test alone would turn down. The type test
    // adds named pipes in other folders.
    const bool device = output.rfind("/dev/", 0) == 0 || output.rfind("/proc/", 0) == 0 ||
                        (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    // Both conditions are needed: "night" that is no device is refused, so a forgotten extension
    // does not quietly become SVG, and so is "night.txt" even when it is a pipe.
    if (output == "-" || (noExtension && device)) {
        *pFormat = PictureFormat::Svg;
        return std::string();
    }
    return output + ": not a picture name: the report is written as .svg, .pdf or .png";
}

// Text is what RunReport picks when neither --json nor --csv is given; it refuses Text for several
// files, so RunCohort gets one of the other two.
enum class Format { Text, Json, Csv };

// One night read and summarised: "" when done, else the error line.
std::string ReadNight(const std::string &path, const std::string &study, EpochTable &table, NightSummary &night)
{
    const std::string why = LoadNight(path, study, table);
    if (!why.empty())
        return why;
    // The table can load and still hold no epoch length. It is stopped here, so SummariseNight and
    // the drawing after it get a positive one.
    if (table.epochSeconds <= 0)
        return path + ": the epoch file has no epoch length; it was never set up";
    night = SummariseNight(table);
    return std::string();
}

std::string FiguresText(const EpochTable &table, const NightSummary &night, Format format)
{
    switch (format) {
    case Format::Json: return NightFiguresJson(table, night) + "\n";
    // The header and row come from the same functions RunCohort uses, so a single night's CSV has
    // the form of a one-row cohort table.
    case Format::Csv: return NightCsvHeader(table, night) + NightCsvRow(table, night);
    case Format::Text: break;
    }
    return NightFiguresText(table, night);
}

// Several nights: one row or object each; a night that fails is its error
// line and the others go on.
int RunCohort(const std::vector<std::string> &paths, Format format)
{
    bool failed = false;
    // Stays true until a night has been output, not merely tried. If the first file fails, the
    // second still brings the CSV header, or starts the JSON array without a leading comma.
    bool first = true;
    if (format == Format::Json)
        PrintOut("[\n");
    std::string out;
    for (const std::string &path : paths) {
        // Both are made afresh for each path, so nothing of one night is carried into the next.
        EpochTable table;
        NightSummary night;
        // No study is passed because RunReport refuses --study with several files; one study could
        // not belong to them all.
        const std::string why = ReadNight(path, "", table, night);
        if (!why.empty()) {
            Fail(why);
            failed = true;
            continue;
        }
        if (format == Format::Json) {
            // The comma goes before an object rather than after it, since it is not known here
            // whether a later night will load. Two nights give "[", an object, a comma, an object
            // and "]".
            out += (first ? "  " : ",\n  ") + NightFiguresJson(table, night, 2);
        } else {
            if (first)
                out += NightCsvHeader(table, night);
            out += NightCsvRow(table, night);
        }
        first = false;
        // Each night's rows leave as soon as they are made.
        PrintOut(out);
        // Flushing after each night lets a reader at the other end of a pipe have the finished
        // rows while the next file is still being loaded.
        std::fflush(stdout);
        out.clear();
    }
    // With no night output there is no open line to end, so the result is "[", a line break and
    // "]", still a valid empty array.
    if (format == Format::Json)
        PrintOut(first ? "]\n" : "\n]\n");
    return failed ? 1 : 0;
}

} // namespace

// Checks run from cheap to costly: the options, then the paths, then the loading, then the
// drawing, and the output file is touched last. A refusal at one step leaves an existing picture
// as it was.
int RunReport(const std::vector<std::string> &argv)
{
    try {
        const CArgs args(argv, {"output", "study"}, {"quiet", "json", "csv"}, {{'o', "output"}});
        if (args.Has("help")) {
            std::fputs(kReportHelp, stdout);
            return 0;
        }
        if (args.Has("csv") && args.Has("json"))
            throw CUsageError("--csv and --json exclude each other");
        const Format format = args.Has("json") ? Format::Json : args.Has("csv") ? Format::Csv : Format::Text;
        const std::string output = args.Get("output", "");
        // Several files go to RunCohort, which draws nothing; that is why -o and --study are
        // refused before the call. None or one goes on to EpochFileArgument.
        if (args.Positional().size() > 1) {
            if (format == Format::Text)
                throw CUsageError("several epoch files make a table: give --csv or --json");
            if (!output.empty() || args.Has("study"))
                throw CUsageError("-o and --study take one epoch file");
            return RunCohort(args.Positional(), format);
        }
        std::string path;
        if (const std::string why = EpochFileArgument(args, &path); !why.empty())
            return Fail(why);
        if (output.empty() && format == Format::Text)
            throw CUsageError("no picture to write: give -o NIGHT.svg (or --json or --csv for the figures alone)");
        // A picture and a JSON or CSV document mixed in one stream could be read as neither. Plain
        // text is let through because the "-" branch below leaves the figures out.
        if (output == "-" && format != Format::Text)
            throw CUsageError("-o - and --" + std::string(format == Format::Json ? "json" : "csv") +
                              " would both write to standard output");
        // "-" names no file here, so it is not compared with the input; a file really called "-"
        // has to be given as "./-".
        const std::string refused = output.empty() || output == "-" ? std::string() : CheckPicturePath(output, path);
        if (!refused.empty())
            return Fail(refused);
        PictureFormat picture = PictureFormat::Svg;
        if (!output.empty())
            if (const std::string why = PictureFormatFor(output, &picture); !why.empty())
                return Fail(why);
        EpochTable table;
        NightSummary night;
        const std::string why = ReadNight(path, args.Get("study", ""), table, night);
        if (!why.empty())
            return Fail(why);
        // Only JSON or CSV gets here, since Text without an output was refused above.
        if (output.empty()) {
            PrintOut(FiguresText(table, night, format));
            return 0;
        }
        // The picture is completed in memory first, so a drawing that fails has not yet opened or
        // replaced the output file.
        std::string drawing;
        if (const std::string why = DrawNightPicture(table, night, picture, &drawing); !why.empty())
            return Fail(output + ": " + why);
        // Standard output then carries the picture alone; the figures are left out even without
        // --quiet.
        if (output == "-") {
            PrintOut(drawing);
            return 0;
        }
        // The default sync is kept, so a regular file is flushed to disk before it takes the
        // output's name.
        const std::string written = WriteOutput(output, drawing);
        if (!written.empty())
            return Fail(written);
        // The figures follow only once the picture is written, so a failed write does not print a
        // result that looks complete.
        if (!args.Has("quiet"))
            PrintOut(FiguresText(table, night, format));
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("report", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("report: ") + e.what());
    }
}

} // namespace nvstudy
