// nvstudy: makes, imports and describes studies. Subcommands dispatch from
// one table, so further commands only add a row.
#include "Commands.h"

#include <NvVersion.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using namespace nvstudy;

namespace {

int RunHelp(const std::vector<std::string> &args);

const Command kCommands[] = {
    {"make", "OUT [options]", "write a synthetic night as the study OUT", RunMake},
    {"import-csv", "CSV OUT --rate R", "make the study OUT from a CSV file", RunImportCsv},
    {"import-edf", "EDF OUT [options]", "make the study OUT from an EDF or EDF+ file", RunImportEdf},
    {"info", "STUDY", "describe a study", RunInfo},
    {"stream", "STUDY [--summary]", "stream a study through the study source filter", RunStream},
    {"analyze", "STUDY... [options]", "analyse studies into their epoch files", RunAnalyze},
    {"epochs", "FILE.epo [--json]", "print the epoch table of an epoch file", RunEpochs},
    {"report", "FILE.epo -o NIGHT.svg", "draw the night report with its oximetry figures", RunReport},
    {"stages", "FILE.epo [--import HYPNOGRAM]", "list an epoch file's staging sets or import a hypnogram", RunStages},
    {"help", "[COMMAND]", "show this text or a command's options", RunHelp},
};

void PrintOverview(std::FILE *out)
{
    size_t width = 0;
    for (const Command &c : kCommands)
        width = std::max(width, std::strlen(c.name) + 1 + std::strlen(c.usage));
    std::fprintf(out, "usage: nvstudy COMMAND [ARGS]\n       nvstudy --version\n\nCommands:\n");
    for (const Command &c : kCommands) {
        const std::string left = std::string(c.name) + " " + c.usage;
        std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), left.c_str(), c.summary);
    }
    std::fprintf(out, "\nA study is a set of files with one base name: NAME.eeg, NAME.erd, NAME.etc,\n"
                      "NAME.snc and NAME.ent. STUDY and OUT name the base (one of those five\n"
                      "extensions is taken off; any other dot belongs to the name).\n"
                      "Run \"nvstudy help COMMAND\" or \"nvstudy COMMAND --help\" for a command's options.\n"
                      "Exit status: 0 done, 1 failed, 2 bad usage.\n");
}

const Command *Find(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

int RunHelp(const std::vector<std::string> &args)
{
    if (args.empty()) {
        PrintOverview(stdout);
        return 0;
    }
    if (args.size() > 1)
        return UsageFail("help", "give one command");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::printf("usage: nvstudy help [COMMAND]\n"
                    "  Without COMMAND, lists the commands; with it, shows that command's options\n"
                    "  (the same as \"nvstudy COMMAND --help\").\n");
        return 0;
    }
    const Command *c = Find(args[0]);
    if (c == nullptr)
        return UsageFail("help", "unknown command \"" + args[0] + "\"");
    return c->run({"--help"});
}

int PrintVersion()
{
    std::printf("nvstudy %s (commit %s)\n", NV_PROJECT_VERSION, NV_BUILD_COMMIT);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        PrintOverview(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h")
        return FinishOutput(RunHelp({}));
    if (name == "--version" || name == "-V")
        return FinishOutput(PrintVersion());
    const Command *c = Find(name);
    if (c == nullptr)
        return UsageFail("", "unknown command \"" + name + "\"");
    std::vector<std::string> args(argv + 2, argv + argc);
    return FinishOutput(c->run(args));
}
