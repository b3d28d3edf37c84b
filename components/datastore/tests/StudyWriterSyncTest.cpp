// CStudyWriter's flushes to disk: every file of a study is on disk before
// any of them is put in place under the study's name, the folder is
// flushed after, and a flush that fails is reported for its file and
// leaves the study that was there before as it was. This program puts its
// own fsync, rename and linkat in front of the C library's to watch the
// writer's calls and to fail one. Files are told apart by their inodes: a
// file being written may have no name.
#include "StoreTestSupport.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

using namespace dstest;

namespace {

struct CFileCall {
    std::string call; // "fsync", or "place" (a rename or a link)
    ino_t inode = 0;  // the file flushed or placed
    std::string to;   // the name a file is placed under
};

std::mutex g_mutex;
bool g_watching = false;
std::vector<CFileCall> g_calls;
int g_failing = -1; // the flush of the writer's file of this rank (0 first) fails with EIO
int g_fileFlushes = 0;

ino_t InodeOf(const char *path, bool follow = false)
{
    struct stat st {};
    return (follow ? stat(path, &st) : lstat(path, &st)) == 0 ? st.st_ino : 0;
}

// Watches the calls of one writer in the test's folder; what it saw is
// Calls(). The flush of the writer's failing-th regular file (counted
// from 0; -1: none) fails.
class CWatch
{
public:
    explicit CWatch(int failing = -1)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.clear();
        g_failing = failing;
        g_fileFlushes = 0;
        g_watching = true;
    }
    ~CWatch()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_watching = false;
        g_failing = -1;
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
            struct stat st {};
            fstat(fd, &st);
            g_calls.push_back(CFileCall{"fsync", st.st_ino, std::string()});
            if (S_ISREG(st.st_mode) && g_fileFlushes++ == g_failing) {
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
            g_calls.push_back(CFileCall{"place", InodeOf(from), to});
    }
    return real(from, to);
}

extern "C" int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) noexcept
{
    using Linkat = int (*)(int, const char *, int, const char *, int);
    static const Linkat real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_watching && fromDir == AT_FDCWD && toDir == AT_FDCWD &&
            std::string(to).find("/.nvstudy-") == std::string::npos)
            g_calls.push_back(CFileCall{"place", InodeOf(from, (flags & AT_SYMLINK_FOLLOW) != 0), to});
    }
    return real(fromDir, from, toDir, to, flags);
}

namespace {

const char *const kExts[] = {".erd", ".etc", ".snc", ".ent", ".eeg"};

// A new study and one over an old one: the five files come into place
// only after each is flushed, and the folder is flushed after the last.
TEST(StudyWriterSync, EveryFileIsOnDiskBeforeAnyIsInPlaceAndTheFolderAfter)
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
        size_t firstPlace = calls.size(), lastPlace = 0;
        std::map<std::string, ino_t> placed; // study file -> the file put there
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].call == "place") {
                firstPlace = std::min(firstPlace, i);
                lastPlace = i;
                placed[calls[i].to] = calls[i].inode;
            }
        ASSERT_EQ(5u, placed.size());
        for (const char *ext : kExts) {
            SCOPED_TRACE(ext);
            ASSERT_EQ(1u, placed.count(base + ext));
            const ino_t file = placed[base + ext];
            EXPECT_EQ(file, InodeOf((base + ext).c_str()));
            bool flushed = false;
            for (size_t i = 0; i < firstPlace; ++i)
                flushed = flushed || (calls[i].call == "fsync" && calls[i].inode == file);
            EXPECT_TRUE(flushed) << base + ext << " is put in place without a flush before the first";
        }
        bool folderFlushed = false;
        for (size_t i = lastPlace + 1; i < calls.size(); ++i)
            folderFlushed = folderFlushed || (calls[i].call == "fsync" && calls[i].inode == InodeOf(folder.c_str()));
        EXPECT_TRUE(folderFlushed);
    }
}

// A study that is not to be durable (a copy its user checks) is put in
// place the same way, without waiting for the disk.
TEST(StudyWriterSync, AStudyThatNeedNotBeDurableIsPutInPlaceWithoutFlushes)
{
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string base = dir.Path() + "/night";
    CWatch watch;
    ASSERT_EQ(S_OK, WriteSmallStudy(base, 3, true, nullptr, false));
    size_t places = 0, flushes = 0;
    for (const CFileCall &c : watch.Calls()) {
        places += c.call == "place";
        flushes += c.call == "fsync";
    }
    EXPECT_EQ(5u, places);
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
    for (int rank = 0; rank < 5; ++rank) {
        const char *ext = kExts[rank]; // the order the writer flushes its files in
        SCOPED_TRACE(ext);
        std::string error;
        HRESULT hr = S_OK;
        {
            CWatch watch(rank);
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
