// nvstudy: makes, imports and describes studies. Subcommands dispatch from
// one table, so further commands only add a row.
#include "Args.h"
#include "Commands.h"

#include <NvVersion.h>
#include <StudyGraph.h>

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

using namespace nvstudy;

namespace {

int RunHelp(const std::vector<std::string> &args);

// The modules the tool uses, with their files and versions, for --version.
void PrintModulesInUse(std::FILE *out)
{
    const std::string own = nvhost::OwnVersion();
    auto versionOf = [](const std::string &v) { return v.empty() ? std::string("no version stamp") : "version " + v; };
    std::fprintf(out, "registry hive: %s\nmodules in use:\n", nvhost::HiveName().c_str());
    for (const nvhost::ModuleInUse &m : nvhost::ModulesInUse()) {
        if (m.path.empty())
            std::fprintf(out, "  %s: not found, neither beside the tool nor in the hive (%s)\n", m.module.c_str(),
                         m.classes.c_str());
        else
            std::fprintf(out, "  %s: %s, %s (%s)\n", m.module.c_str(), m.path.c_str(), versionOf(m.version).c_str(),
                         m.classes.c_str());
        if (!m.path.empty() && !m.own)
            std::fprintf(out, "    the hive's, not this tool's own module%s\n",
                         m.version == own ? "" : ("; this tool is version " + own).c_str());
        if (!m.hivePath.empty())
            std::fprintf(out, "    not used: %s, %s, which the hive names (another build's)\n", m.hivePath.c_str(),
                         versionOf(m.hiveVersion).c_str());
    }
}

const Command kCommands[] = {
    {"make", "OUT [options]", "write a synthetic night as the study OUT", RunMake},
    {"import-csv", "CSV OUT --rate R", "make the study OUT from a CSV file", RunImportCsv},
    {"import-edf", "EDF OUT [options]", "make the study OUT from an EDF or EDF+ file", RunImportEdf},
    {"info", "STUDY", "describe a study", RunInfo},
    {"notes", "STUDY", "list a study's notes and annotations", RunNotes},
    {"stream", "STUDY [--summary]", "stream a study through the study source filter", RunStream},
    {"analyze", "NIGHT... [options]", "analyse studies, EDFs and folders into their epoch files", RunAnalyze},
    {"epochs", "FILE.epo [--json]", "print the epoch table of an epoch file", RunEpochs},
    {"report", "FILE.epo... [options]", "the night's figures and report (PDF, PNG, SVG); a cohort table", RunReport},
    {"events", "FILE.epo [--csv | --json]", "list the night's desaturation events", RunEvents},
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

// Other spellings of command names.
const struct {
    const char *alias;
    const char *name;
} kAliases[] = {
    {"analyse", "analyze"},
};

const Command *Find(std::string name)
{
    for (const auto &a : kAliases)
        if (name == a.alias)
            name = a.name;
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// "unknown command", with the nearest command's name when there is one.
std::string UnknownCommand(const std::string &name)
{
    std::vector<std::string> names;
    for (const Command &c : kCommands)
        names.push_back(c.name);
    for (const auto &a : kAliases)
        names.push_back(a.alias);
    std::string nearest = Nearest(name, names);
    if (const Command *c = nearest.empty() ? nullptr : Find(nearest))
        nearest = c->name;
    return "unknown command \"" + name + "\"" + (nearest.empty() ? "" : "; did you mean \"" + nearest + "\"?");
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
        return UsageFail("help", UnknownCommand(args[0]));
    return c->run({"--help"});
}

int PrintVersion()
{
    std::printf("nvstudy %s (commit %s)\n", NV_PROJECT_VERSION, NV_BUILD_COMMIT);
    PrintModulesInUse(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // A write past the file size limit is an error to report ("file too
    // large"), not a silent death; a handler the caller installed is kept.
    struct sigaction xfsz {};
    if (sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && xfsz.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
    // The heaps grow 16 MiB of address space at a time (a page is taken
    // only when touched): each growth changes the process's memory map,
    // which holds up the page faults of every other thread, and analyze -j
    // runs many threads that each grow a heap of their own.
    mallopt(M_TOP_PAD, 16 << 20);
    // For the same reason the blocks a night allocates and frees (a
    // study's block of values, 256 KiB) come from the heaps, not from maps
    // of their own made and unmapped each time; the kernel's flush of an
    // unmap reaches every processor that runs a thread of the process.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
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
        return UsageFail("", UnknownCommand(name));
    std::vector<std::string> args(argv + 2, argv + argc);
    return FinishOutput(c->run(args));
}
