// Error lines and study names shared by the subcommands.
#include "Commands.h"

#include <cstdio>

namespace nvstudy {

int Fail(const std::string &message)
{
    std::fprintf(stderr, "nvstudy: %s\n", message.c_str());
    return 1;
}

int UsageFail(const std::string &command, const std::string &message)
{
    if (command.empty())
        std::fprintf(stderr, "nvstudy: %s (see \"nvstudy --help\")\n", message.c_str());
    else
        std::fprintf(stderr, "nvstudy %s: %s (see \"nvstudy %s --help\")\n", command.c_str(), message.c_str(),
                     command.c_str());
    return 2;
}

std::string StudyBase(const std::string &arg)
{
    static const char *const kExtensions[] = {".eeg", ".erd", ".etc", ".snc", ".ent"};
    for (const char *ext : kExtensions) {
        std::string e = ext;
        if (arg.size() > e.size() && arg.compare(arg.size() - e.size(), e.size(), e) == 0 &&
            arg[arg.size() - e.size() - 1] != '/')
            return arg.substr(0, arg.size() - e.size());
    }
    return arg;
}

} // namespace nvstudy
