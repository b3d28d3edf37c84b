// The subcommands of nvstudy. Each takes its own arguments (after the
// command name), prints its --help, and returns the process exit code:
// 0 done, 1 failed (one line on stderr), 2 bad usage.
#ifndef NVSTUDY_COMMANDS_H
#define NVSTUDY_COMMANDS_H

#include "OutputFile.h"
#include "PrintableText.h"

#include <string>
#include <vector>

class CNoteManager;
class INote;

namespace nvstudy {

class CArgs;

struct Command {
    const char *name;
    const char *usage;   // the arguments after the name, for the overview
    const char *summary; // what it does, in a few words
    int (*run)(const std::vector<std::string> &args);
};

int RunMake(const std::vector<std::string> &args);
int RunImportCsv(const std::vector<std::string> &args);
int RunImportEdf(const std::vector<std::string> &args);
int RunInfo(const std::vector<std::string> &args);
int RunStream(const std::vector<std::string> &args);
int RunAnalyze(const std::vector<std::string> &args);
int RunEpochs(const std::vector<std::string> &args);
int RunReport(const std::vector<std::string> &args);
int RunNotes(const std::vector<std::string> &args);
int RunEvents(const std::vector<std::string> &args);
int RunStages(const std::vector<std::string> &args);

// Writes "nvstudy: " and the message as one line to stderr (control
// characters shown as \xNN, a long message cut); returns 1.
int Fail(const std::string &message);
// The same for a usage error; returns 2.
int UsageFail(const std::string &command, const std::string &message);

// A count with its noun: "1 epoch", "2 epochs" (plural: the noun + "s"
// unless given).
std::string Counted(long long n, const char *singular, const char *plural = nullptr);

// A study's base path: the argument without a known study extension
// (".eeg", ".erd", ".etc", ".snc", ".ent").
std::string StudyBase(const std::string &arg);

// The file meant by the argument of a command that reads an epoch file:
// the argument itself when it names an epoch file or another file that is
// there, else the epoch file of the study it names (NAME.epo). "" with
// *pPath set, else the error line saying which file is needed.
std::string EpochFileOf(const std::string &arg, std::string *pPath);
// The study meant by the argument of a command that reads a study: its base
// path, also for the epoch file NAME.epo of a study that is there (*pNote
// then says so). "" with *pBase set, else the error line saying which file
// is needed.
std::string StudyOf(const std::string &arg, std::string *pBase, std::string *pNote);

// Reads a whole regular file of at most maxBytes. "" when done, else the
// error line (naming the file): a FIFO, a device or a folder is refused
// without waiting on it.
std::string ReadRegularFile(const std::string &path, std::string &out, size_t maxBytes);

// "" unless input is one of the files of the study outBase (the same file,
// by any name); then the error line. Commands that read a file and write a
// study call it, so that writing never replaces its own input.
std::string CheckNotAnOutput(const std::string &input, const std::string &outBase);

// "" when the study's four store files are regular files, its header reads
// and its notes file, when there is one, loads; else the error line naming
// the file and the cause. Commands that read a study call it first.
std::string CheckStudyFiles(const std::string &base);

// The one positional argument of a command that reads a study: the study's
// base path into *pBase (StudyOf; its note goes to stderr) once its files
// pass CheckStudyFiles. "" when done, else the error line; a missing or
// second argument throws CUsageError.
std::string StudyArgument(const CArgs &args, std::string *pBase);

// The study's notes file (base + ".ent"), when there is one, loaded into
// manager with deleted notes left out; *pHave (when given) says whether
// there was one. "" when done, else the error line.
std::string LoadStudyNotes(const std::string &base, CNoteManager &manager, bool *pHave = nullptr);

// The lights-off note as the study source finds it: the first note with a
// lights key, when that says "Lights Off"; else nullptr.
INote *LightsOffNote(const CNoteManager &manager);

// Standard output: FinishOutput flushes and closes it at the end and turns a
// write error into exit code 1 with one line on stderr. main calls it after
// every command, so each command's output is checked.
int FinishOutput(int code);
// Writes to standard output and keeps the errno of a failed write for
// FinishOutput's line ("disk full"), which a later flush no longer knows.
void WriteStdout(const char *data, size_t size);

} // namespace nvstudy

#endif
