// nvstudy epochs and nvstudy report: the epoch table of an epoch file as
// CSV or JSON, and the night report picture with the night's figures.
#include "Args.h"
#include "Commands.h"
#include "EpochFileAccess.h"
#include "EpochTableText.h"
#include "NightPicture.h"
#include "NightReport.h"
#include "OutputFile.h"

#include <cstdio>
#include <sys/stat.h>

namespace nvstudy {

using namespace nvnight;

namespace {

const char kEpochsHelp[] =
    "usage: nvstudy epochs FILE.epo [--csv | --json] [--seconds] [--study STUDY]\n"
    "\n"
    "Prints the epoch table of the epoch file FILE.epo on standard output.\n"
    "\n"
    "  --csv          CSV (the default): a header row, then one row per epoch:\n"
    "                 epoch (from 1), time (the epoch's start as local clock time\n"
    "                 of the study), stamp (its start stamp), stage, mark, then one\n"
    "                 column per summary channel, named by the channel, in file\n"
    "                 order. An epoch without a value is an empty cell; every\n"
    "                 value reads back to the same double.\n"
    "  --json         the same as one JSON document with the file's grid; an epoch\n"
    "                 without a value is null\n"
    "  --seconds      the per-second traces instead: rows epoch,channel,second,value\n"
    "                 (second from 0, value in percent, empty when missing)\n"
    "  --study STUDY  the study the file belongs to, for its clock (default: the\n"
    "                 study beside the file, FILE.eeg); without one, time and stamp\n"
    "                 are left empty\n";

const char kReportHelp[] =
    "usage: nvstudy report FILE.epo -o NIGHT.svg|pdf|png [--study STUDY] [--quiet]\n"
    "\n"
    "Draws the night of FILE.epo on an A4 page (NIGHT.svg|pdf|png): the oxygen\n"
    "saturation (per-second trace, epoch minimum and average, desaturations),\n"
    "the pulse rate (epoch minimum to maximum and average), the body position,\n"
    "lights off and a clock-time axis, with the night's figures beside it: mean\n"
    "and lowest saturation, time below 90 %, the 3 % and 4 % oxygen desaturation\n"
    "indices and time in each body position, from lights off on. The figures are\n"
    "also printed on standard output. The rules are in docs/oximetry.md.\n"
    "\n"
    "  -o, --output NIGHT.svg  the picture to write: .svg, .pdf or .png (\"-\" and a\n"
    "                          device: SVG to standard output or into the device)\n"
    "  --study STUDY           the study the file belongs to, for its clock\n"
    "                          (default: the study beside the file)\n"
    "  --quiet                 do not print the figures\n";

// The one positional argument: the epoch file, or the study whose epoch
// file is meant, into *pPath; "" or the error line (EpochFileOf).
std::string EpochFileArgument(const CArgs &args, std::string *pPath)
{
    if (args.Positional().empty())
        throw CUsageError("no epoch file given");
    if (args.Positional().size() > 1)
        throw CUsageError("one epoch file at a time (\"" + args.Positional()[1] + "\" is one too many)");
    return EpochFileOf(args.Positional()[0], pPath);
}

// Reads the table; a note about the study goes to stderr.
std::string Load(const std::string &path, const std::string &study, EpochTable &table)
{
    std::string note;
    const std::string why = ReadEpochTable(path, study, table, &note);
    if (why.empty() && !note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    return why;
}

// "" unless the picture would replace the epoch file itself, or a study or
// epoch file by its extension; then why not.
std::string CheckPicturePath(const std::string &output, const std::string &input)
{
    struct stat a {}, b {};
    if (::stat(output.c_str(), &a) == 0 && ::stat(input.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return output + ": that is the epoch file read; the picture would replace it";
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
    const size_t slash = output.find_last_of('/');
    const bool noExtension = output.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos;
    const bool device = output.rfind("/dev/", 0) == 0 || output.rfind("/proc/", 0) == 0 ||
                        (::stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    if (output == "-" || (noExtension && device)) {
        *pFormat = PictureFormat::Svg;
        return std::string();
    }
    return output + ": not a picture name: the report is written as .svg, .pdf or .png";
}

// Standard output; a failed write is reported when the command ends.
void PrintOut(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

int RunEpochs(const std::vector<std::string> &argv)
{
    try {
        const CArgs args(argv, {"study"}, {"csv", "json", "seconds"});
        if (args.Has("help")) {
            std::fputs(kEpochsHelp, stdout);
            return 0;
        }
        if (args.Has("csv") && args.Has("json"))
            throw CUsageError("--csv and --json exclude each other");
        std::string path;
        if (const std::string why = EpochFileArgument(args, &path); !why.empty())
            return Fail(why);
        EpochTable table;
        const std::string why = Load(path, args.Get("study", ""), table);
        if (!why.empty())
            return Fail(why);
        const bool json = args.Has("json");
        const std::string text = args.Has("seconds") ? (json ? SecondsJson(table) : SecondsCsv(table))
                                                     : (json ? EpochJson(table) : EpochCsv(table));
        PrintOut(text);
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("epochs", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("epochs: ") + e.what());
    }
}

int RunReport(const std::vector<std::string> &argv)
{
    try {
        const CArgs args(argv, {"output", "study"}, {"quiet"}, {{'o', "output"}});
        if (args.Has("help")) {
            std::fputs(kReportHelp, stdout);
            return 0;
        }
        std::string path;
        if (const std::string why = EpochFileArgument(args, &path); !why.empty())
            return Fail(why);
        const std::string output = args.Get("output", "");
        if (output.empty())
            throw CUsageError("no picture to write: give -o NIGHT.svg");
        const std::string refused = output == "-" ? std::string() : CheckPicturePath(output, path);
        if (!refused.empty())
            return Fail(refused);
        PictureFormat format = PictureFormat::Svg;
        const std::string formatRefused = PictureFormatFor(output, &format);
        if (!formatRefused.empty())
            return Fail(formatRefused);
        EpochTable table;
        const std::string why = Load(path, args.Get("study", ""), table);
        if (!why.empty())
            return Fail(why);
        if (table.epochSeconds <= 0)
            return Fail(path + ": the epoch file has no epoch length; it was never set up");
        const NightSummary night = SummariseNight(table);
        std::string picture;
        const std::string drawn = DrawNightPicture(table, night, format, &picture);
        if (!drawn.empty())
            return Fail(output + ": " + drawn);
        if (output == "-") {
            PrintOut(picture);
            return 0;
        }
        const std::string written = WriteOutput(output, picture);
        if (!written.empty())
            return Fail(written);
        if (!args.Has("quiet"))
            PrintOut(NightFiguresText(table, night));
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("report", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("report: ") + e.what());
    }
}

} // namespace nvstudy
