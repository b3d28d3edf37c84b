// CStudyWriter: streams a study's values into the ".erd" file in blocks and
// writes the small files at Finish. See StudyWriter.h.
//
// Every file is first written to a temporary file of its own in the study's
// folder (created exclusively, so never through a symlink or over another
// file), flushed to disk, and only then renamed over the study's file, all
// five under a lock on the folder. So a failure, a full disk or a signal
// leaves the study that was there before as it was; the temporary files are
// removed on every failure, by the destructor, and by a handler of the
// termination signals while a study is being written.
#include "StudyWriter.h"

#include "StudyFiles.h"

#include <KeyTree.h>
#include <StudyHeaderWriter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nvds;

namespace {

// The study's files in the order they are put in place (the study file,
// which readers check first, last).
const char *const kStudyExtensions[] = {".erd", ".etc", ".snc", ".ent", ".eeg"};
constexpr int kFileCount = (int)std::size(kStudyExtensions);

HRESULT HresultFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case EEXIST:
        return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return STG_E_MEDIUMFULL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return STG_E_WRITEFAULT;
    }
}

// The cause of a failed file call in a few words.
std::string ErrnoText(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "disk full";
    case EFBIG:
        return "file too large";
    case ENAMETOOLONG:
        return "the name is too long";
    case ELOOP:
        return "too many levels of symbolic links (a symlink loop?)";
    case ENOENT:
        return "no such folder";
    case ENOTDIR:
        return "a part of the path is not a folder";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EROFS:
        return "read-only file system";
    case EIO:
        return "input/output error";
    default:
        return std::strerror(error);
    }
}

bool IsValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || i + n >= s.size())
            return false;
        uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 2)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// ---- temporary files and the termination signals ----

// The temporary files of every writer in the process, for the signal
// handler: fixed slots, so the handler reads them without locks.
// Every member has its initialiser, so that the table is zero-initialised
// data (no start-up code touching its 64 pages in every program that links
// the writer).
struct CTempSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
constexpr int kTempSlots = 64;
CTempSlot g_tempSlots[kTempSlots];
std::mutex g_tempMutex; // slot claims and the handlers, not the handler itself
int g_tempCount = 0;
const int kTermSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};
constexpr size_t kTermSignalCount = std::size(kTermSignals);
struct sigaction g_previous[kTermSignalCount];
bool g_installed[kTermSignalCount];

extern "C" void RemoveTempFilesAndDie(int sig)
{
    for (CTempSlot &slot : g_tempSlots)
        if (slot.used.load(std::memory_order_acquire))
            unlink(slot.path);
    signal(sig, SIG_DFL);
    raise(sig); // delivered once the handler returns
}

// Claims a slot for path; -1 when none is free (the file is then removed
// on every path but a signal).
int ClaimTempSlot(const std::string &path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    std::lock_guard<std::mutex> lock(g_tempMutex);
    for (int i = 0; i < kTempSlots; ++i) {
        CTempSlot &slot = g_tempSlots[i];
        if (slot.used.load(std::memory_order_relaxed))
            continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used.store(true, std::memory_order_release);
        if (g_tempCount++ == 0) {
            // Only where the program left the default action: a program
            // with handlers of its own keeps them.
            for (size_t k = 0; k < kTermSignalCount; ++k) {
                struct sigaction current {};
                g_installed[k] = false;
                if (sigaction(kTermSignals[k], nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
                    (current.sa_flags & SA_SIGINFO) != 0)
                    continue;
                struct sigaction ours {};
                ours.sa_handler = RemoveTempFilesAndDie;
                sigfillset(&ours.sa_mask);
                g_installed[k] = sigaction(kTermSignals[k], &ours, &g_previous[k]) == 0;
            }
        }
        return i;
    }
    return -1;
}

void ReleaseTempSlot(int slot)
{
    if (slot < 0)
        return;
    std::lock_guard<std::mutex> lock(g_tempMutex);
    g_tempSlots[slot].used.store(false, std::memory_order_release);
    if (--g_tempCount == 0)
        for (size_t k = 0; k < kTermSignalCount; ++k)
            if (g_installed[k])
                sigaction(kTermSignals[k], &g_previous[k], nullptr);
}

// Whether a file made without a name (O_TMPFILE) can be given one: by its
// descriptor's entry under /proc/self/fd.
bool CanNameUnnamedFiles()
{
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// A temporary name in folder for a file of the study: ".nvstudy-", twelve
// random hexadecimal digits, the extension and ".tmp".
std::string TempName(const std::string &folder, const char *ext)
{
    static std::mutex randomMutex;
    static std::mt19937_64 random(std::random_device{}() ^ ((uint64_t)getpid() << 32));
    uint64_t r;
    {
        std::lock_guard<std::mutex> lock(randomMutex);
        r = random();
    }
    char name[64];
    std::snprintf(name, sizeof name, ".nvstudy-%012llx%s.tmp", (unsigned long long)(r & 0xFFFFFFFFFFFFull), ext);
    return folder + name;
}

int CreateNamedTempFile(const std::string &folder, const char *ext, std::string &path, int &fd);

// Gives the file from names (with flags as linkat takes them) a new
// temporary name in folder, one that no other file has: that name, or ""
// with the errno in *pErrno.
std::string LinkToTempName(const std::string &folder, const char *ext, const char *from, int flags, int *pErrno)
{
    *pErrno = EEXIST;
    for (int attempt = 0; attempt < 100 && *pErrno == EEXIST; ++attempt) {
        std::string name = TempName(folder, ext);
        if (::linkat(AT_FDCWD, from, AT_FDCWD, name.c_str(), flags) == 0)
            return name;
        *pErrno = errno;
    }
    return std::string();
}

// A file of the study being written: until Commit a file without a name in
// the study's folder, which nothing else sees and which goes with the
// process whatever ends it; where the file system makes no such file, a
// temporary file of a name of its own (removed by the writer, or by the
// termination signal's handler).
struct CTempFile {
    std::string path; // a named file's name; empty: none
    int fd = -1;      // -1: not created (or closed)
    int slot = -1;
    bool unnamed = false; // made with O_TMPFILE: open until it is placed

    int Create(const std::string &folder, const char *ext)
    {
        if (CanNameUnnamedFiles()) {
            const int newFd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (newFd >= 0) {
                fd = newFd;
                unnamed = true;
                return 0;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return errno;
        }
        return CreateNamed(folder, ext);
    }
    // Creates a new file in folder that no other file or link has the name of.
    int CreateNamed(const std::string &folder, const char *ext)
    {
        const int e = CreateNamedTempFile(folder, ext, path, fd);
        if (e == 0)
            slot = ClaimTempSlot(path);
        return e;
    }
    // Writes all bytes; 0 or the errno.
    int Write(const void *bytes, size_t size)
    {
        const char *p = static_cast<const char *>(bytes);
        while (size > 0) {
            ssize_t n = ::write(fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return errno;
            if (n == 0)
                return ENOSPC;
            p += n;
            size -= (size_t)n;
        }
        return 0;
    }
    // Starts writing the file's pages to disk without waiting for them, so
    // that the flushes of a study's files that follow overlap. Only a
    // start: the flush reports every error.
    void StartWriteBack() const { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
    // Flushes to disk (unless sync is false) and closes a named file (an
    // unnamed one stays open until it is placed); 0 or the errno.
    int SyncAndClose(bool sync = true)
    {
        int error = 0;
        if (sync && ::fsync(fd) != 0)
            error = errno;
        if (unnamed)
            return error;
        if (::close(fd) != 0 && error == 0)
            error = errno;
        fd = -1;
        return error;
    }
    // Gives the file the name target: a new name for an unnamed file; over
    // what target names (rename's atomic replacement) for a named one, and
    // for an unnamed one where target exists (given a temporary name of
    // its own in folder first). 0 or the errno.
    int Place(const std::string &folder, const char *ext, const std::string &target)
    {
        if (unnamed) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (::linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                Placed();
                return 0;
            }
            if (errno != EEXIST)
                return errno;
            // Named beside the study, then renamed over what is there.
            int e = 0;
            path = LinkToTempName(folder, ext, self, AT_SYMLINK_FOLLOW, &e);
            if (path.empty())
                return e;
            slot = ClaimTempSlot(path);
            ::close(fd);
            fd = -1;
            unnamed = false;
        }
        if (::rename(path.c_str(), target.c_str()) != 0)
            return errno;
        Placed();
        return 0;
    }
    // The name is the study's now.
    void Placed()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        unnamed = false;
        ReleaseTempSlot(slot);
        slot = -1;
        path.clear();
    }
    void Remove()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        unnamed = false;
        if (!path.empty())
            ::unlink(path.c_str());
        ReleaseTempSlot(slot);
        slot = -1;
        path.clear();
    }
};

// Creates a new file in folder that no other file or link has the name of:
// its name to path, its descriptor to fd; 0 or the errno.
int CreateNamedTempFile(const std::string &folder, const char *ext, std::string &path, int &fd)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TempName(folder, ext);
        int newFd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (newFd < 0 && errno == EEXIST)
            continue;
        if (newFd < 0)
            return errno;
        path = std::move(candidate);
        fd = newFd;
        return 0;
    }
    return EEXIST;
}

struct WaveState {
    std::vector<float> pending; // values not yet in a block
    size_t block = 0;           // values a block holds (BlockValuesFor the channel's rate)
    int64_t total = 0;          // values appended over all ranges
    int64_t inRange = 0;        // values appended in the current range
};

struct Point {
    LONG stamp;
    float value;
};

} // namespace

struct CStudyWriter::Impl {
    enum class State { Describing, Writing, InRange, Finished, Failed };

    State state = State::Describing;
    std::string error;
    std::string base;   // path without extension
    std::string folder; // the study's folder with its final '/', "" for the current one
    bool replace = false;
    bool durable = true;
    EtcContents etc;
    SncContents snc;
    std::string settings = "{}";
    std::vector<NvNoteRecord> notes;
    std::vector<WaveState> waves;            // per channel (unused for points)
    std::vector<std::vector<Point>> points;  // per channel (unused for waves)
    std::vector<int> timerOfRate;
    CTempFile files[kFileCount]; // in the order of kStudyExtensions; [0] is the ".erd"
    uint64_t erdOffset = kErdHeaderSize;
    std::string index; // the ".erd" index, built as blocks are written
    uint64_t indexCount = 0;
    int64_t rangeStart = 0;

    ~Impl()
    {
        if (state == State::Writing || state == State::InRange)
            Abandon();
    }

    std::string Path(const char *ext) const { return base + ext; }
    CTempFile &Erd() { return files[0]; }

    HRESULT Fail(HRESULT hr, const std::string &message)
    {
        error = message;
        return hr;
    }
    // Stops the study and removes its temporary files.
    HRESULT Abort(HRESULT hr, const std::string &message)
    {
        Abandon();
        return Fail(hr, message);
    }
    HRESULT AbortErrno(int errnum, const std::string &what)
    {
        return Abort(HresultFromErrno(errnum), what + ": " + ErrnoText(errnum));
    }
    void Abandon()
    {
        for (CTempFile &f : files)
            f.Remove();
        state = State::Failed;
    }

    // Appends bytes to the ".erd"; 0 or the errno.
    int WriteErd(const void *bytes, size_t size)
    {
        int e = Erd().Write(bytes, size);
        if (e == 0)
            erdOffset += size;
        return e;
    }
    // Writes the channel's pending values as a block; 0 or the errno.
    int FlushWave(size_t channel)
    {
        WaveState &w = waves[channel];
        if (w.pending.empty())
            return 0;
        uint32_t count = (uint32_t)w.pending.size();
        uint64_t offset = erdOffset;
        int e = WriteErd(w.pending.data(), w.pending.size() * sizeof(float));
        if (e != 0)
            return e;
        AppendErdEntry(index, (uint32_t)channel, kBlockSamples, (uint32_t)(w.total - count), count, offset);
        ++indexCount;
        w.pending.clear();
        return 0;
    }
    bool IsWave(int channel) const
    {
        return channel >= 0 && (size_t)channel < etc.channels.size() && etc.channels[channel].kind == kChannelWave;
    }
    bool IsPoint(int channel) const
    {
        return channel >= 0 && (size_t)channel < etc.channels.size() && etc.channels[channel].kind == kChannelPoint;
    }

    // What is under the study's names (in the order of kStudyExtensions),
    // each looked at once.
    struct CNames {
        bool had[kFileCount] = {};
        int errors[kFileCount] = {}; // of a name that cannot be looked at
        struct stat found[kFileCount] {};
    };
    void LookAtNames(CNames &names) const
    {
        for (int i = 0; i < kFileCount; ++i) {
            if (::lstat(Path(kStudyExtensions[i]).c_str(), &names.found[i]) == 0)
                names.had[i] = true;
            else if (errno != ENOENT)
                names.errors[i] = errno;
        }
    }
    // The first of the study's files there (the ".eeg", then the others in
    // order), "" when none is; errnum gets the error of a name that cannot
    // be looked at.
    std::string ExistingFile(const CNames &names, int *errnum) const
    {
        *errnum = 0;
        for (int k = 0; k < kFileCount; ++k) {
            const int i = (k + kFileCount - 1) % kFileCount; // the ".eeg" (last) first
            if (names.had[i] || names.errors[i] != 0) {
                *errnum = names.errors[i];
                return Path(kStudyExtensions[i]);
            }
        }
        return std::string();
    }
    HRESULT RefuseExisting(const std::string &existing, int errnum)
    {
        if (errnum != 0)
            return Fail(HresultFromErrno(errnum), existing + ": " + ErrnoText(errnum));
        return Fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
                    "a study of this name exists (" + existing + "); it is left as it is");
    }

    HRESULT Commit();
};

// Puts the finished temporary files in the place of the study's files. The
// termination signals wait until it is done; the folder is locked so that
// writers of the same study replace it one after another, never mixed.
HRESULT CStudyWriter::Impl::Commit()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    struct Unblock {
        sigset_t set;
        ~Unblock() { pthread_sigmask(SIG_SETMASK, &set, nullptr); }
    } unblock{old};

    int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        const int e = errno;
        return AbortErrno(e, "cannot open the folder of " + base);
    }
    struct CloseDir {
        int fd;
        ~CloseDir() { ::close(fd); }
    } closeDir{dirFd};
    while (::flock(dirFd, LOCK_EX) != 0) {
        const int e = errno;
        if (e != EINTR)
            return AbortErrno(e, "cannot lock the folder of " + base);
    }

    // Under the lock: what is there now.
    CNames names;
    LookAtNames(names);
    const bool *const had = names.had;
    int errnum = 0;
    const std::string existing = ExistingFile(names, &errnum);
    if (!existing.empty() && (!replace || errnum != 0)) {
        HRESULT hr = RefuseExisting(existing, errnum);
        Abandon();
        return hr;
    }
    for (int i = 0; i < kFileCount; ++i) {
        if (!had[i])
            continue;
        const struct stat &st = names.found[i];
        if (S_ISDIR(st.st_mode))
            return Abort(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                         Path(kStudyExtensions[i]) + " is a folder; the study is left as it is");
        if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return Abort(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                         Path(kStudyExtensions[i]) + " is read-only; the study is left as it is");
    }

    // The old files stay reachable under temporary names until every new
    // one is in place, so a failed rename can put them back.
    CTempFile backups[kFileCount];
    auto dropBackups = [&]() {
        for (CTempFile &b : backups)
            b.Remove();
    };
    for (int i = 0; i < kFileCount; ++i) {
        if (!had[i])
            continue;
        int e = 0; // none: no hard links here, so replace without a way back
        backups[i].path = LinkToTempName(folder, kStudyExtensions[i], Path(kStudyExtensions[i]).c_str(), 0, &e);
        if (!backups[i].path.empty())
            backups[i].slot = ClaimTempSlot(backups[i].path);
    }
    for (int i = 0; i < kFileCount; ++i) {
        const int e = files[i].Place(folder, kStudyExtensions[i], Path(kStudyExtensions[i]));
        if (e == 0)
            continue;
        for (int k = 0; k < i; ++k) {
            if (!backups[k].path.empty() && ::rename(backups[k].path.c_str(), Path(kStudyExtensions[k]).c_str()) == 0)
                backups[k].Placed();
            else if (!had[k])
                ::unlink(Path(kStudyExtensions[k]).c_str());
        }
        dropBackups();
        return AbortErrno(e, "cannot put " + Path(kStudyExtensions[i]) + " in place");
    }
    dropBackups();
    if (durable)
        ::fsync(dirFd);
    return S_OK;
}

CStudyWriter::CStudyWriter() : m_pImpl(new Impl) {}

CStudyWriter::~CStudyWriter() = default;

const std::string &CStudyWriter::LastError() const { return m_pImpl->error; }

std::string CStudyWriter::FilePath(const char *ext) const { return m_pImpl->Path(ext); }

void CStudyWriter::SetReplaceExisting(bool replace) { m_pImpl->replace = replace; }

void CStudyWriter::SetDurable(bool durable) { m_pImpl->durable = durable; }

int CStudyWriter::AddBox(const GUID &boxType, const std::string &name)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Describing) {
        s.Fail(E_INVALIDARG, "channel boxes must be added before Begin");
        return -1;
    }
    if (s.etc.boxes.size() >= UINT32_MAX / 2 || name.size() > UINT32_MAX / 2) {
        s.Fail(E_INVALIDARG, "too many channel boxes");
        return -1;
    }
    s.etc.boxes.push_back(EtcBox{boxType, name});
    return (int)s.etc.boxes.size() - 1;
}

static int AddChannel(CStudyWriter::Impl &s, uint32_t kind, const std::string &label, const GUID &waveType,
                      double rate, int box)
{
    if (s.state != CStudyWriter::Impl::State::Describing) {
        s.Fail(E_INVALIDARG, "channels must be added before Begin");
        return -1;
    }
    if (box < 0 || (size_t)box >= s.etc.boxes.size()) {
        s.Fail(E_INVALIDARG, "channel \"" + label + "\": no channel box " + std::to_string(box));
        return -1;
    }
    if (!IsValidRate(rate)) {
        s.Fail(E_INVALIDARG, "channel \"" + label + "\": sampling rate " + std::to_string(rate) +
                                 " is outside 0.01 to 10000000 per second");
        return -1;
    }
    if (s.etc.channels.size() >= 65535) {
        s.Fail(E_INVALIDARG, "too many channels (a study holds at most 65535)");
        return -1;
    }
    EtcChannel ch;
    ch.kind = kind;
    ch.box = (uint32_t)box;
    ch.waveType = waveType;
    ch.rate = rate;
    ch.label = label;
    s.etc.channels.push_back(ch);
    return (int)s.etc.channels.size() - 1;
}

int CStudyWriter::AddWaveChannel(const std::string &label, const GUID &waveType, double rate, int box)
{
    return AddChannel(*m_pImpl, kChannelWave, label, waveType, rate, box);
}

int CStudyWriter::AddPointChannel(const std::string &label, double rate, int box)
{
    return AddChannel(*m_pImpl, kChannelPoint, label, GUID_NULL, rate, box);
}

void CStudyWriter::SetTimeZone(const TIME_ZONE_INFORMATION &zone) { m_pImpl->etc.zone = zone; }

HRESULT CStudyWriter::SetSettingsText(const std::string &settingsTree)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    CKeyTree check;
    NvItemParseError parseError{};
    if (settingsTree.size() > INT32_MAX ||
        !check.FromString(settingsTree.data(), (int)settingsTree.size(), &parseError))
        return s.Fail(E_INVALIDARG, "settings tree: " + std::string(parseError.pszMessage ? parseError.pszMessage : "not a key tree") +
                                        " at byte " + std::to_string(parseError.nOffset));
    s.settings = settingsTree;
    return S_OK;
}

HRESULT CStudyWriter::SetCalibrationText(const std::string &calibrationTree)
{
    Impl &s = *m_pImpl;
    CKeyTree check;
    NvItemParseError parseError{};
    if (calibrationTree.size() > INT32_MAX ||
        !check.FromString(calibrationTree.data(), (int)calibrationTree.size(), &parseError))
        return s.Fail(E_INVALIDARG, "calibration tree: " +
                                        std::string(parseError.pszMessage ? parseError.pszMessage : "not a key tree") +
                                        " at byte " + std::to_string(parseError.nOffset));
    return SetSettingsText("{ \"Study\" = [ { \"Calibration\" = " + calibrationTree + " } ] }");
}

HRESULT CStudyWriter::AddNote(LONG stamp, const std::string &text, const std::string &dataItem)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    if (text.find('\0') != std::string::npos)
        return s.Fail(E_INVALIDARG, "note text holds a NUL character");
    if (!dataItem.empty()) {
        CKeyTree check;
        if (dataItem.size() > INT32_MAX || !check.FromString(dataItem.data(), (int)dataItem.size()))
            return s.Fail(E_INVALIDARG, "note data item is not a key tree: " + dataItem);
    }
    try {
        NvNoteRecord note;
        note.stamp = stamp;
        note.text = text;
        note.data = dataItem;
        s.notes.push_back(std::move(note));
    } catch (const std::bad_alloc &) {
        return s.Fail(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::AddLightsOffNote(LONG stamp)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    try {
        s.notes.push_back(NvMakeLightsOffNote(stamp));
    } catch (const std::bad_alloc &) {
        return s.Fail(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::Begin(const std::string &path)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Describing)
        return s.Fail(E_INVALIDARG, "Begin was called already");
    if (path.empty())
        return s.Fail(E_INVALIDARG, "no study path");
    if (path.find('\0') != std::string::npos)
        return s.Fail(E_INVALIDARG, "the study path holds a NUL character");
    if (!IsValidUtf8(path))
        return s.Fail(E_INVALIDARG, "the study name is not valid UTF-8 text");
    try {
        // The base: the path without a study file's extension (any other
        // dot in the name is part of it).
        s.base = path;
        for (const char *ext : kStudyExtensions) {
            size_t n = std::strlen(ext);
            if (path.size() > n && path.compare(path.size() - n, n, ext) == 0 && path[path.size() - n - 1] != '/') {
                s.base = path.substr(0, path.size() - n);
                break;
            }
        }
        size_t slash = s.base.find_last_of('/');
        s.folder = slash == std::string::npos ? std::string() : s.base.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? s.base : s.base.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            s.base.clear();
            return s.Fail(E_INVALIDARG, "\"" + path + "\" names a folder, not a study");
        }
        if (name.size() + 4 > NAME_MAX || s.base.size() + 4 >= PATH_MAX) {
            s.base.clear();
            return s.Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                          "cannot create the study " + path.substr(0, 64) + "...: the name is too long");
        }
        if (!s.replace) {
            Impl::CNames names;
            s.LookAtNames(names);
            int errnum = 0;
            const std::string existing = s.ExistingFile(names, &errnum);
            if (!existing.empty()) {
                HRESULT hr = s.RefuseExisting(existing, errnum);
                s.base.clear();
                return hr;
            }
        }

        // One timer per distinct wave rate, in order of first appearance.
        std::vector<double> rates;
        for (EtcChannel &ch : s.etc.channels) {
            auto it = std::find(rates.begin(), rates.end(), ch.rate);
            if (it == rates.end()) {
                if (ch.kind == kChannelPoint)
                    continue;
                rates.push_back(ch.rate);
                it = rates.end() - 1;
            }
            ch.timer = (uint32_t)(it - rates.begin());
        }
        for (EtcChannel &ch : s.etc.channels) {
            if (ch.kind != kChannelPoint)
                continue;
            auto it = std::find(rates.begin(), rates.end(), ch.rate);
            if (it == rates.end()) {
                s.base.clear();
                return s.Fail(E_INVALIDARG, "point channel \"" + ch.label + "\": no wave channel has its rate " +
                                                std::to_string(ch.rate));
            }
            ch.timer = (uint32_t)(it - rates.begin());
        }
        s.snc.timers.resize(rates.size());
        for (size_t t = 0; t < rates.size(); ++t)
            s.snc.timers[t].rate = rates[t];
        s.waves.resize(s.etc.channels.size());
        for (size_t c = 0; c < s.etc.channels.size(); ++c)
            s.waves[c].block = BlockValuesFor(s.etc.channels[c].rate);
        s.points.resize(s.etc.channels.size());

        int e = s.Erd().Create(s.folder, ".erd");
        if (e != 0) {
            s.state = Impl::State::Failed;
            return s.Fail(HresultFromErrno(e), "cannot create " + s.Path(".erd") + ": " + ErrnoText(e));
        }
        s.state = Impl::State::Writing;
        std::string header;
        AppendErdHeader(header, (uint32_t)s.etc.channels.size(), 0, 0);
        s.erdOffset = 0;
        e = s.WriteErd(header.data(), header.size());
        if (e != 0)
            return s.AbortErrno(e, "cannot write " + s.Path(".erd"));
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::BeginRange(LONGLONG startMTime)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing)
        return s.Abort(E_INVALIDARG, s.state == Impl::State::InRange ? "BeginRange inside a range"
                                                                     : "BeginRange before Begin or after Finish");
    if (s.snc.timers.empty())
        return s.Abort(E_INVALIDARG, "a recorded range needs at least one wave channel");
    if (startMTime < 1 || startMTime > kMaxMTime)
        return s.Abort(E_INVALIDARG, "range start " + std::to_string(startMTime) + " is not a valid MTime");
    if (!s.etc.ranges.empty() && startMTime <= s.etc.ranges.back().end)
        return s.Abort(E_INVALIDARG, "range start " + std::to_string(startMTime) +
                                         " is not after the previous range's last sample at " +
                                         std::to_string(s.etc.ranges.back().end));
    s.rangeStart = startMTime;
    for (WaveState &w : s.waves)
        w.inRange = 0;
    s.state = Impl::State::InRange;
    return S_OK;
}

size_t CStudyWriter::BlockValuesFor(double rate)
{
    const double halfHour = rate * 1800.0;
    if (!(halfHour < static_cast<double>(kBlockValues))) // NaN too
        return kBlockValues;
    return halfHour > static_cast<double>(kMinBlockValues) ? static_cast<size_t>(halfHour) : kMinBlockValues;
}

HRESULT CStudyWriter::AppendValues(int channel, const float *values, size_t count)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "values appended outside a recorded range");
    if (!s.IsWave(channel))
        return s.Abort(E_INVALIDARG, "channel " + std::to_string(channel) + " is not a wave channel");
    if (values == nullptr && count != 0)
        return s.Abort(E_INVALIDARG, "no values");
    WaveState &w = s.waves[channel];
    if ((uint64_t)count > (uint64_t)(kMaxStamps - w.total))
        return s.Abort(E_INVALIDARG, "channel \"" + s.etc.channels[channel].label + "\" has more than 2^31-1 values");
    try {
        while (count > 0) {
            if (w.pending.capacity() < w.block)
                w.pending.reserve(w.block);
            size_t n = std::min(count, w.block - w.pending.size());
            w.pending.insert(w.pending.end(), values, values + n);
            w.total += (int64_t)n;
            w.inRange += (int64_t)n;
            values += n;
            count -= n;
            if (w.pending.size() == w.block) {
                int e = s.FlushWave((size_t)channel);
                if (e != 0)
                    return s.AbortErrno(e, "cannot write " + s.Path(".erd"));
            }
        }
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::AppendRow(const float *values, size_t count)
{
    Impl &s = *m_pImpl;
    size_t waves = 0;
    for (const EtcChannel &ch : s.etc.channels)
        waves += ch.kind == kChannelWave;
    if (values == nullptr || count != waves)
        return s.Abort(E_INVALIDARG, "a row needs one value per wave channel (" + std::to_string(waves) + "), got " +
                                         std::to_string(values ? count : 0));
    size_t k = 0;
    for (size_t c = 0; c < s.etc.channels.size(); ++c) {
        if (s.etc.channels[c].kind != kChannelWave)
            continue;
        HRESULT hr = AppendValues((int)c, values + k++, 1);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CStudyWriter::EndRange()
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "EndRange without BeginRange");
    try {
        int64_t end = 0;
        for (size_t t = 0; t < s.snc.timers.size(); ++t) {
            TimerModel &timer = s.snc.timers[t];
            int64_t count = -1;
            const EtcChannel *firstChannel = nullptr;
            for (size_t c = 0; c < s.etc.channels.size(); ++c) {
                const EtcChannel &ch = s.etc.channels[c];
                if (ch.kind != kChannelWave || ch.timer != t)
                    continue;
                if (count < 0) {
                    count = s.waves[c].inRange;
                    firstChannel = &ch;
                } else if (s.waves[c].inRange != count) {
                    return s.Abort(E_INVALIDARG, "channels \"" + firstChannel->label + "\" and \"" + ch.label +
                                                     "\" (same rate) got " + std::to_string(count) + " and " +
                                                     std::to_string(s.waves[c].inRange) + " values in this range");
                }
            }
            if (count < 1)
                return s.Abort(E_INVALIDARG, "channel \"" + firstChannel->label + "\" got no value in this range");
            timer.ranges.push_back(SyncPoint{s.rangeStart, timer.total, count});
            timer.total += count;
            int64_t last = timer.LastMTime(timer.ranges.size() - 1);
            if (last > kMaxMTime)
                return s.Abort(E_INVALIDARG, "the range ends beyond the largest MTime");
            end = std::max(end, last);
        }
        s.etc.ranges.push_back(MTimeRange{s.rangeStart, end});
        s.snc.rangeCount = s.etc.ranges.size();
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    s.state = Impl::State::Writing;
    return S_OK;
}

HRESULT CStudyWriter::AddPoint(int channel, LONG stamp, float value)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing && s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "points are added between Begin and Finish");
    if (!s.IsPoint(channel))
        return s.Abort(E_INVALIDARG, "channel " + std::to_string(channel) + " is not a point channel");
    if (stamp < 0)
        return s.Abort(E_INVALIDARG, "point stamp " + std::to_string(stamp) + " is negative");
    try {
        s.points[channel].push_back(Point{stamp, value});
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::Finish()
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing)
        return s.Abort(E_INVALIDARG, s.state == Impl::State::InRange ? "Finish inside a recorded range"
                                                                     : "Finish before Begin or after Finish");
    try {
        int e = 0;
        for (size_t c = 0; c < s.etc.channels.size() && e == 0; ++c)
            if (s.etc.channels[c].kind == kChannelWave)
                e = s.FlushWave(c);
        for (size_t c = 0; c < s.etc.channels.size() && e == 0; ++c) {
            std::vector<Point> &pts = s.points[c];
            if (pts.empty())
                continue;
            std::stable_sort(pts.begin(), pts.end(), [](const Point &a, const Point &b) { return a.stamp < b.stamp; });
            const EtcChannel &ch = s.etc.channels[c];
            int64_t total = s.snc.timers[ch.timer].total;
            if (pts.back().stamp >= total)
                return s.Abort(E_INVALIDARG, "point channel \"" + ch.label + "\": stamp " +
                                                 std::to_string(pts.back().stamp) + " is not a recorded stamp (" +
                                                 std::to_string(total) + " recorded)");
            if (pts.size() > (size_t)kMaxStamps)
                return s.Abort(E_INVALIDARG, "point channel \"" + ch.label + "\" has too many points");
            uint64_t offset = s.erdOffset;
            std::string bytes;
            bytes.reserve(pts.size() * 8);
            for (const Point &p : pts) {
                PutU32(bytes, (uint32_t)p.stamp);
                uint32_t v;
                std::memcpy(&v, &p.value, 4);
                PutU32(bytes, v);
            }
            e = s.WriteErd(bytes.data(), bytes.size());
            AppendErdEntry(s.index, (uint32_t)c, kBlockPoints, 0, (uint32_t)pts.size(), offset);
            ++s.indexCount;
        }
        if (e != 0)
            return s.AbortErrno(e, "cannot write " + s.Path(".erd"));
        uint64_t indexOffset = s.erdOffset;
        e = s.WriteErd(s.index.data(), s.index.size());
        if (e != 0)
            return s.AbortErrno(e, "cannot write " + s.Path(".erd"));
        std::string header;
        AppendErdHeader(header, (uint32_t)s.etc.channels.size(), indexOffset, s.indexCount);
        if (::pwrite(s.Erd().fd, header.data(), header.size(), 0) != (ssize_t)header.size())
            e = errno != 0 ? errno : EIO;
        if (e != 0)
            return s.AbortErrno(e, "cannot write " + s.Path(".erd"));
        if (s.durable)
            s.Erd().StartWriteBack();

        // The small files, each complete and on its way to disk.
        std::string bytes[kFileCount];
        bytes[1] = BuildEtc(s.etc);
        bytes[2] = BuildSnc(s.snc);
        HRESULT hr = NvBuildNotesBytes(s.notes, bytes[3]);
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".ent") + ": " + NvDataStoreErrorText(hr));
        hr = NvBuildStudyHeaderBytes(s.settings.c_str(), bytes[4]);
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".eeg") + ": " + NvDataStoreErrorText(hr));
        for (int i = 1; i < kFileCount; ++i) {
            const std::string what = s.Path(kStudyExtensions[i]);
            e = s.files[i].Create(s.folder, kStudyExtensions[i]);
            if (e != 0)
                return s.AbortErrno(e, "cannot create " + what);
            e = s.files[i].Write(bytes[i].data(), bytes[i].size());
            if (e != 0)
                return s.AbortErrno(e, "cannot write " + what);
            if (s.durable)
                s.files[i].StartWriteBack();
        }
        // Every file on disk before anything is renamed (unless the study
        // need not be durable). Their pages are being written all at once by
        // now, so one flush mostly waits for what the others need too.
        for (int i = 0; i < kFileCount; ++i) {
            e = s.files[i].SyncAndClose(s.durable);
            if (e != 0)
                return s.AbortErrno(e, "cannot write " + s.Path(kStudyExtensions[i]));
        }
        hr = s.Commit();
        if (FAILED(hr))
            return hr;
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    s.state = Impl::State::Finished;
    s.error.clear();
    return S_OK;
}

const char *NvDataStoreErrorText(HRESULT hr)
{
    switch (hr) {
    case S_OK:
        return "no error";
    case S_FALSE:
        return "done, with less than asked";
    case NV_E_BAD_ERD_FILE:
        return "the recorded values file (.erd) is not one, or is truncated or corrupt";
    case NV_E_BAD_ETC_FILE:
        return "the channel directory file (.etc) is not one, or is truncated or corrupt";
    case NV_E_BAD_SNC_FILE:
        return "the sync file (.snc) is not one, or is truncated or corrupt";
    case NV_E_STUDY_MISMATCH:
        return "the study's .erd, .etc and .snc files do not belong together";
    case NV_E_STORE_NOT_OPEN:
        return "the data store has no open study";
    case NV_E_STORE_ALREADY_OPEN:
        return "the data store has a study open already";
    case STG_E_FILENOTFOUND:
        return "file not found";
    case E_NOINTERFACE:
        return "no such interface";
    case E_POINTER:
        return "null pointer";
    case E_NOTIMPL:
        return "not implemented";
    case E_FAIL:
        return "unspecified failure";
    default:
        // The study file, the notes file and the common system codes.
        if (std::strcmp(NvRecordingErrorText(hr), "unexpected failure") != 0)
            return NvRecordingErrorText(hr);
        return "unexpected failure";
    }
}
