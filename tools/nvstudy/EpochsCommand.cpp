// nvstudy epochs and nvstudy report: the epoch table of an epoch file as
// CSV or JSON, and the night report picture with the night's figures.
#include "Args.h"
#include "Commands.h"
#include "EpochFileAccess.h"
#include "EpochTableText.h"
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
    "                 study beside the file, FILE.eeg, else the one the file\n"
    "                 records); without one, time and stamp are left empty\n";

const char kReportHelp[] =
    "usage: nvstudy report FILE.epo -o NIGHT.svg [--study STUDY] [--quiet]\n"
    "\n"
    "Draws the night of the epoch file FILE.epo as an SVG picture: the oxygen\n"
    "saturation (per-second trace, epoch minimum and average, desaturations),\n"
    "the pulse rate (epoch minimum to maximum and average), the body position,\n"
    "lights off and a clock-time axis, with the night's figures beside it: mean\n"
    "and lowest saturation, time below 90 %, the 3 % and 4 % oxygen desaturation\n"
    "indices and time in each body position, from lights off on. The figures are\n"
    "also printed on standard output. The rules are in docs/oximetry.md.\n"
    "\n"
    "  -o, --output NIGHT.svg  the picture to write (\"-\": standard output)\n"
    "  --study STUDY           the study the file belongs to, for its clock\n"
    "                          (default: the study beside the file, else\n"
    "                          the one the file records)\n"
    "  --quiet                 do not print the figures\n";

// The one positional argument: the epoch file.
std::string EpochFileArgument(const CArgs &args)
{
    if (args.Positional().empty())
        throw CUsageError("no epoch file given");
    if (args.Positional().size() > 1)
        throw CUsageError("one epoch file at a time (\"" + args.Positional()[1] + "\" is one too many)");
    return args.Positional()[0];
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

// Standard output; a failed write is reported when the command ends.
void PrintOut(const std::string &text)
{
    WriteStdout(text.data(), text.size());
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
        const std::string path = EpochFileArgument(args);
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
        const std::string path = EpochFileArgument(args);
        const std::string output = args.Get("output", "");
        if (output.empty())
            throw CUsageError("no picture to write: give -o NIGHT.svg");
        const std::string refused = output == "-" ? std::string() : CheckPicturePath(output, path);
        if (!refused.empty())
            return Fail(refused);
        EpochTable table;
        const std::string why = Load(path, args.Get("study", ""), table);
        if (!why.empty())
            return Fail(why);
        if (table.epochSeconds <= 0)
            return Fail(path + ": the epoch file has no epoch length; it was never set up");
        const NightSummary night = SummariseNight(table);
        const std::string svg = NightReportSvg(table, night);
        if (output == "-") {
            PrintOut(svg);
            return 0;
        }
        const std::string written = WriteOutput(output, svg);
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
