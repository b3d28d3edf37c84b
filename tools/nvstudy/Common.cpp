// Error lines, study names, input checks and the output check shared by the
// subcommands.
#include "Args.h"
#include "Commands.h"

#include <StudyGraph.h>

#include <EegFile.h>
#include <Item.h>
#include <NoteManager.h>
#include <StudyHeaderWriter.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nvstudy {

namespace {

// Error lines stay one line of bounded length (OneLine): control
// characters (a NUL, a line break from a file) and bytes that are not UTF-8
// (a name that is not text) are shown as \xNN, and a long line is cut at a
// character boundary.
constexpr size_t kMaxLine = 480;

} // namespace

int Fail(const std::string &message)
{
    std::fprintf(stderr, "nvstudy: %s\n", OneLine(message, kMaxLine).c_str());
    return 1;
}

int UsageFail(const std::string &command, const std::string &message)
{
    const std::string text = OneLine(message, kMaxLine);
    if (command.empty())
        std::fprintf(stderr, "nvstudy: %s (see \"nvstudy --help\")\n", text.c_str());
    else
        std::fprintf(stderr, "nvstudy %s: %s (see \"nvstudy %s --help\")\n", command.c_str(), text.c_str(),
                     command.c_str());
    return 2;
}

std::string StudyBase(const std::string &arg)
{
    return nvhost::StudyBasePath(arg);
}

std::string Counted(long long n, const char *singular, const char *plural)
{
    return std::to_string(n) + " " + (n == 1 ? singular : plural ? plural : std::string(singular) + "s");
}

namespace {

bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::string EpochFileOf(const std::string &arg, std::string *pPath)
{
    *pPath = arg;
    const std::string base = StudyBase(arg);
    // An epoch file by its name, or a file that is no study file: the
    // reader says what it finds there.
    if (EndsWith(arg, ".epo") || (base == arg && Exists(arg)))
        return std::string();
    if (Exists(base + ".epo")) {
        *pPath = base + ".epo";
        return std::string();
    }
    if (Exists(base + ".eeg"))
        return arg + ": a study, not an epoch file, and its epoch file " + base +
               ".epo is not there yet; nvstudy analyze " + base + " makes it";
    return arg + ": file not found; an epoch file is needed (NAME.epo, made by nvstudy analyze)";
}

std::string StudyOf(const std::string &arg, std::string *pBase, std::string *pNote)
{
    pNote->clear();
    *pBase = StudyBase(arg);
    if (!EndsWith(arg, ".epo"))
        return std::string();
    const std::string base = arg.substr(0, arg.size() - 4);
    if (Exists(base + ".eeg")) {
        *pBase = base;
        *pNote = arg + " is an epoch file; showing its study " + base;
        return std::string();
    }
    return arg + ": an epoch file, not a study, and its study " + base +
           ".eeg is not there; nvstudy epochs " + arg + " shows the epoch file";
}

std::string NotRegularText(unsigned mode)
{
    if (S_ISDIR(mode))
        return "a folder, not a file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISSOCK(mode))
        return "a socket, not a regular file";
    return "a device, not a regular file";
}

std::string ReadRegularFile(const std::string &path, std::string &out, size_t maxBytes)
{
    out.clear();
    // Non-blocking, so that a FIFO is refused instead of waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return path + ": " + FileErrorText(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path + ": " + NotRegularText(st.st_mode);
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return path + ": larger than " + std::to_string(maxBytes) + " bytes";
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, &out[done], out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return path + ": read error: " + FileErrorText(e);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    ::close(fd);
    return std::string();
}

std::string CheckNotAnOutput(const std::string &input, const std::string &outBase)
{
    struct stat in {};
    if (::stat(input.c_str(), &in) != 0)
        return std::string(); // the command reports a missing input itself
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"}) {
        struct stat out {};
        if (::stat((outBase + ext).c_str(), &out) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
            return input + ": is the " + ext + " file of the study " + outBase + " that is to be written; give another OUT";
    }
    return std::string();
}

std::string CheckStudyFiles(const std::string &base)
{
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc"}) {
        const std::string path = base + ext;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return path + ": " + FileErrorText(errno);
        if (!S_ISREG(st.st_mode))
            return path + ": " + NotRegularText(st.st_mode);
    }
    CString header;
    HRESULT hr = NvReadStudyHeaderText((base + ".eeg").c_str(), header);
    if (FAILED(hr))
        return base + ".eeg: " + NvRecordingErrorText(hr);

    // Notes are optional; a notes file that is there must be good.
    const std::string notes = base + ".ent";
    struct stat st {};
    if (::lstat(notes.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::string();
        return notes + ": " + FileErrorText(errno);
    }
    if (::stat(notes.c_str(), &st) != 0)
        return notes + ": " + FileErrorText(errno); // a dangling link or a loop
    if (!S_ISREG(st.st_mode))
        return notes + ": " + NotRegularText(st.st_mode);
    CNoteManager manager;
    manager.setPath(notes.c_str());
    manager.m_bHideDeleted = 1;
    if (!manager.Load(nullptr))
        return notes + ": " + NvRecordingErrorText(manager.GetLoadResult());
    return std::string();
}

std::string StudyArgument(const CArgs &args, std::string *pBase)
{
    if (args.Positional().size() != 1)
        throw CUsageError(args.Positional().empty() ? "missing STUDY" : "too many arguments");
    std::string note;
    if (const std::string notStudy = StudyOf(args.Positional()[0], pBase, &note); !notStudy.empty())
        return notStudy;
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    return CheckStudyFiles(*pBase);
}

std::string LoadStudyNotes(const std::string &base, CNoteManager &manager, bool *pHave)
{
    const std::string notesPath = base + ".ent";
    struct stat st {};
    const bool have = ::stat(notesPath.c_str(), &st) == 0;
    if (pHave != nullptr)
        *pHave = have;
    manager.setPath(notesPath.c_str());
    manager.m_bHideDeleted = 1;
    if (have && !manager.Load(nullptr))
        return notesPath + ": " + NvRecordingErrorText(manager.GetLoadResult());
    return std::string();
}

INote *LightsOffNote(const CNoteManager &manager)
{
    CNoteFilter filter("", "Data.Lights_On/Off", 0);
    CNoteMapIterator it(&manager, INT32_MIN, INT32_MAX, &filter, NV_NOTE_START_FIRST);
    INote *pFirst = it.GetCurrent();
    if (pFirst == nullptr)
        return nullptr;
    const CItem *pItem = pFirst->GetItem("Data.Lights_On/Off");
    return (pItem != nullptr ? pItem->AsCStr("Lights Off") : pFirst->GetText()) == "Lights Off" ? pFirst : nullptr;
}

namespace {
int g_stdoutError = 0; // errno of the first failed WriteStdout
}

void WriteStdout(const char *data, size_t size)
{
    errno = 0;
    if (std::fwrite(data, 1, size, stdout) != size && g_stdoutError == 0)
        g_stdoutError = errno;
}

int FinishOutput(int code)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int flushError = errno != 0 ? errno : g_stdoutError;
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    if (flushed && closed)
        return code;
    const int e = !flushed ? flushError : errno;
    std::fprintf(stderr, "nvstudy: cannot write the output: %s\n", e != 0 ? FileErrorText(e).c_str() : "write error");
    return 1;
}

} // namespace nvstudy
