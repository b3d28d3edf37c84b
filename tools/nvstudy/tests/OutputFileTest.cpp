// Checked output: a file is replaced whole or not at all, write errors are
// reported, and nothing is left behind.
#include "OutputFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace nvstudy;

namespace {

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t Entries(const std::string &dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

} // namespace

TEST(OutputFile, ReplacesAFileWholeAndReportsWriteErrors)
{
    char tmpl[] = "/tmp/nvstudy-out-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/night.svg";

    EXPECT_EQ(WriteOutput(path, "first"), "");
    EXPECT_EQ(Read(path), "first");
    EXPECT_EQ(WriteOutput(path, "second, longer"), "");
    EXPECT_EQ(Read(path), "second, longer");
    EXPECT_EQ(Entries(dir), 1u); // no temporary file stays

    // Made with the process's umask, which stays as it was: a thread that
    // makes a file meanwhile gets the same.
    const mode_t before = umask(027);
    EXPECT_EQ(WriteOutput(dir + "/masked.csv", "a,b\n"), "");
    EXPECT_EQ(umask(before), 027u);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/masked.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::filesystem::remove(dir + "/masked.csv");

    EXPECT_NE(WriteOutput(dir, "x").find("a folder"), std::string::npos);
    EXPECT_NE(WriteOutput(dir + "/no/such/folder/n.svg", "x"), "");
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(WriteOutput("/dev/full", "x"), "/dev/full: cannot write: disk full");
    }
    EXPECT_EQ(Entries(dir), 1u);
    std::filesystem::remove_all(dir);
}

// A link is never replaced by the output: a link to a file has that file
// written, a link to a device writes into the device, a link to nothing is
// refused.
TEST(OutputFile, WritesWhatALinkLeadsToAndKeepsTheLink)
{
    char tmpl[] = "/tmp/nvstudy-out-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::filesystem::create_directory(dir + "/pictures");
    { std::ofstream(dir + "/pictures/night.svg") << "earlier"; }
    std::filesystem::create_symlink(dir + "/pictures/night.svg", dir + "/link.svg");
    EXPECT_EQ(WriteOutput(dir + "/link.svg", "picture"), "");
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.svg"));
    EXPECT_EQ(Read(dir + "/pictures/night.svg"), "picture");
    EXPECT_EQ(Entries(dir + "/pictures"), 1u);

    std::filesystem::create_symlink("/dev/null", dir + "/null.svg");
    EXPECT_EQ(WriteOutput(dir + "/null.svg", "picture"), "");
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/null.svg"));

    std::filesystem::create_symlink(dir + "/nowhere.svg", dir + "/dangling.svg");
    EXPECT_EQ(WriteOutput(dir + "/dangling.svg", "picture"),
              dir + "/dangling.svg: a symbolic link to nothing; nothing is written through it");
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere.svg"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling.svg"));
    EXPECT_EQ(Entries(dir), 4u);
    std::filesystem::remove_all(dir);
}
