// nvstudy events: the desaturation events of a night, one row each, as the
// night's figures count them.
#include "Args.h"
#include "Commands.h"
#include "NightLoad.h"
#include "NightOutput.h"
#include "NightReport.h"

#include <cstdio>

namespace nvstudy {

using namespace nvnight;

namespace {

// Lists a night's desaturation events on standard output. RunEvents loads the epoch file named in
// the arguments into an EpochTable, has SummariseNight work out the night, and hands both the
// table and the summary to the CSV or JSON writer. The notes of the summary go to standard error,
// apart from the list itself.
const char kEventsHelp[] =
    "usage: nvstudy events FILE.epo [--csv | --json] [--study STUDY]\n"
    "\n"
    "Lists the desaturation events of the night of the epoch file FILE.epo,\n"
    "from lights off to lights on, one row per event, under the rules of\n"
    "docs/oximetry.md: the same events that `nvstudy report` counts.\n"
    "\n"
    "  --csv          CSV (the default): event (from 1), start (local clock time),\n"
    "                 startSecond (from the window's start), epoch, durationSeconds,\n"
    "                 baseline, nadir, depth (percent), area (percent x minutes\n"
    "                 between baseline and trace), drop3 and drop4 (1: counts for\n"
    "                 the 3 % / 4 % index), stage and position at the nadir,\n"
    "                 counted (1: counts in the figures: in sleep when staged)\n"
    "  --json         one JSON document with the window, the counts and the events\n"
    "  --study STUDY  the study the file belongs to, for its clock and its\n"
    "                 lights-on note (default: the study beside the file)\n";

} // namespace

// Returns 0 once the list is printed, otherwise what Fail or UsageFail returns.
int RunEvents(const std::vector<std::string> &argv)
{
    try {
        const CArgs args(argv, {"study"}, {"csv", "json"});
        if (args.Has("help")) {
            std::fputs(kEventsHelp, stdout);
            return 0;
        }
        if (args.Has("csv") && args.Has("json"))
            throw CUsageError("--csv and --json exclude each other");
        std::string path;
        EpochTable table;
        if (const std::string why = LoadNightOfArguments(args, &path, table); !why.empty())
            return Fail(why);
        // Checked before SummariseNight, so that a grid without an epoch length gets an error
        // naming the file and not a summary.
        if (table.epochSeconds <= 0)
            return Fail(path + ": the epoch file has no epoch length; it was never set up");
        const NightSummary night = SummariseNight(table);
        // On standard error, so that redirected CSV or JSON holds nothing but the events.
        for (const std::string &note : night.notes)
            std::fprintf(stderr, "nvstudy: %s: %s\n", path.c_str(), note.c_str());
        // CSV is what comes out unless --json is given; the two together were refused above.
        PrintOut(args.Has("json") ? NightEventsJson(table, night) : NightEventsCsv(table, night));
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("events", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("events: ") + e.what());
    }
}

} // namespace nvstudy
