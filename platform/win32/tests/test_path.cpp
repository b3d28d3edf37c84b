// Path splitting and joining, the access test and case-blind comparison.
#include <nvcrt.h>
#include <winbase.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

struct Split {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    errno_t Run(const char *path)
    {
        std::memset(this, 'x', sizeof *this);
        return _splitpath_s(path, drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext);
    }
};

} // namespace

TEST(SplitPath, Table)
{
    struct Case {
        const char *path, *drive, *dir, *fname, *ext;
    } cases[] = {
        {"D:\\Studies\\Night1.eeg", "D:", "\\Studies\\", "Night1", ".eeg"},
        {"C:\\Studies\\Night1.erd", "C:", "\\Studies\\", "Night1", ".erd"},
        {"Night1", "", "", "Night1", ""},
        {"C:\\Studies\\A.b\\night1.x.y", "C:", "\\Studies\\A.b\\", "night1.x", ".y"},
        {"/home/lab/studies/Night1.eeg", "", "/home/lab/studies/", "Night1", ".eeg"},
        {"c:relative/mixed\\name.", "c:", "relative/mixed\\", "name", "."},
        {"C:", "C:", "", "", ""},
        {"\\\\server\\share\\", "", "\\\\server\\share\\", "", ""},
        {".hidden", "", "", "", ".hidden"},
        {"dir.d/", "", "dir.d/", "", ""},
        {"1:not-a-drive", "", "", "1:not-a-drive", ""},
        {"", "", "", "", ""},
    };
    for (const auto &c : cases) {
        Split s;
        ASSERT_EQ(s.Run(c.path), 0) << c.path;
        EXPECT_STREQ(s.drive, c.drive) << c.path;
        EXPECT_STREQ(s.dir, c.dir) << c.path;
        EXPECT_STREQ(s.fname, c.fname) << c.path;
        EXPECT_STREQ(s.ext, c.ext) << c.path;
    }
}

TEST(SplitPath, PartsMayBeSkipped)
{
    char fname[_MAX_FNAME];
    ASSERT_EQ(_splitpath_s("C:\\a\\b.c", nullptr, 0, nullptr, 0, fname, sizeof fname, nullptr, 0), 0);
    EXPECT_STREQ(fname, "b");
    // A skipped part is not measured either.
    std::string longDir = "/" + std::string(300, 'd') + "/f.e";
    ASSERT_EQ(_splitpath_s(longDir.c_str(), nullptr, 0, nullptr, 0, fname, sizeof fname, nullptr, 0), 0);
    EXPECT_STREQ(fname, "f");
}

TEST(SplitPath, ComponentLimitsAreErrorsNeverCuts)
{
    const std::string d255 = "/" + std::string(254, 'd'); // with the final '/', 255 characters
    const std::string n255(255, 'n'), e255 = "." + std::string(254, 'e');
    struct Case {
        std::string path;
        errno_t expected;
    } cases[] = {
        {d255 + "/" + "f.e", ERANGE},             // 256-character directory
        {d255.substr(1) + "/f.e", 0},             // 255 exactly
        {n255 + ".e", 0},
        {n255 + "n.e", ERANGE},
        {"f" + e255, 0},
        {"f" + e255 + "e", ERANGE},
    };
    for (const auto &c : cases) {
        Split s;
        EXPECT_EQ(s.Run(c.path.c_str()), c.expected) << c.path.size();
        if (c.expected) {
            EXPECT_STREQ(s.drive, "");
            EXPECT_STREQ(s.dir, "");
            EXPECT_STREQ(s.fname, "");
            EXPECT_STREQ(s.ext, "");
        }
    }
    // A small caller buffer is a limit of its own.
    char drive[2], fname[4];
    EXPECT_EQ(_splitpath_s("C:x", drive, sizeof drive, nullptr, 0, nullptr, 0, nullptr, 0), ERANGE);
    EXPECT_EQ(_splitpath_s("abcd", nullptr, 0, nullptr, 0, fname, sizeof fname, nullptr, 0), ERANGE);
    EXPECT_STREQ(fname, "");
    EXPECT_EQ(_splitpath_s("abc", nullptr, 0, nullptr, 0, fname, sizeof fname, nullptr, 0), 0);
}

TEST(SplitPath, BadArgumentsAreEinval)
{
    Split s;
    EXPECT_EQ(s.Run(nullptr), EINVAL);
    EXPECT_STREQ(s.fname, "");
    char fname[8] = "x";
    EXPECT_EQ(_splitpath_s("a.b", nullptr, 3, nullptr, 0, fname, sizeof fname, nullptr, 0), EINVAL);
    EXPECT_STREQ(fname, "");
    EXPECT_EQ(_splitpath_s("a.b", nullptr, 0, nullptr, 0, fname, 0, nullptr, 0), EINVAL);
}

TEST(MakePath, JoinsPartsAndRefusesOverflow)
{
    struct Case {
        const char *drive, *dir, *fname, *ext, *expected;
    } cases[] = {
        {"C:", "\\Studies\\", "Night1", ".eeg", "C:\\Studies\\Night1.eeg"},
        {"C", "\\Studies", "Night1", "eeg", "C:\\Studies\\Night1.eeg"},
        {nullptr, "/tmp", "a", nullptr, "/tmp/a"},
        {"", "", "Night1", ".ent", "Night1.ent"},
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const auto &c : cases) {
        char out[_MAX_PATH];
        ASSERT_EQ(_makepath_s(out, sizeof out, c.drive, c.dir, c.fname, c.ext), 0);
        EXPECT_STREQ(out, c.expected);
    }
    // Split and join again give the same path back.
    Split s;
    ASSERT_EQ(s.Run("D:\\Studies\\Night1.eeg"), 0);
    char out[_MAX_PATH];
    ASSERT_EQ(_makepath_s(out, sizeof out, s.drive, s.dir, s.fname, s.ext), 0);
    EXPECT_STREQ(out, "D:\\Studies\\Night1.eeg");

    char small[6] = "xxxxx";
    EXPECT_EQ(_makepath_s(small, sizeof small, nullptr, nullptr, "Night1", nullptr), ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(_makepath_s(small, sizeof small, nullptr, nullptr, "Night", nullptr), 0);
    EXPECT_EQ(_makepath_s(nullptr, 10, nullptr, nullptr, "a", nullptr), EINVAL);
}

class FileServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nvwin32-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = tmpl;
    }
    void TearDown() override { unlink(m_path.c_str()); }
    std::string m_path;
};

TEST_F(FileServices, AccessAttributesAndDelete)
{
    EXPECT_EQ(_access(m_path.c_str(), 0), 0);
    EXPECT_EQ(_access(m_path.c_str(), 4), 0);
    EXPECT_EQ(_access(m_path.c_str(), 6), 0);
    EXPECT_EQ(_access(m_path.c_str(), 1), -1); // not a mode of this test
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_access(nullptr, 0), -1);
    EXPECT_EQ(GetFileAttributesA(m_path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA("/tmp") & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(DeleteFileA("/tmp"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_TRUE(DeleteFileA(m_path.c_str()));
    EXPECT_EQ(_access(m_path.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(DeleteFileA(m_path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesA(m_path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA((m_path + "/below").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(TempPath, EndsInASeparatorAndReportsTheSizeNeeded)
{
    char buf[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, buf);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(buf[n - 1], '/');
    EXPECT_EQ(std::strlen(buf), n);
    char small[2] = "x";
    EXPECT_EQ(GetTempPathA(sizeof small, small), n + 1);
    EXPECT_STREQ(small, "x");
    EXPECT_EQ(GetTempPathA(n, buf), n + 1); // the terminator needs room too
}

TEST(CaseBlind, ComparesAsciiLettersAlike)
{
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"Night1.EEG", "night1.eeg", 0}, {"abc", "abd", -1}, {"b", "A", 1}, {"ab", "abc", -1},
                 {"", "", 0},                     {"_", "a", -1}}; // '_' sorts below the lowered letters
    for (const auto &c : cases) {
        int r = _stricmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
    EXPECT_EQ(_strnicmp("Night1.eeg", "NIGHT2.eeg", 5), 0);
    EXPECT_LT(_strnicmp("Night1.eeg", "NIGHT2.eeg", 6), 0);
    EXPECT_EQ(_strnicmp(nullptr, "a", 0), 0);
    EXPECT_NE(_stricmp(nullptr, "a"), 0);
}
