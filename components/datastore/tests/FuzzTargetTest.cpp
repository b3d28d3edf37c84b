// The EDF import fuzz target called as a plain function: the folder it works
// in is made in the temporary folder the environment names, under a name of
// its own, and a refused input leaves nothing but the input there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

TEST(EdfImportFuzzTarget, WorksInTheTemporaryFolderTheEnvironmentNames)
{
    char pattern[] = "/tmp/nvedf-fuzz-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string tmp = pattern;
    struct CRemove {
        std::string dir;
        ~CRemove() { fs::remove_all(dir); }
    } remove{tmp};
    ASSERT_EQ(0, setenv("TMPDIR", tmp.c_str(), 1));
    const std::string input = "0       not an EDF header";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size()));

    std::vector<fs::path> folders;
    for (const auto &entry : fs::directory_iterator(tmp))
        folders.push_back(entry.path());
    ASSERT_EQ(1u, folders.size()) << "one folder for every input of the run";
    EXPECT_EQ(0u, folders[0].filename().string().rfind("nvedf-fuzz-", 0)) << folders[0];
    EXPECT_NE("nvedf-fuzz-XXXXXX", folders[0].filename().string()) << "a unique name";
    std::vector<std::string> inside;
    for (const auto &entry : fs::directory_iterator(folders[0]))
        inside.push_back(entry.path().filename());
    EXPECT_EQ(std::vector<std::string>{"in.edf"}, inside) << "a refused input leaves no study";
}
