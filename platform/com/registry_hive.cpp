// The registry hive: parsing and writing the export text, and the file work.
#include "registry_hive.h"

#include <winerror.h>
#include <winreg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace nvreg {

const char *const g_rootNames[4] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

static const char kHeader[] = "Norvane Registry Hive Version 1.00";
// Header lines accepted when reading, besides our own.
static const char *const kOtherHeaders[] = {"Windows Registry Editor Version 5.00", "REGEDIT4"};

static inline unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

std::string LowerPath(const std::string &path)
{
    std::string s(path);
    for (auto &c : s)
        c = static_cast<char>(LowerAscii(static_cast<unsigned char>(c)));
    return s;
}

bool EqualNoCase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(static_cast<unsigned char>(a[i])) != LowerAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool CPathLess::operator()(const std::string &a, const std::string &b) const
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned ca = a[i] == '\\' ? 0u : static_cast<unsigned char>(a[i]) + 1u;
        unsigned cb = b[i] == '\\' ? 0u : static_cast<unsigned char>(b[i]) + 1u;
        if (ca != cb)
            return ca < cb;
    }
    return a.size() < b.size();
}

CRegValue *CRegKey::FindValue(const std::string &name)
{
    for (auto &v : m_values)
        if (EqualNoCase(v.m_name, name))
            return &v;
    return nullptr;
}

const CRegValue *CRegKey::FindValue(const std::string &name) const
{
    return const_cast<CRegKey *>(this)->FindValue(name);
}

const char *CanonicalRoot(const std::string &first)
{
    for (const char *r : g_rootNames)
        if (EqualNoCase(first, r))
            return r;
    return nullptr;
}

CRegHive::CRegHive()
{
    for (const char *r : g_rootNames) {
        CRegKey k;
        k.m_path = r;
        m_keys.emplace(LowerPath(r), std::move(k));
    }
}

CRegKey *CRegHive::Find(const std::string &path)
{
    auto it = m_keys.find(LowerPath(path));
    return it == m_keys.end() ? nullptr : &it->second;
}

const CRegKey *CRegHive::Find(const std::string &path) const { return const_cast<CRegHive *>(this)->Find(path); }

CRegKey *CRegHive::Create(const std::string &path, bool *pCreated)
{
    if (pCreated)
        *pCreated = false;
    if (CRegKey *k = Find(path))
        return k;
    size_t slash = path.rfind('\\');
    if (slash == std::string::npos)
        return nullptr; // an unknown root
    CRegKey *parent = Create(path.substr(0, slash), nullptr);
    if (!parent)
        return nullptr;
    CRegKey k;
    k.m_path = parent->m_path + path.substr(slash);
    auto res = m_keys.emplace(LowerPath(path), std::move(k));
    if (pCreated)
        *pCreated = true;
    return &res.first->second;
}

std::vector<std::string> CRegHive::SubKeys(const std::string &path) const
{
    std::vector<std::string> names;
    std::string prefix = LowerPath(path) + '\\';
    for (auto it = m_keys.lower_bound(prefix); it != m_keys.end(); ++it) {
        const std::string &p = it->first;
        if (p.compare(0, prefix.size(), prefix) != 0)
            break;
        if (p.find('\\', prefix.size()) == std::string::npos)
            names.push_back(it->second.m_path.substr(prefix.size()));
    }
    return names;
}

bool CRegHive::HasSubKeys(const std::string &path) const
{
    std::string prefix = LowerPath(path) + '\\';
    auto it = m_keys.lower_bound(prefix);
    return it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void CRegHive::RemoveTree(const std::string &path)
{
    std::string lower = LowerPath(path);
    std::string prefix = lower + '\\';
    auto it = m_keys.lower_bound(prefix);
    while (it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = m_keys.erase(it);
    Remove(path);
}

void CRegHive::Remove(const std::string &path)
{
    auto it = m_keys.find(LowerPath(path));
    if (it == m_keys.end())
        return;
    if (it->first.find('\\') == std::string::npos)
        it->second.m_values.clear(); // roots always exist
    else
        m_keys.erase(it);
}

// ---- text form ----

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a quoted string starting at s[i] == '"'; i ends after the closing quote.
static bool ReadQuoted(const std::string &s, size_t &i, std::string &out)
{
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    out.clear();
    while (i < s.size()) {
        char c = s[i++];
        if (c == '"')
            return true;
        if (c == '\\') {
            if (i >= s.size() || (s[i] != '\\' && s[i] != '"'))
                return false;
            out += s[i++];
        } else {
            out += c;
        }
    }
    return false;
}

static bool ReadHexBytes(const std::string &s, size_t i, std::vector<BYTE> &out)
{
    out.clear();
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    if (i == s.size())
        return true;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i + 2 > s.size())
            return false;
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<BYTE>(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i == s.size())
            return true;
        if (s[i] != ',')
            return false;
        ++i;
    }
}

static bool ParseValueData(const std::string &s, size_t i, CRegValue &v)
{
    if (i < s.size() && s[i] == '"') {
        std::string text;
        if (!ReadQuoted(s, i, text))
            return false;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (i != s.size())
            return false;
        v.m_type = REG_SZ;
        v.m_data.assign(text.begin(), text.end());
        v.m_data.push_back(0);
        return true;
    }
    if (s.compare(i, 6, "dword:") == 0) {
        i += 6;
        size_t start = i;
        uint32_t x = 0;
        while (i < s.size() && HexDigit(s[i]) >= 0 && i - start < 8)
            x = x * 16 + static_cast<uint32_t>(HexDigit(s[i++]));
        size_t digits = i - start;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        if (digits == 0 || i != s.size())
            return false;
        v.m_type = REG_DWORD;
        v.m_data.resize(4);
        memcpy(v.m_data.data(), &x, 4);
        return true;
    }
    if (s.compare(i, 4, "hex:") == 0) {
        v.m_type = REG_BINARY;
        return ReadHexBytes(s, i + 4, v.m_data);
    }
    if (s.compare(i, 4, "hex(") == 0) {
        i += 4;
        size_t start = i;
        uint32_t t = 0;
        while (i < s.size() && HexDigit(s[i]) >= 0 && i - start < 8)
            t = t * 16 + static_cast<uint32_t>(HexDigit(s[i++]));
        if (i == start || s.compare(i, 2, "):") != 0)
            return false;
        v.m_type = t;
        return ReadHexBytes(s, i + 2, v.m_data);
    }
    return false;
}

static bool ValidKeyPath(const std::string &path)
{
    if (path.empty() || path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string::npos)
        return false;
    size_t slash = path.find('\\');
    return CanonicalRoot(path.substr(0, slash)) != nullptr;
}

bool ParseHive(const std::string &text, CRegHive &hive, std::string &error)
{
    // Split into logical lines: CR LF or LF, a final backslash continues a line.
    std::vector<std::pair<size_t, std::string>> lines; // first physical line number, text
    size_t pos = 0, lineNo = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos = 3;
    bool continuing = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (continuing) {
            size_t k = line.find_first_not_of(" \t");
            lines.back().second += k == std::string::npos ? std::string() : line.substr(k);
        } else {
            lines.emplace_back(lineNo, line);
        }
        std::string &cur = lines.back().second;
        continuing = !cur.empty() && cur.back() == '\\' && cur.front() != '[';
        if (continuing)
            cur.pop_back();
    }

    auto fail = [&](size_t n, const char *what) {
        error = "line " + std::to_string(n) + ": " + what;
        return false;
    };
    // Every line of a hive ends in a line break; one without it was cut off
    // while it was written or copied, and its value may be cut too.
    if (!text.empty() && text.back() != '\n' && !lines.empty())
        return fail(lines.back().first, "the last line is cut off (no line break at the end of the file)");

    bool sawHeader = false;
    CRegKey *current = nullptr;
    for (auto &[n, line] : lines) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';')
            continue;
        line.erase(0, first);
        if (!sawHeader) {
            bool ok = line == kHeader;
            for (const char *h : kOtherHeaders)
                ok = ok || line == h;
            if (!ok)
                return fail(n, "not a registry hive (unknown header line)");
            sawHeader = true;
            continue;
        }
        if (line[0] == '[') {
            size_t last = line.find_last_not_of(" \t");
            if (line[last] != ']')
                return fail(n, "key line without closing bracket");
            std::string path = line.substr(1, last - 1);
            if (!ValidKeyPath(path))
                return fail(n, "malformed key path");
            current = hive.Create(path, nullptr);
            if (!current)
                return fail(n, "malformed key path");
            continue;
        }
        if (!current)
            return fail(n, "value outside any key");
        CRegValue v;
        size_t i = 0;
        if (line[0] == '@') {
            i = 1;
        } else if (line[0] == '"') {
            if (!ReadQuoted(line, i, v.m_name))
                return fail(n, "malformed value name");
        } else {
            return fail(n, "unrecognised line");
        }
        if (i >= line.size() || line[i] != '=')
            return fail(n, "value name without '='");
        if (!ParseValueData(line, i + 1, v))
            return fail(n, "malformed value data");
        if (CRegValue *old = current->FindValue(v.m_name))
            *old = std::move(v);
        else
            current->m_values.push_back(std::move(v));
    }
    return true;
}

static void AppendQuoted(std::string &out, const std::string &s)
{
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
}

// A REG_SZ whose text has no NUL, CR or LF and ends in exactly one NUL is
// written as a quoted string; anything else keeps its bytes as hex(1).
static bool PlainString(const std::vector<BYTE> &d)
{
    if (d.empty() || d.back() != 0)
        return false;
    for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0 || d[i] == '\r' || d[i] == '\n')
            return false;
    return true;
}

static void AppendHex(std::string &out, const std::vector<BYTE> &d)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < d.size(); ++i) {
        if (i)
            out += ',';
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
}

std::string SerializeHive(const CRegHive &hive)
{
    std::string out = kHeader;
    out += "\n\n";
    for (const auto &[lower, key] : hive.Keys()) {
        bool isRoot = lower.find('\\') == std::string::npos;
        if (isRoot && key.m_values.empty())
            continue;
        out += '[';
        out += key.m_path;
        out += "]\n";
        for (const auto &v : key.m_values) {
            if (v.m_name.empty())
                out += '@';
            else
                AppendQuoted(out, v.m_name);
            out += '=';
            if (v.m_type == REG_SZ && PlainString(v.m_data)) {
                AppendQuoted(out, std::string(v.m_data.begin(), v.m_data.end() - 1));
            } else if (v.m_type == REG_DWORD && v.m_data.size() == 4) {
                uint32_t x;
                memcpy(&x, v.m_data.data(), 4);
                char buf[16];
                snprintf(buf, sizeof buf, "dword:%08x", x);
                out += buf;
            } else if (v.m_type == REG_BINARY) {
                out += "hex:";
                AppendHex(out, v.m_data);
            } else {
                char buf[24];
                snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.m_type));
                out += buf;
                AppendHex(out, v.m_data);
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// ---- files ----

std::string HivePath(bool *pDefault)
{
    *pDefault = false;
    const char *env = getenv("NV_REGISTRY");
    if (env && *env)
        return env;
    *pDefault = true;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/norvane/registry.reg";
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/.config/norvane/registry.reg";
}

static FILETIME ToFileTime(const struct timespec &ts)
{
    uint64_t t = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                 static_cast<uint64_t>(ts.tv_nsec) / 100u;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

namespace {
// The last hive parsed, its text, and what identifies the file's content: a
// file that is replaced (a new inode), rewritten in place (a new modification
// and change time) or made unreadable (a new change time) is read again, and
// parsed again only when its text differs.
struct CCacheEntry {
    std::string m_path;
    std::string m_text;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    off_t m_size = 0;
    struct timespec m_mtime = {0, 0};
    struct timespec m_ctime = {0, 0};
    bool m_timesTell = false; // the file's times alone tell a later change (TimesTellChanges)
    CHiveSnapshot m_snapshot;
};
CCacheEntry g_cache;
std::string g_lastReported; // the corrupt hive last reported on stderr
} // namespace

// One line on stderr for a hive that cannot be read at all, once per path.
static void ReportUnreadable(const std::string &path, const char *why)
{
    if (g_lastReported == path)
        return;
    g_lastReported = path;
    fprintf(stderr, "nvplatform: registry hive %.300s cannot be read: %s; every registry call fails until it is repaired\n",
            path.c_str(), why);
}

static bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static bool Earlier(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static bool SameFile(const CCacheEntry &c, const std::string &path, const struct stat &st)
{
    return c.m_snapshot.m_hive && c.m_timesTell && c.m_dev == st.st_dev && c.m_ino == st.st_ino &&
           c.m_size == st.st_size && SameTime(c.m_mtime, st.st_mtim) && SameTime(c.m_ctime, st.st_ctim) &&
           c.m_path == path;
}

// Whether a file of these times can be told from any later change of it by
// its times alone. The kernel stamps a change with the clock's current tick
// (CLOCK_REALTIME_COARSE, or later), cut down to what the file system keeps:
// nanoseconds on most, 10 ms on some, whole seconds (two on the coarsest) on
// others. Times without a part of a second are taken to be of the latter
// kind and trusted once they are two seconds old, any others once they lie
// more than 20 ms before the current tick: every later change then has
// other times.
static bool TimesTellChanges(const struct stat &st)
{
    struct timespec now;
    if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) {
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - st.st_mtim.tv_sec >= 2 && now.tv_sec - st.st_ctim.tv_sec >= 2;
    }
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    constexpr long kMarginNs = 20 * 1000 * 1000;
    struct timespec limit = now;
    if (limit.tv_nsec >= kMarginNs) {
        limit.tv_nsec -= kMarginNs;
    } else {
        limit.tv_sec -= 1;
        limit.tv_nsec += 1000000000L - kMarginNs;
    }
    return Earlier(st.st_mtim, limit) && Earlier(st.st_ctim, limit);
}

// Keeps a hive just read as the one parsed last. A file changed in place
// within the tick it was read in would keep its times: until its times tell
// changes, such a file is read again at every call (and compared).
static void Remember(const std::string &path, const struct stat &st, const CHiveSnapshot &snap, std::string text)
{
    g_cache.m_path = path;
    g_cache.m_text = std::move(text);
    g_cache.m_dev = st.st_dev;
    g_cache.m_ino = st.st_ino;
    g_cache.m_size = st.st_size;
    g_cache.m_mtime = st.st_mtim;
    g_cache.m_ctime = st.st_ctim;
    g_cache.m_timesTell = TimesTellChanges(st);
    g_cache.m_snapshot = snap;
}

CHiveSnapshot LoadHive(const std::string &path)
{
    CHiveSnapshot snap;
    if (path.empty()) {
        snap.m_status = ERROR_PATH_NOT_FOUND;
        return snap;
    }
    // The hive read last is still current when the file is the same: one
    // stat, no opening. Anything else (another file, no file, no regular
    // file, one too new to be told by its times) is looked at below.
    struct stat st;
    if (g_cache.m_timesTell && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && SameFile(g_cache, path, st))
        return g_cache.m_snapshot;
    // Non-blocking, so that a FIFO in the hive's place is refused, not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            snap.m_hive = std::make_shared<CRegHive>();
            return snap;
        }
        ReportUnreadable(path, strerror(errno));
        snap.m_status = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
        return snap;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        ReportUnreadable(path, S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file");
        snap.m_status = ERROR_CANTREAD;
        return snap;
    }
    if (SameFile(g_cache, path, st)) {
        close(fd);
        return g_cache.m_snapshot;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ReportUnreadable(path, strerror(errno));
            close(fd);
            snap.m_status = ERROR_CANTREAD;
            return snap;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // The same text as the hive parsed last (a file written anew with the
    // same content, or one too new to trust its times): the same hive.
    if (g_cache.m_snapshot.m_hive && g_cache.m_path == path && g_cache.m_text == text) {
        if (g_lastReported == path)
            g_lastReported.clear();
        snap = g_cache.m_snapshot;
        snap.m_lastWrite = ToFileTime(st.st_mtim);
        Remember(path, st, snap, std::move(text));
        return snap;
    }
    auto hive = std::make_shared<CRegHive>();
    std::string error;
    if (!ParseHive(text, *hive, error)) {
        snap.m_status = ERROR_REGISTRY_CORRUPT;
        if (g_lastReported != path) {
            g_lastReported = path;
            fprintf(stderr, "nvplatform: registry hive %s cannot be read (%s); it is left unchanged and every "
                            "registry call fails until it is repaired\n",
                    path.c_str(), error.c_str());
        }
        return snap;
    }
    if (g_lastReported == path)
        g_lastReported.clear();
    snap.m_hive = std::move(hive);
    snap.m_lastWrite = ToFileTime(st.st_mtim);
    Remember(path, st, snap, std::move(text));
    return snap;
}

// Creates the missing folders above path, each with mode 0700.
static bool MakeParents(const std::string &path)
{
    for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i) {
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

static bool WriteAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

namespace {
// The change lock that this process holds across several changes
// (BeginExclusive), with its hive path and depth.
std::mutex g_heldMutex;
std::string g_heldPath;
int g_heldFd = -1;
int g_heldDepth = 0;
pid_t g_heldPid = 0; // a child made by fork does not hold its parent's lock
} // namespace

// Takes the hive's change lock: the lock file's descriptor, or -1 with *pStatus set.
static int LockHive(const std::string &path, LSTATUS *pStatus)
{
    // Nothing is made beside a hive path that names a folder or a FIFO.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *pStatus = ERROR_CANTREAD;
        return -1;
    }
    if (!MakeParents(path)) {
        *pStatus = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    std::string lockPath = path + ".lock";
    int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
        *pStatus = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
        return -1;
    }
    while (flock(lockFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(lockFd);
            *pStatus = ERROR_LOCK_VIOLATION;
            return -1;
        }
    }
    return lockFd;
}

LSTATUS BeginExclusive(const std::string &path)
{
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    std::lock_guard<std::mutex> lock(g_heldMutex);
    if (g_heldDepth > 0 && g_heldPid != getpid()) {
        close(g_heldFd); // the parent's; our own lock is taken below
        g_heldDepth = 0;
    }
    if (g_heldDepth > 0) {
        if (g_heldPath != path)
            return ERROR_LOCK_VIOLATION; // one hive at a time
        ++g_heldDepth;
        return ERROR_SUCCESS;
    }
    LSTATUS status = ERROR_SUCCESS;
    int fd = LockHive(path, &status);
    if (fd < 0)
        return status;
    g_heldPath = path;
    g_heldFd = fd;
    g_heldDepth = 1;
    g_heldPid = getpid();
    return ERROR_SUCCESS;
}

LSTATUS EndExclusive()
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    if (g_heldDepth == 0 || g_heldPid != getpid())
        return ERROR_NOT_LOCKED;
    if (--g_heldDepth == 0) {
        flock(g_heldFd, LOCK_UN);
        close(g_heldFd);
        g_heldFd = -1;
        g_heldPath.clear();
    }
    return ERROR_SUCCESS;
}

static bool HeldByUs(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    return g_heldDepth > 0 && g_heldPid == getpid() && g_heldPath == path;
}

LSTATUS UpdateHive(const std::string &path, bool,
                   const std::function<LSTATUS(CRegHive &hive, bool *pChanged)> &change)
{
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    // Reading needs no lock (the file is only ever replaced whole), so check
    // for a corrupt hive before creating anything beside it.
    CHiveSnapshot before = LoadHive(path);
    if (before.m_status != ERROR_SUCCESS)
        return before.m_status;
    const bool held = HeldByUs(path);
    int lockFd = -1;
    if (!held) {
        LSTATUS status = ERROR_SUCCESS;
        lockFd = LockHive(path, &status);
        if (lockFd < 0)
            return status;
    }
    // A lock taken here is released on every way out, an exception from
    // running out of memory too; one held across a registration stays.
    struct CHeldLock {
        int fd;
        ~CHeldLock()
        {
            if (fd >= 0) {
                flock(fd, LOCK_UN);
                close(fd);
            }
        }
    } ownLock{lockFd};
    LSTATUS status;
    CHiveSnapshot snap = LoadHive(path); // the current content, now that we hold the lock
    if (snap.m_status != ERROR_SUCCESS) {
        status = snap.m_status;
    } else {
        CRegHive hive(*snap.m_hive);
        bool changed = false;
        status = change(hive, &changed);
        if (status == ERROR_SUCCESS && changed) {
            std::string text = SerializeHive(hive);
            // A new file of our own beside the hive (created exclusively,
            // so no link or file that someone else put there is written).
            std::string tmp = path + ".tmp.XXXXXX";
            int fd = mkostemp(tmp.data(), O_CLOEXEC);
            if (fd < 0) {
                status = ERROR_CANTWRITE;
            } else {
                bool ok = WriteAll(fd, text) && fsync(fd) == 0;
                ok = (close(fd) == 0) && ok;
                if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
                    std::string dir = path.substr(0, path.rfind('/') + 1);
                    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (dfd >= 0) {
                        fsync(dfd);
                        close(dfd);
                    }
                } else {
                    unlink(tmp.c_str());
                    status = ERROR_CANTWRITE;
                }
            }
        }
    }
    return status;
}

} // namespace nvreg
