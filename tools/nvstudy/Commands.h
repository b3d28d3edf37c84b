// The subcommands of nvstudy. Each takes its own arguments (after the
// command name), prints its --help, and returns the process exit code:
// 0 done, 1 failed (one line on stderr), 2 bad usage.
#ifndef NVSTUDY_COMMANDS_H
#define NVSTUDY_COMMANDS_H

#include <string>
#include <vector>

namespace nvstudy {

struct Command {
    const char *name;
    const char *synopsis; // one line for the overview
    int (*run)(const std::vector<std::string> &args);
};

int RunMake(const std::vector<std::string> &args);
int RunImportCsv(const std::vector<std::string> &args);
int RunInfo(const std::vector<std::string> &args);
int RunStream(const std::vector<std::string> &args);
int RunEpochs(const std::vector<std::string> &args);
int RunReport(const std::vector<std::string> &args);

// Writes "nvstudy: " and the message as one line to stderr; returns 1.
int Fail(const std::string &message);
// The same for a usage error; returns 2.
int UsageFail(const std::string &command, const std::string &message);

// A study's base path: the argument without a known study extension
// (".eeg", ".erd", ".etc", ".snc", ".ent").
std::string StudyBase(const std::string &arg);

} // namespace nvstudy

#endif
