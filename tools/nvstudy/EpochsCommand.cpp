// nvstudy epochs: the epoch table of an epoch file as CSV or JSON (the
// night report is ReportCommand.cpp).
#include "Args.h"
#include "Commands.h"
#include "EpochFileAccess.h"
#include "EpochTableText.h"
#include "NightLoad.h"

#include <cstdio>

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
    "                 of the study), stamp (its start stamp), stage (the selected\n"
    "                 staging set's code), stageName, mark, then one\n"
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
        EpochTable table;
        if (const std::string why = LoadNightOfArguments(args, &path, table); !why.empty())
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

} // namespace nvstudy
