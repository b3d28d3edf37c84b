// The epoch file in memory and on disk: opening (with the checks that tell
// a missing, foreign, damaged or busy file apart), creating without ever
// replacing a file, loading, and saving in one SQLite transaction. The
// schema is described in docs/epoch-file.md.
#include "EpochDocument.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nvep {

namespace {

// SQLite's memory statistics take one process-wide mutex on every
// allocation, so that epoch files saved on several threads at once wait on
// each other; the component reads no statistics. They are turned off before
// the first connection (where the process has started SQLite already, its
// setting stays).
int OpenDatabase(const char *path, sqlite3 **ppDb, int flags)
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return sqlite3_open_v2(path, ppDb, flags, nullptr);
}

// 'NVEP', in the SQLite header at offset 68, and the schema version at 60.
constexpr uint32_t kApplicationId = 0x4E564550u;
constexpr int kSchemaVersion = 1;
// DATE 0 (30 December 1899, 00:00) as a Julian day number.
constexpr double kDateJulianDay = 2415018.5;

#define NV_STUDY_TABLE "CREATE TABLE study (id INTEGER PRIMARY KEY CHECK (id = 1), path TEXT NOT NULL)"

// 16 KiB pages: a night's rows are appended in about four fifths of the
// time that 4 KiB pages take (SQLite splits a quarter as many pages), for
// a file about a seventh larger. The page size takes effect only in a new,
// empty file; a file keeps the one it was made with.
const char kSchema[] =
    "PRAGMA page_size = 16384;"
    "BEGIN;"
    "PRAGMA application_id = 1314276688;"
    "PRAGMA user_version = 1;"
    "CREATE TABLE root ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " epoch_seconds INTEGER NOT NULL,"
    " epoch_count INTEGER NOT NULL,"
    " current_epoch INTEGER NOT NULL,"
    " zero_time INTEGER NOT NULL,"
    " zero_epoch INTEGER NOT NULL,"
    " start_time INTEGER NOT NULL,"
    " study_name TEXT NOT NULL,"
    " staging_set TEXT NOT NULL,"
    " mark_list TEXT NOT NULL,"
    " valid INTEGER NOT NULL);"
    "CREATE TABLE element ("
    " id INTEGER PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " description TEXT NOT NULL,"
    " flag INTEGER NOT NULL,"
    " read_only INTEGER NOT NULL,"
    " parameter INTEGER NOT NULL,"
    " calculation INTEGER NOT NULL,"
    " row_length INTEGER NOT NULL,"
    " epochs INTEGER NOT NULL,"
    " created TEXT NOT NULL,"
    " modified TEXT NOT NULL,"
    " UNIQUE (kind, name));"
    "CREATE TABLE epoch ("
    " element INTEGER NOT NULL REFERENCES element(id),"
    " epoch INTEGER NOT NULL,"
    " value REAL,"
    " detail TEXT,"
    " stage INTEGER,"
    " mark INTEGER,"
    " PRIMARY KEY (element, epoch)) WITHOUT ROWID;"
    "CREATE VIEW night AS SELECT e.kind AS kind, e.name AS name, p.epoch AS epoch, p.value AS value,"
    " p.detail AS detail, p.stage AS stage, p.mark AS mark"
    " FROM epoch p JOIN element e ON e.id = p.element;"
    NV_STUDY_TABLE ";"
    "INSERT INTO root VALUES (1, 30, 0, 1, 0, 0, 0, '', '', '', 0);"
    "INSERT INTO study VALUES (1, '');"
    "COMMIT;";

// Files that a read-write document of this process holds, by device and
// inode. Opening and closing take g_filesLock for their whole length (but
// those of a file this process has just made, which nobody else knows), so
// no descriptor of a held file is ever opened and closed beside SQLite's
// (closing one would drop SQLite's POSIX locks on it).
std::mutex g_filesLock;
std::set<std::pair<uint64_t, uint64_t>> g_openFiles;

HRESULT FromErrno(int error, HRESULT otherwise)
{
    switch (error) {
    case ENOENT:
        return STG_E_FILENOTFOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STG_E_ACCESSDENIED;
    case EEXIST:
        return STG_E_FILEALREADYEXISTS;
    case ENOSPC:
    case EDQUOT:
        return STG_E_MEDIUMFULL;
    case EMFILE:
    case ENFILE:
        return STG_E_TOOMANYOPENFILES;
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return otherwise;
    }
}

HRESULT FromSqlite(int rc, HRESULT otherwise)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return STG_E_LOCKVIOLATION;
    case SQLITE_NOMEM:
        return E_OUTOFMEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
        return STG_E_DOCFILECORRUPT;
    case SQLITE_FULL:
        return STG_E_MEDIUMFULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return STG_E_ACCESSDENIED;
    case SQLITE_INTERRUPT:
        return NV_EPOCH_E_STOPPED;
    default:
        return otherwise;
    }
}

// A failed write: the errno behind it tells a full disk and a file past
// the process's size limit from other write errors. SQLite does not always
// keep it (sqlite3_system_errno), so errno is read first, before any other
// call: call this straight after the failed SQLite call.
HRESULT WriteError(sqlite3 *db, int rc)
{
    const int error = errno;
    const int primary = rc & 0xff;
    if (primary == SQLITE_IOERR || primary == SQLITE_FULL) {
        const int kept = sqlite3_system_errno(db);
        switch (kept != 0 ? kept : error) {
        case EFBIG:
            return NV_EPOCH_E_TOOLARGE;
        case ENOSPC:
        case EDQUOT:
            return STG_E_MEDIUMFULL;
        default:
            break;
        }
    }
    return FromSqlite(rc, STG_E_WRITEFAULT);
}

// ---- the connection's guards ----

// The progress handler runs every kProgressStep virtual machine
// instructions; each run takes one step of the document's work bound.
constexpr int kProgressStep = 10000;

// Steps of work an operation on a file of `bytes` bytes may take: enough
// for reading or writing every row a file of that size can hold many
// times over, and never endless.
uint64_t WorkBound(uint64_t bytes, uint64_t rows)
{
    return 1000 + (bytes / 4096 + 1) * 64 + rows / 16;
}

// Whether a waiting SIGINT or SIGTERM stops statements (SetStopOnSignals).
std::atomic<bool> g_stopOnSignals{true};

// Stops the statement when its bound is spent or when SIGINT or SIGTERM
// is waiting for the process (blocked on every thread).
extern "C" int StopWhenSpent(void *context)
{
    auto *left = static_cast<uint64_t *>(context);
    sigset_t pending;
    if (g_stopOnSignals.load(std::memory_order_relaxed) && sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1))
        return 1;
    if (*left == 0)
        return 1;
    --*left;
    return 0;
}

// An epoch file is data from anywhere: the connection runs no code the
// file brings (no trigger, no view, no function the schema names beyond
// the innocuous ones, no extension), writes nothing SQLite's defensive mode
// forbids, waits at most busyMs for other programs' locks and stops every
// statement at its work bound.
int GuardConnection(sqlite3 *db, int busyMs, uint64_t *workLeft)
{
    int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_busy_timeout(db, busyMs);
    sqlite3_progress_handler(db, kProgressStep, StopWhenSpent, workLeft);
    return rc;
}

// ---- the schema ----

// One entry of sqlite_schema: type, name, table and SQL text ("\1" for
// NULL, which the automatic indexes have).
using SchemaEntry = std::array<std::string, 4>;

int ReadSchema(sqlite3 *db, std::vector<SchemaEntry> &out)
{
    out.clear();
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name;", -1,
                                &st, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(st)) != SQLITE_ROW)
            break;
        SchemaEntry e;
        for (int i = 0; i < 4; ++i) {
            const unsigned char *text = sqlite3_column_text(st, i);
            e[static_cast<size_t>(i)] = text ? reinterpret_cast<const char *>(text) : "\1";
        }
        out.push_back(std::move(e));
        if (out.size() > 64)
            break; // far more than ours: not ours
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The schema a new file gets, as SQLite stores it: read back from an
// in-memory database made with kSchema.
const std::vector<SchemaEntry> &OurSchema()
{
    static const std::vector<SchemaEntry> schema = [] {
        std::vector<SchemaEntry> entries;
        sqlite3 *db = nullptr;
        if (OpenDatabase(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY) == SQLITE_OK &&
            sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK)
            ReadSchema(db, entries);
        sqlite3_close(db);
        return entries;
    }();
    return schema;
}

// Whether a file's schema is exactly ours: every table, index and view
// with the same text, nothing more; a file written before the `study`
// table was added lacks only that.
bool IsOurSchema(const std::vector<SchemaEntry> &file, bool &hasStudy)
{
    const std::vector<SchemaEntry> &ours = OurSchema();
    if (ours.empty())
        return false;
    hasStudy = file == ours;
    if (hasStudy)
        return true;
    std::vector<SchemaEntry> older;
    for (const SchemaEntry &e : ours)
        if (e[1] != "study")
            older.push_back(e);
    return file == older;
}

// Gives the file at from the name path, never replacing anything at path:
// one rename where the file system refuses no replacing renames, else a
// link. The name from is gone either way once this succeeds.
HRESULT LinkNoReplace(const std::string &from, const std::string &path)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return S_OK;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return FromErrno(errno, STG_E_WRITEFAULT);
    if (link(from.c_str(), path.c_str()) != 0)
        return FromErrno(errno, STG_E_WRITEFAULT);
    unlink(from.c_str());
    return S_OK;
}

// Flushes a file that no connection of this process holds to the disk.
HRESULT SyncFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return FromErrno(errno, STG_E_WRITEFAULT);
    const bool synced = fdatasync(fd) == 0;
    const int error = errno;
    close(fd);
    return synced ? S_OK : FromErrno(error, STG_E_WRITEFAULT);
}

void SyncFolder(const std::string &dir)
{
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
}

// The hidden files (".BASE.new-PID-N" and their journals) that processes
// which no longer run left in a folder, by BASE. A folder is read once in a
// while, not for every new file, so that a batch of many nights in one
// folder does not read the whole folder for each of them; a file left after
// the reading is found by the next.
struct CLeftFile {
    std::string name;
    pid_t pid;
};
struct CLeftFiles {
    std::chrono::steady_clock::time_point read{};
    std::map<std::string, std::vector<CLeftFile>> byBase;
};
std::mutex g_leftLock;
// By the folder's device, inode and time of birth (so that a folder made
// anew with an inode used before is not taken for the old one).
std::map<std::array<uint64_t, 4>, CLeftFiles> g_leftFiles;
constexpr std::chrono::seconds kLeftFilesFresh{10};

bool IsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

void ReadLeftFiles(DIR *folder, CLeftFiles &left)
{
    left.byBase.clear();
    while (const dirent *entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.size() < 2 || name[0] != '.')
            continue;
        // The last ".new-" followed by digits and a dash ends the base.
        for (size_t at = name.rfind(".new-"); at != std::string_view::npos && at > 0;
             at = name.rfind(".new-", at - 1)) {
            const char *digits = name.data() + at + 5;
            char *end = nullptr;
            errno = 0;
            const long pid = std::strtol(digits, &end, 10);
            if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid > INT32_MAX)
                continue;
            if (pid != getpid() && IsGone(static_cast<pid_t>(pid)))
                left.byBase[std::string(name.substr(1, at - 1))].push_back({std::string(name), static_cast<pid_t>(pid)});
            break;
        }
    }
}

// Removes those of the epoch file BASE in dir.
void RemoveLeftHiddenFiles(const std::string &dir, const std::string &base)
{
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr)
        return;
    std::vector<CLeftFile> left;
    {
        // A folder without a time of birth is read every time.
        CLeftFiles unkept;
        std::lock_guard<std::mutex> lock(g_leftLock);
        CLeftFiles *files = &unkept;
        struct statx dirStat {};
        if (statx(dirfd(folder), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &dirStat) == 0 &&
            (dirStat.stx_mask & STATX_BTIME) != 0)
            files = &g_leftFiles[{(uint64_t(dirStat.stx_dev_major) << 32) | dirStat.stx_dev_minor, dirStat.stx_ino,
                                  uint64_t(dirStat.stx_btime.tv_sec), dirStat.stx_btime.tv_nsec}];
        const auto now = std::chrono::steady_clock::now();
        if (files == &unkept || files->read == std::chrono::steady_clock::time_point{} ||
            now - files->read > kLeftFilesFresh) {
            ReadLeftFiles(folder, *files);
            files->read = now;
        }
        if (auto it = files->byBase.find(base); it != files->byBase.end()) {
            left = std::move(it->second);
            files->byBase.erase(it);
        }
    }
    for (const CLeftFile &file : left) {
        struct stat st {};
        if (IsGone(file.pid) && fstatat(dirfd(folder), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            unlinkat(dirfd(folder), file.name.c_str(), 0);
    }
    closedir(folder);
}

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the first bytes of the file are an SQLite header with our
// application id. Reads through a descriptor of its own, which is safe
// only while no SQLite connection of this process has the file.
HRESULT CheckHeader(const std::string &path, const struct stat &expected)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return FromErrno(errno, STG_E_READFAULT);
    struct stat now {};
    unsigned char header[100];
    ssize_t got = -1;
    if (fstat(fd, &now) == 0 && now.st_dev == expected.st_dev && now.st_ino == expected.st_ino)
        got = pread(fd, header, sizeof header, 0);
    int error = errno;
    close(fd);
    if (got < 0)
        return FromErrno(error, STG_E_READFAULT);
    if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0)
        return STG_E_FILEALREADYEXISTS;
    uint32_t id = (uint32_t(header[68]) << 24) | (uint32_t(header[69]) << 16) | (uint32_t(header[70]) << 8) | header[71];
    if (id != kApplicationId)
        return STG_E_FILEALREADYEXISTS;
    // Bytes 18 and 19, the write and read versions: 2 is write-ahead log
    // mode, whose reading would change the file (and the "-wal" beside it).
    if (header[18] != 1 || header[19] != 1)
        return header[18] == 2 || header[19] == 2 ? NV_EPOCH_E_WAL : STG_E_DOCFILECORRUPT;
    return S_OK;
}

// ---- statements ----

class CStatement
{
public:
    CStatement(sqlite3 *db, const char *sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    // One of the document's prepared statements (null with the error its
    // preparing gave): used, and reset when done, never finalized here.
    CStatement(sqlite3_stmt *cached, int rc) : m_stmt(cached), m_rc(rc), m_owned(false) {}
    ~CStatement()
    {
        if (m_owned)
            sqlite3_finalize(m_stmt);
        else
            sqlite3_reset(m_stmt);
    }
    CStatement(const CStatement &) = delete;
    CStatement &operator=(const CStatement &) = delete;
    int Prepared() const { return m_rc; }
    sqlite3_stmt *Get() const { return m_stmt; }
    int Step() { return sqlite3_step(m_stmt); }
    int Reset() { return sqlite3_reset(m_stmt); }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void BindDouble(int i, double v) { sqlite3_bind_double(m_stmt, i, v); }
    void BindNull(int i) { sqlite3_bind_null(m_stmt, i); }
    void Bind(int i, const std::u16string &s)
    {
        sqlite3_bind_text16(m_stmt, i, s.empty() ? u"" : s.data(), static_cast<int>(s.size() * 2), SQLITE_STATIC);
    }
    void Bind(int i, const std::string &s)
    {
        sqlite3_bind_text(m_stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }

    // Column readers: false when the column is not of the expected shape.
    bool Long(int col, LONG &out) const
    {
        if (sqlite3_column_type(m_stmt, col) != SQLITE_INTEGER)
            return false;
        sqlite3_int64 v = sqlite3_column_int64(m_stmt, col);
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        out = static_cast<LONG>(v);
        return true;
    }
    bool Text(int col, std::u16string &out) const
    {
        if (sqlite3_column_type(m_stmt, col) != SQLITE_TEXT)
            return false;
        const void *p = sqlite3_column_text16(m_stmt, col);
        int bytes = sqlite3_column_bytes16(m_stmt, col);
        if (p == nullptr && bytes != 0)
            throw std::bad_alloc();
        out.assign(static_cast<const char16_t *>(p), static_cast<size_t>(bytes) / 2);
        return true;
    }
    bool IsNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }

private:
    sqlite3_stmt *m_stmt = nullptr;
    int m_rc = SQLITE_OK;
    bool m_owned = true;
};

int Exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// A channel's epoch value; the no-value marker (and NaN) is NULL.
void BindValue(CStatement &st, int i, double v)
{
    if (v == NV_EPOCH_NO_VALUE || std::isnan(v))
        st.BindNull(i);
    else
        st.BindDouble(i, v);
}


// A detail row as a JSON array; the no-value short is null.
void RowToJson(const SHORT *row, LONG length, std::string &out)
{
    // At most 6 characters and a comma a value, written in place.
    out.resize(2 + static_cast<size_t>(length) * 7);
    char *p = out.data();
    *p++ = '[';
    for (LONG i = 0; i < length; ++i) {
        if (i != 0)
            *p++ = ',';
        if (row[i] == NV_EPOCH_FILL_SHORT) {
            std::memcpy(p, "null", 4);
            p += 4;
        } else {
            p = std::to_chars(p, out.data() + out.size(), row[i]).ptr;
        }
    }
    *p++ = ']';
    out.resize(static_cast<size_t>(p - out.data()));
}

// Reads exactly length values of a JSON array of integers and nulls.
bool RowFromJson(const char *text, LONG length, SHORT *row)
{
    auto skip = [&] {
        while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r')
            ++text;
    };
    skip();
    if (*text++ != '[')
        return false;
    for (LONG i = 0; i < length; ++i) {
        skip();
        if (i != 0) {
            if (*text++ != ',')
                return false;
            skip();
        }
        if (std::strncmp(text, "null", 4) == 0) {
            row[i] = NV_EPOCH_FILL_SHORT;
            text += 4;
            continue;
        }
        bool negative = *text == '-';
        if (negative)
            ++text;
        if (*text < '0' || *text > '9')
            return false;
        long v = 0;
        while (*text >= '0' && *text <= '9' && v <= 40000)
            v = v * 10 + (*text++ - '0');
        v = negative ? -v : v;
        if (v < INT16_MIN || v > INT16_MAX)
            return false;
        row[i] = static_cast<SHORT>(v);
    }
    skip();
    if (*text++ != ']')
        return false;
    skip();
    return *text == '\0';
}

} // namespace

EElementClass ClassOfKind(LONG kind)
{
    if (kind == NV_EPOCH_ELEMENT_STAGING_SET)
        return EElementClass::Stage;
    if (kind == NV_EPOCH_ELEMENT_MARK_LIST)
        return EElementClass::Mark;
    return EElementClass::Channel;
}

void CElementState::Resize(LONG epochs, LONG expected)
{
    // A count read from a file may be anything: the room made is bounded
    // (a million epochs), and past the expected count vectors grow as ever.
    const size_t room = static_cast<size_t>(std::clamp<LONG>(expected, 0, 1 << 20));
    auto grow = [&](auto &v, size_t perEpoch) {
        const size_t need = static_cast<size_t>(epochs) * perEpoch;
        if (need > v.capacity() && need <= room * perEpoch)
            v.reserve(room * perEpoch);
    };
    switch (ClassOfKind(kind)) {
    case EElementClass::Channel:
        grow(values, 1);
        grow(detail, static_cast<size_t>(rowLength));
        values.resize(static_cast<size_t>(epochs), NV_EPOCH_NO_VALUE);
        detail.resize(static_cast<size_t>(epochs) * static_cast<size_t>(rowLength), NV_EPOCH_FILL_SHORT);
        break;
    case EElementClass::Stage:
        grow(bytes, 1);
        bytes.resize(static_cast<size_t>(epochs), NV_EPOCH_FILL_STAGE);
        break;
    case EElementClass::Mark:
        grow(bytes, 1);
        bytes.resize(static_cast<size_t>(epochs), NV_EPOCH_FILL_MARK);
        break;
    }
    length = epochs;
}

void SetStopOnSignals(bool stop) { g_stopOnSignals.store(stop, std::memory_order_relaxed); }

DATE NowAsDate()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / 86400.0 + 25569.0;
}

bool Utf16ToUtf8(const char16_t *text, size_t length, std::string &out)
{
    out.clear();
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

bool IsValidName(const char16_t *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c == 0)
            return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// ---- opening and creating ----

CEpochDocument::~CEpochDocument()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Close();
}

HRESULT CEpochDocument::Open(const std::string &path, LONG mode, std::shared_ptr<CEpochDocument> &out, int waitMs)
{
    out.reset();
    if (mode != NV_EPOCH_MODE && mode != NV_EPOCH_MODE_READ)
        return STG_E_INVALIDFLAG;
    std::lock_guard<std::mutex> files(g_filesLock);

    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        HRESULT hr = FromErrno(errno, STG_E_FILENOTFOUND);
        struct stat dir {};
        if (hr == STG_E_FILENOTFOUND && (stat(DirectoryOf(path).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)))
            hr = STG_E_PATHNOTFOUND;
        return hr;
    }
    // A folder, FIFO or device is not an epoch file; it is never opened.
    if (!S_ISREG(st.st_mode))
        return STG_E_FILEALREADYEXISTS;
    // A file is never written through a symbolic link; reading one is fine.
    struct stat link {};
    const bool linked = lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (linked && mode == NV_EPOCH_MODE)
        return NV_EPOCH_E_NOTAFILE;
    // SQLite would take a "-journal" that is a link or a folder for a
    // journal, or fail on it: neither is the file's fault.
    struct stat journal {};
    if (lstat((path + "-journal").c_str(), &journal) == 0 && !S_ISREG(journal.st_mode))
        return NV_EPOCH_E_NOTAFILE;
    if (g_openFiles.count({st.st_dev, st.st_ino}) != 0)
        return STG_E_LOCKVIOLATION;
    HRESULT hr = CheckHeader(path, st);
    if (FAILED(hr))
        return hr;

    std::shared_ptr<CEpochDocument> doc(new CEpochDocument());
    doc->m_writable = mode == NV_EPOCH_MODE;
    doc->m_device = st.st_dev;
    doc->m_inode = st.st_ino;
    // A read-only document still opens read-write when it may, so that
    // SQLite can roll back what a killed writer left half done (not through
    // a link, which is never written through).
    // (SQLITE_OPEN_NOFOLLOW would refuse a linked folder on the way too.)
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    bool readWrite = doc->m_writable || (!linked && access(path.c_str(), W_OK) == 0);
    flags |= readWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = OpenDatabase(path.c_str(), &doc->m_db, flags);
    // The name must still be the file looked at above, not a link put there since.
    struct stat again {};
    if (rc == SQLITE_OK && readWrite &&
        (lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) || again.st_dev != st.st_dev ||
         again.st_ino != st.st_ino)) {
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return NV_EPOCH_E_NOTAFILE;
    }
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(doc->m_db, 1);
        doc->m_workLeft = WorkBound(static_cast<uint64_t>(st.st_size), 0);
        rc = GuardConnection(doc->m_db, doc->m_writable ? 250 : NV_EPOCH_READER_WAIT_MS, &doc->m_workLeft);
    }
    if (rc != SQLITE_OK) {
        hr = FromSqlite(rc, STG_E_ACCESSDENIED);
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return hr;
    }
    if (doc->m_writable && sqlite3_db_readonly(doc->m_db, "main") == 1) {
        // SQLite falls back to reading a file it may not write.
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return STG_E_ACCESSDENIED;
    }
    if (doc->m_writable) {
        // Another store (an analysis) holds the file for as long as it has
        // it open; readers hold it only while they read. A reserved lock,
        // which readers never take, tells the two apart at once; then the
        // exclusive lock waits a bounded time for the readers to finish.
        rc = Exec(doc->m_db, "BEGIN IMMEDIATE;");
        if ((rc & 0xff) == SQLITE_BUSY) {
            hr = STG_E_LOCKVIOLATION;
        } else if (rc == SQLITE_OK) {
            Exec(doc->m_db, "ROLLBACK;");
            rc = Exec(doc->m_db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA synchronous = FULL;");
            if (rc == SQLITE_OK) {
                sqlite3_busy_timeout(doc->m_db, waitMs);
                rc = Exec(doc->m_db, "BEGIN EXCLUSIVE;");
                if ((rc & 0xff) == SQLITE_BUSY)
                    hr = NV_EPOCH_E_BUSY;
            }
        }
    } else {
        rc = Exec(doc->m_db, "BEGIN;");
    }
    if (SUCCEEDED(hr))
        hr = rc == SQLITE_OK ? doc->Load() : FromSqlite(rc, STG_E_DOCFILECORRUPT);
    if (SUCCEEDED(hr)) {
        // In exclusive locking mode the lock outlives the transaction.
        rc = Exec(doc->m_db, "COMMIT;");
        hr = FromSqlite(rc, STG_E_READFAULT);
    }
    if (FAILED(hr) || !doc->m_writable) {
        Exec(doc->m_db, "ROLLBACK;");
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        if (FAILED(hr))
            return hr;
    }
    try {
        if (doc->m_writable)
            g_openFiles.insert({doc->m_device, doc->m_inode});
    } catch (const std::bad_alloc &) {
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return E_OUTOFMEMORY;
    }
    doc->m_open = true;
    out = std::move(doc);
    return S_OK;
}

namespace {

// A file under a hidden name keeps its rollback journal in memory (a
// failed save still rolls back) and is flushed once, whole, before it is
// linked to its name. Its page cache is small: the pages of the rows a
// save writes go to the file as they fill, so a long night's save does
// not hold them all in memory (it takes no longer: the file is new).
const char kHiddenFileMode[] = "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA cache_size = -64;";

// Makes a new empty file under a hidden name beside path; its name goes to
// temp, what it is to made. Never touches path itself.
HRESULT MakeHiddenFile(const std::string &path, std::string &temp, struct stat &made)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0)
        return STG_E_FILEALREADYEXISTS;
    if (errno != ENOENT)
        return FromErrno(errno, STG_E_PATHNOTFOUND);
    std::string dir = DirectoryOf(path);
    struct stat dirStat {};
    if (stat(dir.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
        return errno == EACCES ? STG_E_ACCESSDENIED : STG_E_PATHNOTFOUND;
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    RemoveLeftHiddenFiles(dir, base);

    static std::atomic<unsigned> counter{0};
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir + "/." + base + ".new-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            return FromErrno(errno, STG_E_WRITEFAULT);
    }
    if (fd < 0)
        return STG_E_WRITEFAULT;
    const bool known = fstat(fd, &made) == 0;
    const int error = errno;
    close(fd);
    if (!known) {
        unlink(temp.c_str());
        return FromErrno(error, STG_E_WRITEFAULT);
    }
    return S_OK;
}

void RemoveHiddenFile(const std::string &temp)
{
    unlink(temp.c_str());
    unlink((temp + "-journal").c_str());
}

// Writes a new empty epoch file under a hidden name beside path; its name
// goes to temp. Never touches path itself.
HRESULT WriteHiddenFile(const std::string &path, std::string &temp)
{
    struct stat made {};
    HRESULT hr = MakeHiddenFile(path, temp, made);
    if (FAILED(hr))
        return hr;

    sqlite3 *db = nullptr;
    uint64_t workLeft = WorkBound(0, 0);
    int rc = OpenDatabase(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (rc == SQLITE_OK)
        rc = GuardConnection(db, 0, &workLeft);
    // Nobody sees the file under this name: a killed run leaves it for the
    // next to remove, so it needs neither a journal on disk nor syncs.
    if (rc == SQLITE_OK)
        rc = Exec(db, kHiddenFileMode);
    if (rc == SQLITE_OK)
        rc = Exec(db, kSchema);
    hr = rc == SQLITE_OK ? S_OK : WriteError(db, rc);
    sqlite3_close(db);
    if (FAILED(hr))
        RemoveHiddenFile(temp);
    return hr;
}

} // namespace

HRESULT CEpochDocument::Create(const std::string &path, std::shared_ptr<CEpochDocument> &out)
{
    out.reset();
    // The new file is written whole under a hidden name beside the target
    // and then linked to its name, which fails if anything took the name
    // meanwhile: no half-made epoch file is ever seen under the name, and
    // nothing is ever replaced.
    std::string temp;
    HRESULT hr = WriteHiddenFile(path, temp);
    if (SUCCEEDED(hr))
        hr = SyncFile(temp);
    if (FAILED(hr)) {
        unlink(temp.c_str());
        return hr;
    }
    hr = LinkNoReplace(temp, path);
    if (FAILED(hr)) {
        unlink(temp.c_str());
        return hr;
    }
    SyncFolder(DirectoryOf(path));
    return Open(path, NV_EPOCH_MODE, out);
}

HRESULT CEpochDocument::CreateHidden(const std::string &path, std::shared_ptr<CEpochDocument> &out)
{
    out.reset();
    std::string temp;
    struct stat made {};
    HRESULT hr = MakeHiddenFile(path, temp, made);
    if (FAILED(hr))
        return hr;
    hr = OpenNew(temp, made, out);
    if (FAILED(hr)) {
        RemoveHiddenFile(temp);
        return hr;
    }
    out->m_hidden = temp;
    out->m_publishAs = path;
    return S_OK;
}

// The new file at temp is written and held on one connection: it is this
// process's own, just made and empty, so none of the checks that Open makes
// of a file from elsewhere applies but the one that the name is still that
// file, and the document is what the schema's first rows say.
HRESULT CEpochDocument::OpenNew(const std::string &temp, const struct stat &made, std::shared_ptr<CEpochDocument> &out)
{
    // Nobody else knows the file, so the connection is made without
    // g_filesLock: nights made side by side do not wait for each other.
    std::shared_ptr<CEpochDocument> doc(new CEpochDocument());
    doc->m_writable = true;
    doc->m_newFile = true;
    doc->m_device = made.st_dev;
    doc->m_inode = made.st_ino;
    int rc = OpenDatabase(temp.c_str(), &doc->m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE);
    struct stat again {};
    if (rc == SQLITE_OK && (lstat(temp.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
                            again.st_dev != made.st_dev || again.st_ino != made.st_ino)) {
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return NV_EPOCH_E_NOTAFILE;
    }
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(doc->m_db, 1);
        doc->m_workLeft = WorkBound(0, 0);
        rc = GuardConnection(doc->m_db, 250, &doc->m_workLeft);
    }
    if (rc == SQLITE_OK && sqlite3_db_readonly(doc->m_db, "main") == 1)
        rc = SQLITE_READONLY;
    // Held from its first transaction on, as Open holds a file; nobody sees
    // it under this name, so it needs neither a journal on disk nor syncs.
    if (rc == SQLITE_OK)
        rc = Exec(doc->m_db, "PRAGMA locking_mode = EXCLUSIVE;");
    if (rc == SQLITE_OK)
        rc = Exec(doc->m_db, kHiddenFileMode);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(doc->m_db, NV_EPOCH_WRITER_WAIT_MS);
    if (rc == SQLITE_OK)
        rc = Exec(doc->m_db, kSchema);
    if (rc != SQLITE_OK) {
        const HRESULT hr = WriteError(doc->m_db, rc);
        Exec(doc->m_db, "ROLLBACK;");
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return hr;
    }
    try {
        std::lock_guard<std::mutex> files(g_filesLock);
        g_openFiles.insert({doc->m_device, doc->m_inode});
    } catch (const std::bad_alloc &) {
        sqlite3_close(doc->m_db);
        doc->m_db = nullptr;
        return E_OUTOFMEMORY;
    }
    // The root and study rows kSchema wrote; no element.
    doc->m_studyTable = true;
    doc->m_rootCommitted = doc->m_root;
    doc->m_open = true;
    out = std::move(doc);
    return S_OK;
}

HRESULT CEpochDocument::Seal(std::string &hidden, std::string &publishAs)
{
    if (!m_open)
        return STG_E_REVERTED;
    const HRESULT hr = m_writable ? Save() : S_OK;
    if (FAILED(hr))
        return hr;
    hidden = std::move(m_hidden);
    m_hidden.clear(); // Close keeps it
    publishAs = std::move(m_publishAs);
    Close();
    return S_OK;
}

HRESULT CEpochDocument::PublishSealed(const std::string &hidden, const std::string &publishAs)
{
    if (hidden.empty())
        return S_OK;
    // Whole on the disk before it has its name, and the name then too.
    HRESULT hr = SyncFile(hidden);
    if (SUCCEEDED(hr))
        hr = LinkNoReplace(hidden, publishAs);
    if (FAILED(hr))
        RemoveSealed(hidden);
    else
        SyncFolder(DirectoryOf(publishAs));
    return hr;
}

void CEpochDocument::RemoveSealed(const std::string &hidden)
{
    unlink(hidden.c_str()); // its journal was never on the disk
}

void CEpochDocument::Close()
{
    for (sqlite3_stmt *&st : m_prepared) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (m_db != nullptr && m_newFile) {
        sqlite3_close(m_db);
        m_db = nullptr;
        std::lock_guard<std::mutex> files(g_filesLock);
        g_openFiles.erase({m_device, m_inode});
    } else if (m_db != nullptr) {
        std::lock_guard<std::mutex> files(g_filesLock);
        sqlite3_close(m_db);
        m_db = nullptr;
        if (m_writable)
            g_openFiles.erase({m_device, m_inode});
    }
    if (!m_hidden.empty()) {
        // Never published: the file was never whole under its name.
        unlink(m_hidden.c_str());
        unlink((m_hidden + "-journal").c_str());
        m_hidden.clear();
    }
    m_open = false;
}

// ---- loading ----

HRESULT CEpochDocument::Load()
{
    try {
        {
            CStatement version(m_db, "PRAGMA user_version;");
            if (version.Prepared() != SQLITE_OK)
                return FromSqlite(version.Prepared(), STG_E_DOCFILECORRUPT);
            int rc = version.Step();
            if (rc != SQLITE_ROW)
                return FromSqlite(rc, STG_E_DOCFILECORRUPT);
            sqlite3_int64 v = sqlite3_column_int64(version.Get(), 0);
            if (v > kSchemaVersion)
                return STG_E_OLDFORMAT;
            if (v != kSchemaVersion)
                return STG_E_DOCFILECORRUPT;
        }
        {
            // Nothing but the tables, index and view of our schema, each as
            // we write it: another file is not ours, whatever its id says.
            std::vector<SchemaEntry> schema;
            int rc = ReadSchema(m_db, schema);
            if (rc != SQLITE_OK)
                return FromSqlite(rc, STG_E_FILEALREADYEXISTS);
            if (!IsOurSchema(schema, m_studyTable))
                return STG_E_FILEALREADYEXISTS;
        }
        {
            CStatement check(m_db, "PRAGMA quick_check;");
            int rc = check.Prepared() == SQLITE_OK ? check.Step() : check.Prepared();
            if (rc != SQLITE_ROW)
                return FromSqlite(rc, STG_E_DOCFILECORRUPT);
            const unsigned char *text = sqlite3_column_text(check.Get(), 0);
            if (text == nullptr || std::strcmp(reinterpret_cast<const char *>(text), "ok") != 0)
                return STG_E_DOCFILECORRUPT;
        }
        {
            CStatement root(m_db, "SELECT epoch_seconds, epoch_count, current_epoch, zero_time, zero_epoch, start_time,"
                                  " study_name, staging_set, mark_list, valid FROM root;");
            if (root.Prepared() != SQLITE_OK)
                return FromSqlite(root.Prepared(), STG_E_DOCFILECORRUPT);
            int rc = root.Step();
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? STG_E_DOCFILECORRUPT : FromSqlite(rc, STG_E_DOCFILECORRUPT);
            CRootState &r = m_root;
            if (!root.Long(0, r.epochSeconds) || !root.Long(1, r.epochCount) || !root.Long(2, r.currentEpoch) ||
                !root.Long(3, r.zeroTime) || !root.Long(4, r.zeroEpoch) || !root.Long(5, r.startTime) ||
                !root.Text(6, r.studyName) || !root.Text(7, r.stagingSet) || !root.Text(8, r.markList) ||
                !root.Long(9, r.valid) || r.epochSeconds < 1 || r.epochSeconds > NV_EPOCH_MAX_SECONDS ||
                r.epochCount < 0 || r.epochCount > NV_EPOCH_MAX_EPOCHS)
                return STG_E_DOCFILECORRUPT;
            r.valid = r.valid != 0 ? 1 : 0;
            if (root.Step() != SQLITE_DONE)
                return STG_E_DOCFILECORRUPT;
        }
        if (m_studyTable) {
            CStatement study(m_db, "SELECT id, path FROM study;");
            if (study.Prepared() != SQLITE_OK)
                return FromSqlite(study.Prepared(), STG_E_DOCFILECORRUPT);
            int rc = study.Step();
            LONG id = 0;
            if (rc != SQLITE_ROW)
                return rc == SQLITE_DONE ? STG_E_DOCFILECORRUPT : FromSqlite(rc, STG_E_DOCFILECORRUPT);
            if (!study.Long(0, id) || id != 1 || !study.Text(1, m_root.studyPath) || study.Step() != SQLITE_DONE)
                return STG_E_DOCFILECORRUPT;
        }
        std::map<int64_t, ElementRef> byId;
        {
            CStatement list(m_db, "SELECT id, kind, name, description, flag, read_only, parameter, calculation,"
                                  " row_length, epochs, julianday(created), julianday(modified)"
                                  " FROM element ORDER BY id;");
            if (list.Prepared() != SQLITE_OK)
                return FromSqlite(list.Prepared(), STG_E_DOCFILECORRUPT);
            int rc;
            while ((rc = list.Step()) == SQLITE_ROW) {
                auto rec = std::make_shared<CElementRecord>();
                CElementState &e = rec->committed;
                rec->fileId = sqlite3_column_int64(list.Get(), 0);
                if (!list.Long(1, e.kind) || !list.Text(2, e.name) || !list.Text(3, e.description) ||
                    !list.Long(4, e.flag) || !list.Long(5, e.readOnly) || !list.Long(6, e.parameter) ||
                    !list.Long(7, e.calculation) || !list.Long(8, e.rowLength) || !list.Long(9, e.length))
                    return STG_E_DOCFILECORRUPT;
                if (e.length < 0 || e.length > NV_EPOCH_MAX_EPOCHS || e.rowLength < 1 || e.rowLength > NV_EPOCH_MAX_ROW ||
                    (ClassOfKind(e.kind) != EElementClass::Channel && e.rowLength != 1) ||
                    !IsValidName(e.name.data(), e.name.size()) || FindElement(e.kind, e.name))
                    return STG_E_DOCFILECORRUPT;
                e.flag = e.flag != 0 ? -1 : 0;
                e.readOnly = e.readOnly != 0 ? -1 : 0;
                e.created = list.IsNull(10) ? 0 : sqlite3_column_double(list.Get(), 10) - kDateJulianDay;
                e.modified = list.IsNull(11) ? 0 : sqlite3_column_double(list.Get(), 11) - kDateJulianDay;
                rec->savedName = e.name;
                rec->inCommitted = true;
                // The working state grows row by row below, so that what a
                // file makes this allocate is bounded by what it holds; the
                // committed state keeps the declared length meanwhile.
                rec->working = e;
                rec->working.length = 0;
                m_elements.push_back(rec);
                byId[rec->fileId] = rec;
            }
            if (rc != SQLITE_DONE)
                return FromSqlite(rc, STG_E_DOCFILECORRUPT);
        }
        {
            CStatement rows(m_db, "SELECT element, epoch, value, detail, stage, mark FROM epoch ORDER BY element, epoch;");
            if (rows.Prepared() != SQLITE_OK)
                return FromSqlite(rows.Prepared(), STG_E_DOCFILECORRUPT);
            int rc;
            CElementRecord *rec = nullptr;
            int64_t recId = 0;
            while ((rc = rows.Step()) == SQLITE_ROW) {
                int64_t id = sqlite3_column_int64(rows.Get(), 0);
                if (rec == nullptr || id != recId) {
                    auto found = byId.find(id);
                    if (found == byId.end())
                        return STG_E_DOCFILECORRUPT;
                    rec = found->second.get();
                    recId = id;
                }
                CElementState &e = rec->working;
                LONG epoch = 0;
                if (!rows.Long(1, epoch) || epoch != e.length + 1 || epoch > rec->committed.length)
                    return STG_E_DOCFILECORRUPT;
                e.Resize(epoch);
                size_t at = static_cast<size_t>(epoch - 1);
                switch (ClassOfKind(e.kind)) {
                case EElementClass::Channel: {
                    int type = sqlite3_column_type(rows.Get(), 2);
                    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER)
                        e.values.MutableData()[at] = sqlite3_column_double(rows.Get(), 2);
                    else if (type != SQLITE_NULL)
                        return STG_E_DOCFILECORRUPT;
                    if (!rows.IsNull(3)) {
                        const unsigned char *json = sqlite3_column_text(rows.Get(), 3);
                        if (json == nullptr ||
                            !RowFromJson(reinterpret_cast<const char *>(json), e.rowLength, e.detail.MutableData() + at * e.rowLength))
                            return STG_E_DOCFILECORRUPT;
                    }
                    break;
                }
                case EElementClass::Stage:
                case EElementClass::Mark: {
                    int col = ClassOfKind(e.kind) == EElementClass::Stage ? 4 : 5;
                    LONG v = 0;
                    if (!rows.IsNull(col)) {
                        if (!rows.Long(col, v) || v < 0 || v > 255)
                            return STG_E_DOCFILECORRUPT;
                        e.bytes.MutableData()[at] = static_cast<BYTE>(v);
                    }
                    break;
                }
                }
            }
            if (rc != SQLITE_DONE)
                return FromSqlite(rc, STG_E_DOCFILECORRUPT);
        }
        for (const ElementRef &rec : m_elements) {
            // Save writes a row for every epoch; a file without is damaged.
            if (rec->working.length != rec->committed.length)
                return STG_E_DOCFILECORRUPT;
            rec->committed = rec->working;
        }
        m_rootCommitted = m_root;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

// ---- saving ----

HRESULT CEpochDocument::Save()
{
    if (!m_open)
        return STG_E_REVERTED;
    if (!m_writable)
        return STG_E_ACCESSDENIED;
    bool anything = m_rootUnsaved;
    for (const ElementRef &rec : m_elements)
        anything = anything || (rec->inCommitted && rec->unsaved);
    if (!anything)
        return S_OK;
    // The bound: the file as it is plus every row this save writes.
    uint64_t rows = 0;
    for (const ElementRef &rec : m_elements)
        if (rec->inCommitted && rec->unsaved)
            rows += static_cast<uint64_t>(rec->committed.length) + 1;
    struct stat st {};
    const char *name = sqlite3_db_filename(m_db, "main");
    m_workLeft = WorkBound(name != nullptr && stat(name, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0, rows * 64);
    int rc = Exec(m_db, "BEGIN;");
    if (rc != SQLITE_OK)
        return WriteError(m_db, rc);
    HRESULT hr;
    std::vector<std::pair<CElementRecord *, int64_t>> newIds;
    bool studyTableMade = false;
    try {
        newIds.reserve(m_elements.size());
        hr = SaveLocked(newIds, studyTableMade);
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        rc = Exec(m_db, "COMMIT;");
        hr = rc == SQLITE_OK ? S_OK : WriteError(m_db, rc);
    }
    if (FAILED(hr)) {
        // Nothing of this attempt is in the file; the next Save writes it all again.
        Exec(m_db, "ROLLBACK;");
        return hr;
    }
    ++m_saveCount;
    m_studyTable = m_studyTable || studyTableMade;
    for (const auto &[rec, id] : newIds)
        rec->fileId = id;
    m_rootUnsaved = false;
    for (const ElementRef &rec : m_elements) {
        if (rec->inCommitted && rec->unsaved) {
            rec->unsaved = false;
            rec->savedName = rec->committed.name;
        }
    }
    return S_OK;
}

// Rows of the epoch table written by one INSERT statement.
constexpr LONG kRowsAStatement = 32;

namespace {

// The text of a batch statement: kRowsAStatement rows of one element, of
// one class, whose other columns are NULL. Its conflicts fail the
// statement without undoing its earlier rows (which spares SQLite a
// statement journal): a failed Save rolls its whole transaction back.
std::string BatchInsertSql(const char *row)
{
    std::string sql = "INSERT OR FAIL INTO epoch (element, epoch, value, detail, stage, mark) VALUES ";
    for (LONG k = 0; k < kRowsAStatement; ++k) {
        if (k != 0)
            sql += ", ";
        sql += row;
    }
    sql += ";";
    return sql;
}

} // namespace

sqlite3_stmt *CEpochDocument::Prepared(ESaveStatement which, int &rc)
{
    static const char *const kSql[kSaveStatements] = {
        "UPDATE study SET path = ?1 WHERE id = 1;",
        "UPDATE root SET epoch_seconds = ?1, epoch_count = ?2, current_epoch = ?3, zero_time = ?4,"
        " zero_epoch = ?5, start_time = ?6, study_name = ?7, staging_set = ?8, mark_list = ?9,"
        " valid = ?10 WHERE id = 1;",
        "INSERT INTO element (kind, name, description, flag, read_only, parameter,"
        " calculation, row_length, epochs, created, modified) VALUES (?1, ?2, ?3, ?4, ?5,"
        " ?6, ?7, ?8, ?9, datetime(?10), datetime(?11));",
        "UPDATE element SET kind = ?1, name = ?2, description = ?3, flag = ?4,"
        " read_only = ?5, parameter = ?6, calculation = ?7, row_length = ?8, epochs = ?9,"
        " created = datetime(?10), modified = datetime(?11) WHERE id = ?12;",
        "DELETE FROM epoch WHERE element = ?1;",
        "INSERT INTO epoch (element, epoch, value, detail, stage, mark) VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
        // Parameter 1 the element; a channel's row k has its epoch, value and
        // detail in parameters 2 + 3k to 4 + 3k, a staging set's or mark
        // list's its epoch and byte in 2 + 2k and 3 + 2k.
        "(?1, ?, ?, ?, NULL, NULL)",
        "(?1, ?, NULL, NULL, ?, NULL)",
        "(?1, ?, NULL, NULL, NULL, ?)",
    };
    sqlite3_stmt *&st = m_prepared[which];
    rc = SQLITE_OK;
    if (st == nullptr) {
        if (which >= kInsertChannelRows)
            rc = sqlite3_prepare_v3(m_db, BatchInsertSql(kSql[which]).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
        else
            rc = sqlite3_prepare_v3(m_db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(st);
            st = nullptr;
        }
    }
    return st;
}

HRESULT CEpochDocument::SaveLocked(std::vector<std::pair<CElementRecord *, int64_t>> &newIds, bool &studyTableMade)
{
    auto Statement = [this](ESaveStatement which) {
        int rc = SQLITE_OK;
        sqlite3_stmt *st = Prepared(which, rc);
        return CStatement(st, rc);
    };
    if (m_rootUnsaved && (m_studyTable || !m_rootCommitted.studyPath.empty())) {
        // A file from before the study table gets it with its first path.
        int rc = SQLITE_OK;
        if (!m_studyTable) {
            rc = Exec(m_db, NV_STUDY_TABLE "; INSERT INTO study VALUES (1, '');");
            studyTableMade = rc == SQLITE_OK;
        }
        CStatement st = Statement(kUpdateStudy);
        if (rc == SQLITE_OK && (rc = st.Prepared()) == SQLITE_OK) {
            st.Bind(1, m_rootCommitted.studyPath);
            rc = st.Step();
        }
        if (rc != SQLITE_DONE && rc != SQLITE_OK)
            return WriteError(m_db, rc);
    }
    if (m_rootUnsaved) {
        CStatement st = Statement(kUpdateRoot);
        if (st.Prepared() != SQLITE_OK)
            return FromSqlite(st.Prepared(), STG_E_WRITEFAULT);
        const CRootState &r = m_rootCommitted;
        st.Bind(1, r.epochSeconds);
        st.Bind(2, r.epochCount);
        st.Bind(3, r.currentEpoch);
        st.Bind(4, r.zeroTime);
        st.Bind(5, r.zeroEpoch);
        st.Bind(6, r.startTime);
        st.Bind(7, r.studyName);
        st.Bind(8, r.stagingSet);
        st.Bind(9, r.markList);
        st.Bind(10, r.valid);
        int rc = st.Step();
        if (rc != SQLITE_DONE)
            return WriteError(m_db, rc);
    }
    bool anyElement = false;
    for (const ElementRef &rec : m_elements)
        anyElement = anyElement || (rec->inCommitted && rec->unsaved);
    if (!anyElement)
        return S_OK;
    CStatement insertElement = Statement(kInsertElement);
    CStatement updateElement = Statement(kUpdateElement);
    CStatement clearRows = Statement(kClearRows);
    CStatement insertRow = Statement(kInsertRow);
    for (CStatement *st : {&insertElement, &updateElement, &clearRows, &insertRow})
        if (st->Prepared() != SQLITE_OK)
            return FromSqlite(st->Prepared(), STG_E_WRITEFAULT);
    std::vector<std::string> details(static_cast<size_t>(kRowsAStatement));

    // Renamed elements first give their names up, so that no name is
    // taken twice within the transaction.
    for (const ElementRef &rec : m_elements) {
        if (rec->inCommitted && rec->unsaved && rec->fileId != 0 && rec->committed.name != rec->savedName) {
            CStatement rename(m_db, "UPDATE element SET name = '#' || id || ' ' || name WHERE id = ?1;");
            rename.Bind(1, rec->fileId);
            int rc = rename.Prepared() == SQLITE_OK ? rename.Step() : rename.Prepared();
            if (rc != SQLITE_DONE)
                return WriteError(m_db, rc);
        }
    }

    for (const ElementRef &ref : m_elements) {
        CElementRecord &rec = *ref;
        if (!rec.inCommitted || !rec.unsaved)
            continue;
        const CElementState &e = rec.committed;
        CStatement &st = rec.fileId == 0 ? insertElement : updateElement;
        st.Reset();
        st.Bind(1, e.kind);
        st.Bind(2, e.name);
        st.Bind(3, e.description);
        st.Bind(4, e.flag != 0 ? 1 : 0);
        st.Bind(5, e.readOnly != 0 ? 1 : 0);
        st.Bind(6, e.parameter);
        st.Bind(7, e.calculation);
        st.Bind(8, e.rowLength);
        st.Bind(9, e.length);
        st.BindDouble(10, e.created + kDateJulianDay);
        st.BindDouble(11, e.modified + kDateJulianDay);
        if (rec.fileId != 0)
            st.Bind(12, rec.fileId);
        int rc = st.Step();
        if (rc != SQLITE_DONE)
            return WriteError(m_db, rc);
        int64_t id = rec.fileId != 0 ? rec.fileId : sqlite3_last_insert_rowid(m_db);
        if (rec.fileId != 0) {
            clearRows.Reset();
            clearRows.Bind(1, id);
            rc = clearRows.Step();
            if (rc != SQLITE_DONE)
                return WriteError(m_db, rc);
        }
        const EElementClass cls = ClassOfKind(e.kind);
        // A channel's rows of detail values, one array (a committed run is
        // made one here).
        const SHORT *const detailRows = cls == EElementClass::Channel ? e.detail.data() : nullptr;
        // One row's six values from parameter base + 1 on.
        auto bindRow = [&](CStatement &st, int base, LONG epoch, std::string &detail) {
            const size_t at = static_cast<size_t>(epoch - 1);
            st.Bind(base + 1, id);
            st.Bind(base + 2, epoch);
            if (cls == EElementClass::Channel) {
                BindValue(st, base + 3, e.values[at]);
                RowToJson(detailRows + at * e.rowLength, e.rowLength, detail);
                st.Bind(base + 4, detail);
            } else {
                st.Bind(base + (cls == EElementClass::Stage ? 5 : 6), e.bytes[at]);
            }
        };
        LONG epoch = 1;
        // Rows go kRowsAStatement to a statement, which spares SQLite most
        // of its work per statement; the element's class has a statement of
        // its own, made the first time an element of that class has that
        // many rows to write.
        if (e.length >= kRowsAStatement) {
            CStatement insertRows = Statement(cls == EElementClass::Channel ? kInsertChannelRows
                                              : cls == EElementClass::Stage ? kInsertStageRows
                                                                            : kInsertMarkRows);
            if (insertRows.Prepared() != SQLITE_OK)
                return FromSqlite(insertRows.Prepared(), STG_E_WRITEFAULT);
            insertRows.Bind(1, id);
            for (; epoch + kRowsAStatement - 1 <= e.length; epoch += kRowsAStatement) {
                insertRows.Reset();
                for (LONG k = 0; k < kRowsAStatement; ++k) {
                    const size_t at = static_cast<size_t>(epoch + k - 1);
                    if (cls == EElementClass::Channel) {
                        const int base = 2 + static_cast<int>(k) * 3;
                        insertRows.Bind(base, epoch + k);
                        BindValue(insertRows, base + 1, e.values[at]);
                        std::string &detail = details[static_cast<size_t>(k)];
                        RowToJson(detailRows + at * e.rowLength, e.rowLength, detail);
                        insertRows.Bind(base + 2, detail);
                    } else {
                        const int base = 2 + static_cast<int>(k) * 2;
                        insertRows.Bind(base, epoch + k);
                        insertRows.Bind(base + 1, e.bytes[at]);
                    }
                }
                rc = insertRows.Step();
                if (rc != SQLITE_DONE)
                    return WriteError(m_db, rc);
            }
        }
        // The rest one at a time. An element's rows all bind the same
        // parameters; those of its class that stay NULL are cleared once.
        sqlite3_clear_bindings(insertRow.Get());
        for (; epoch <= e.length; ++epoch) {
            insertRow.Reset();
            bindRow(insertRow, 0, epoch, details[0]);
            rc = insertRow.Step();
            if (rc != SQLITE_DONE)
                return WriteError(m_db, rc);
        }
        if (rec.fileId == 0)
            newIds.emplace_back(&rec, id);
    }
    return S_OK;
}

// ---- changes in memory ----

void CEpochDocument::CommitRoot()
{
    if (!m_rootChanged)
        return;
    m_rootCommitted = m_root;
    m_rootChanged = false;
    m_rootUnsaved = true;
}

ElementRef CEpochDocument::FindElement(LONG kind, const std::u16string &name) const
{
    for (const ElementRef &rec : m_elements)
        if (rec->working.kind == kind && rec->working.name == name)
            return rec;
    return nullptr;
}

bool CEpochDocument::NameTaken(LONG kind, const std::u16string &name, const CElementRecord *except) const
{
    for (const ElementRef &rec : m_elements) {
        if (rec.get() == except || rec->working.kind != kind)
            continue;
        if (rec->working.name == name || (rec->inCommitted && rec->committed.name == name) ||
            (rec->fileId != 0 && rec->savedName == name))
            return true;
    }
    return false;
}

void CEpochDocument::ResetElement(CElementState &state, LONG kind, const std::u16string &name) const
{
    state.kind = kind;
    state.name = name;
    state.description.clear();
    state.flag = 0;
    state.readOnly = 0;
    state.parameter = 0;
    state.calculation = 0;
    state.rowLength = 1;
    if (kind == NV_EPOCH_ELEMENT_SECONDS)
        state.rowLength = std::clamp<LONG>(m_root.epochSeconds, 1, NV_EPOCH_MAX_ROW);
    state.created = state.modified = NowAsDate();
    state.length = 0;
    state.values.clear();
    state.detail.clear();
    state.bytes.clear();
}

ElementRef CEpochDocument::AddElement(LONG kind, const std::u16string &name)
{
    auto rec = std::make_shared<CElementRecord>();
    ResetElement(rec->working, kind, name);
    rec->changed = true;
    m_elements.push_back(rec);
    return rec;
}

void CEpochDocument::CommitElement(CElementRecord &record)
{
    if (!record.changed && record.inCommitted)
        return;
    record.working.modified = NowAsDate();
    record.committed = record.working;
    record.inCommitted = true;
    record.changed = false;
    record.unsaved = true;
}

} // namespace nvep
