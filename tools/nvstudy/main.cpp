// nvstudy: makes, imports and describes studies. Subcommands dispatch from
// one table, so further commands only add a row.
#include "Commands.h"

#include <cstdio>
#include <cstring>

using namespace nvstudy;

namespace {

const Command kCommands[] = {
    {"make", "make OUT [options]           write a synthetic night as the study OUT", RunMake},
    {"import-csv", "import-csv CSV OUT --rate R  make the study OUT from a CSV file", RunImportCsv},
    {"info", "info STUDY                    describe a study", RunInfo},
    {"stream", "stream STUDY [--summary]      stream a study through the study source filter", RunStream},
    {"epochs", "epochs FILE.epo [--json]      print the epoch table of an epoch file", RunEpochs},
    {"report", "report FILE.epo -o NIGHT.svg  draw the night report with its oximetry figures", RunReport},
};

void PrintOverview(std::FILE *out)
{
    std::fprintf(out, "usage: nvstudy COMMAND [ARGS]\n\nCommands:\n");
    for (const Command &c : kCommands)
        std::fprintf(out, "  %s\n", c.synopsis);
    std::fprintf(out, "  help [COMMAND]                show this text or a command's options\n\n"
                      "A study is a set of files with one base name: NAME.eeg, NAME.erd, NAME.etc,\n"
                      "NAME.snc and NAME.ent. STUDY and OUT name the base (an extension is ignored).\n"
                      "Run \"nvstudy COMMAND --help\" for a command's options.\n");
}

const Command *Find(const char *name)
{
    for (const Command &c : kCommands)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        PrintOverview(stderr);
        return 2;
    }
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 || std::strcmp(name, "help") == 0) {
        if (argc > 2 && std::strcmp(name, "help") == 0) {
            const Command *c = Find(argv[2]);
            if (c == nullptr)
                return UsageFail("", std::string("unknown command \"") + argv[2] + "\"");
            return c->run({"--help"});
        }
        PrintOverview(stdout);
        return 0;
    }
    const Command *c = Find(name);
    if (c == nullptr)
        return UsageFail("", std::string("unknown command \"") + name + "\"");
    std::vector<std::string> args(argv + 2, argv + argc);
    return c->run(args);
}
