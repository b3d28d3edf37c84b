// GetTempDirectory: TMPDIR when it is private, else a private directory
// that is made 0700 and refused when anything about it is off.

#include <NvUtil.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class TempDirectory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nvutil-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        const char *old = getenv("TMPDIR");
        m_hadTmpdir = old != nullptr;
        if (old)
            m_oldTmpdir = old;
    }
    void TearDown() override
    {
        if (m_hadTmpdir)
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ec;
        fs::permissions(m_root, fs::perms::owner_all, ec);
        fs::remove_all(m_root, ec);
    }
    std::string Private(const std::string &parent) const
    {
        return parent + "/norvane-" + std::to_string(geteuid()) + "/";
    }
    static mode_t ModeOf(const std::string &path)
    {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string m_root;
    bool m_hadTmpdir = false;
    std::string m_oldTmpdir;
};

TEST_F(TempDirectory, PrivateTmpdirIsUsedAsItIs)
{
    chmod(m_root.c_str(), 0700);
    setenv("TMPDIR", m_root.c_str(), 1);
    EXPECT_STREQ(GetTempDirectory(), (m_root + "/").c_str());
    setenv("TMPDIR", (m_root + "/").c_str(), 1); // no second slash
    EXPECT_STREQ(GetTempDirectory(), (m_root + "/").c_str());
    EXPECT_FALSE(fs::exists(Private(m_root)));
}

TEST_F(TempDirectory, SharedTmpdirGetsAPrivateDirectoryInside)
{
    chmod(m_root.c_str(), 01777);
    setenv("TMPDIR", m_root.c_str(), 1);
    CString dir = GetTempDirectory();
    EXPECT_STREQ(dir, Private(m_root).c_str());
    EXPECT_EQ(ModeOf(Private(m_root)), 0700u);
    EXPECT_STREQ(GetTempDirectory(), dir); // found again, not made twice
}

TEST_F(TempDirectory, WithoutTmpdirThePrivateDirectoryIsInTmp)
{
    for (const char *value : {(const char *)nullptr, "", "/nonexistent-tmpdir"}) {
        if (value)
            setenv("TMPDIR", value, 1);
        else
            unsetenv("TMPDIR");
        CString dir = GetTempDirectory();
        ASSERT_STREQ(dir, Private("/tmp").c_str()) << (value ? value : "(unset)");
        struct stat st {};
        ASSERT_EQ(lstat(dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
}

TEST_F(TempDirectory, AnythingButAPrivateDirectoryIsRefusedAndLeftAlone)
{
    const std::string name = Private(m_root).substr(0, Private(m_root).size() - 1);
    const std::string target = m_root + "/elsewhere";
    fs::create_directory(target);
    chmod(target.c_str(), 0700);

    // A symbolic link planted under the name, even to a private directory of ours.
    fs::create_directory_symlink(target, name);
    EXPECT_TRUE(NvPrivateTempDirectory(m_root.c_str()).IsEmpty());
    EXPECT_TRUE(fs::is_symlink(name));
    fs::remove(name);

    // A file.
    { FILE *f = fopen(name.c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
    EXPECT_TRUE(NvPrivateTempDirectory(m_root.c_str()).IsEmpty());
    EXPECT_TRUE(fs::is_regular_file(name));
    fs::remove(name);

    // A directory that others may write to: refused, its mode not changed.
    for (mode_t mode : {0777u, 0720u, 0702u}) {
        fs::create_directory(name);
        chmod(name.c_str(), mode);
        EXPECT_TRUE(NvPrivateTempDirectory(m_root.c_str()).IsEmpty()) << std::oct << mode;
        EXPECT_EQ(ModeOf(name), mode);
        fs::remove(name);
    }

    // A parent that does not exist, or none.
    EXPECT_TRUE(NvPrivateTempDirectory((m_root + "/missing").c_str()).IsEmpty());
    EXPECT_FALSE(fs::exists(m_root + "/missing"));
    EXPECT_TRUE(NvPrivateTempDirectory(nullptr).IsEmpty());

    // Our own, made 0700 or 0755 by us earlier: accepted.
    fs::create_directory(name);
    chmod(name.c_str(), 0755);
    EXPECT_STREQ(NvPrivateTempDirectory(m_root.c_str()), Private(m_root).c_str());
}

} // namespace
