// CStudyWriter's flushes to disk: every file of a study is on disk before
// any of them is renamed into place, the folder is flushed after, and a
// flush that fails is reported for its file and leaves the study that was
// there before as it was. This program puts its own fsync and rename in
// front of the C library's to watch the writer's calls and to fail one.
#include "StoreTestSupport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

using namespace dstest;

namespace {

struct CFileCall {
    std::string call; // "fsync" or "rename"
    std::string path; // the file flushed, or the name renamed
    std::string to;   // the new name of a rename
};

std::mutex g_mutex;
bool g_watching = false;
std::vector<CFileCall> g_calls;
std::string g_failing; // a flush of a file whose name ends so fails with EIO

std::string PathOfFd(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t n = readlink(link, path, sizeof path);
    return n > 0 ? std::string(path, (size_t)n) : std::string();
}

bool EndsWith(const std::string &s, const std::string &end)
{
    return !end.empty() && s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Watches the calls of one writer in the test's folder; what it saw is
// Calls(). A failing end makes the flush of that file fail.
class CWatch
{
public:
    explicit CWatch(const std::string &failing = std::string())
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.clear();
        g_failing = failing;
        g_watching = true;
    }
    ~CWatch()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_watching = false;
        g_failing.clear();
    }
    std::vector<CFileCall> Calls() const
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_calls;
    }
};

} // namespace

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watching) {
            const std::string path = PathOfFd(fd);
            g_calls.push_back(CFileCall{"fsync", path, std::string()});
            if (EndsWith(path, g_failing)) {
                errno = EIO;
                return -1;
            }
        }
    }
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) noexcept
{
    using Rename = int (*)(const char *, const char *);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watching)
            g_calls.push_back(CFileCall{"rename", from, to});
    }
    return real(from, to);
}

namespace {

const char *const kExts[] = {".erd", ".etc", ".snc", ".ent", ".eeg"};

// A new study and one over an old one: the five files come into place
// only after each is flushed, and the folder is flushed after the last.
TEST(StudyWriterSync, EveryFileIsOnDiskBeforeAnyRenameAndTheFolderAfter)
{
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dir.Path().c_str(), real));
    const std::string folder = real;
    const std::string base = folder + "/night";
    for (const char *what : {"new", "replacing"}) {
        SCOPED_TRACE(what);
        CWatch watch;
        ASSERT_EQ(S_OK, WriteSmallStudy(base, 3 + 2 * (what[0] == 'r'), true));
        const std::vector<CFileCall> calls = watch.Calls();
        size_t firstRename = calls.size(), lastRename = 0;
        std::map<std::string, std::string> placed; // study file -> temporary name
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == "rename") {
                firstRename = std::min(firstRename, i);
                lastRename = i;
                placed[calls[i].to] = calls[i].path;
            }
        ASSERT_EQ(5u, placed.size());
        for (const char *ext : kExts) {
            SCOPED_TRACE(ext);
            ASSERT_EQ(1u, placed.count(base + ext));
            const std::string temp = placed[base + ext];
            bool flushed = false;
            for (size_t i = 0; i < firstRename; ++i)
                flushed = flushed || (calls[i].call == "fsync" && calls[i].path == temp);
            EXPECT_TRUE(flushed) << temp << " is renamed without a flush before the first rename";
        }
        bool folderFlushed = false;
        for (size_t i = lastRename + 1; i < calls.size(); ++i)
            folderFlushed = folderFlushed || (calls[i].call == "fsync" && calls[i].path == folder);
        EXPECT_TRUE(folderFlushed);
    }
}

// A study that is not to be durable (a copy its user checks) is put in
// place the same way, without waiting for the disk.
TEST(StudyWriterSync, AStudyThatNeedNotBeDurableIsRenamedWithoutFlushes)
{
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string base = dir.Path() + "/night";
    CWatch watch;
    ASSERT_EQ(S_OK, WriteSmallStudy(base, 3, true, nullptr, false));
    size_t renames = 0, flushes = 0;
    for (const CFileCall &c : watch.Calls()) {
        renames += c.call == "rename";
        flushes += c.call == "fsync";
    }
    EXPECT_EQ(5u, renames);
    EXPECT_EQ(0u, flushes);
    for (const char *ext : kExts)
        EXPECT_FALSE(ReadFile(base + ext).empty()) << ext;
}

// A flush that fails, of each file in turn: the error names that file, and
// the study there before stays as it was, without temporary files.
TEST(StudyWriterSync, AFailedFlushNamesItsFileAndChangesNothing)
{
    CTempDir dir;
    const std::string base = dir.File("night");
    ASSERT_EQ(S_OK, WriteSmallStudy(base, 3, true));
    const auto before = FolderContents(dir.Path());
    ASSERT_EQ(5u, before.size());
    for (const char *ext : kExts) {
        SCOPED_TRACE(ext);
        std::string error;
        HRESULT hr = S_OK;
        {
            CWatch watch(std::string(ext) + ".tmp");
            hr = WriteSmallStudy(base, 5, true, &error);
        }
        EXPECT_EQ(STG_E_WRITEFAULT, hr);
        EXPECT_EQ("cannot write " + base + ext + ": input/output error", error);
        EXPECT_EQ(before, FolderContents(dir.Path()));
    }
    ASSERT_EQ(S_OK, WriteSmallStudy(base, 5, true));
    EXPECT_NE(before, FolderContents(dir.Path()));
}

} // namespace
