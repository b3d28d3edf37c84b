// nvstudy stages: the staging sets of an epoch file, and a hypnogram
// imported as a new one (Staging.h).
#include "Args.h"
#include "Commands.h"
#include "Staging.h"

#include <cstdio>

namespace nvstudy {

namespace {

// The accepted formats and the default epoch length are repeated in RunStages, so the text and the
// checks have to change together.
const char kStagesHelp[] =
    "usage: nvstudy stages FILE.epo [--study STUDY]\n"
    "       nvstudy stages FILE.epo --import HYPNOGRAM [--name SET] [--format edf|xml|text]\n"
    "                      [--epoch SECONDS] [--study STUDY]\n"
    "\n"
    "Without --import, lists the staging sets of the epoch file: each set's epochs\n"
    "and its minutes per stage (W, N1, N2, N3, N4, R, MT movement, ? unscorable,\n"
    "none: not staged); the selected set is marked with *.\n"
    "\n"
    "With --import, reads the hypnogram, places its stages onto the file's epochs\n"
    "by time from the recording's start (each epoch takes the stage that covers\n"
    "most of it; an epoch no stage covers stays not staged), writes them as a\n"
    "staging set and selects it. The rule and the formats are in\n"
    "docs/epoch-file.md. Formats, recognised from the file itself:\n"
    "  edf   EDF+ annotations (\"Sleep stage W\", \"Sleep stage 2\", \"Sleep stage R\",\n"
    "        \"Movement time\", ...): a hypnogram EDF+ or the recording itself\n"
    "  xml   scored events: ScoredEvent elements of EventType \"Stages|Stages\" with\n"
    "        EventConcept (\"Wake|0\", \"Stage 2 sleep|2\", \"REM sleep|5\"), Start and\n"
    "        Duration in seconds\n"
    "  text  one stage per line and epoch from the recording's start: W, N1, N2,\n"
    "        N3, N4, R, REM, 0 to 5 or ?; blank lines and lines starting with #\n"
    "        are passed over\n"
    "Unknown stage names are listed on stderr, one line each, and left not staged.\n"
    "\n"
    "Options:\n"
    "  --import HYPNOGRAM  the hypnogram file to import\n"
    "  --name SET          the staging set's name (default: the hypnogram's file\n"
    "                      name); a set of that name is replaced\n"
    "  --format FORMAT     read the hypnogram as edf, xml or text\n"
    "  --epoch SECONDS     epoch length of a text hypnogram (default 30)\n"
    "  --study STUDY       the study the file belongs to, for the recording's start\n"
    "                      and clock (default: the study beside the file)\n";

} // namespace

// Has two modes, chosen by --import: without it the epoch file's sets are listed and the function
// returns early; with it the options are gathered and checked, and ImportStages does the reading
// and writing.
int RunStages(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"import", "name", "format", "epoch", "study"}, {});
        if (args.Has("help")) {
            std::fputs(kStagesHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 1)
            throw CUsageError(args.Positional().empty() ? "missing FILE.epo" : "too many arguments");
        const std::string file = args.Positional()[0];
        // An empty study means that none was given. The next check therefore refuses a --study
        // whose StudyBase is empty, which would otherwise pass for a missing option.
        const std::string study = args.Has("study") ? StudyBase(args.Get("study", "")) : std::string();
        if (args.Has("study") && study.empty())
            throw CUsageError("option --study needs a study");
        if (!args.Has("import")) {
            // These options have no effect on a listing, so they are refused rather than ignored;
            // somebody who forgot --import is told so instead of seeing a table.
            for (const char *only : {"name", "format", "epoch"})
                if (args.Has(only))
                    throw CUsageError(std::string("option --") + only + " goes with --import");
            std::string table;
            // The table is built whole before anything is printed, so a failure leaves standard
            // output empty.
            const std::string why = ListStagingSets(file, &table);
            if (!why.empty())
                return Fail(why);
            std::fputs(table.c_str(), stdout);
            return 0;
        }
        StageImportOptions options;
        // Left empty when the option is missing, which leaves the format to be recognised from the
        // file. An explicit --format "" matches none of the three names and is refused.
        options.format = args.Get("format", "");
        if (args.Has("format") && options.format != "edf" && options.format != "xml" && options.format != "text")
            throw CUsageError("--format \"" + options.format + "\" is not edf, xml or text");
        // An empty name stands for the default, the hypnogram's file name, so an explicitly empty
        // --name has to be caught here, where it can still be told from a missing one.
        options.setName = args.Get("name", "");
        if (args.Has("name") && options.setName.empty())
            throw CUsageError("option --name needs a name");
        // The 30 is the default that the help text promises for a text hypnogram.
        options.textEpochSeconds = args.GetDouble("epoch", 30, 0.001, 86400);
        const std::string hypnogram = args.Get("import", "");
        if (hypnogram.empty())
            throw CUsageError("option --import needs a hypnogram file");

        std::vector<std::string> notes;
        StagingResult result;
        const std::string why = ImportStages(file, study, hypnogram, options, &notes, &result);
        // The notes are printed before the result is checked, so unknown stage names are seen even
        // when the import fails, where they may help to explain it. They go to standard error,
        // leaving the closing line alone on standard output.
        for (const std::string &line : notes)
            std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
        if (!why.empty())
            return Fail(why);
        // The name is taken from the result, not from the options, because options.setName is
        // empty when --name was not given. The epoch count and the minutes per stage come from the
        // same codes, so the two agree.
        std::printf("%s: staging set \"%s\" written and selected, %zu epochs: %s\n", file.c_str(),
                    result.setName.c_str(), result.codes.size(),
                    StageMinutesText(result.codes, result.epochSeconds).c_str());
        return 0;
    } catch (const CUsageError &e) {
        // Wrong usage is caught apart from other exceptions, so that it ends in UsageFail with the
        // command's name, while a failure during the work ends in Fail.
        return UsageFail("stages", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("stages: ") + e.what());
    }
}

} // namespace nvstudy
