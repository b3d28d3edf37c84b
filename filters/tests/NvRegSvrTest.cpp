// nvregsvr end to end: register and unregister nvfilters.so in a temporary
// hive, and the failures it reports.
#include "ModuleTestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun RunTool(const std::string &args)
{
    std::string cmd = std::string("'") + NV_TEST_NVREGSVR + "' " + args + " 2>&1";
    ToolRun r = {-1, {}};
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        r.output += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string Quoted(const std::string &s) { return "'" + s + "'"; }

class NvRegSvrTest : public TempHiveTest
{
protected:
    void SetUp() override
    {
        TempHiveTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override
    {
        CoUninitialize();
        TempHiveTest::TearDown();
    }
};

TEST_F(NvRegSvrTest, RegistersAndUnregistersTheModule)
{
    ToolRun reg = RunTool(Quoted(NV_TEST_FILTERS_MODULE));
    EXPECT_EQ(0, reg.status) << reg.output;
    EXPECT_EQ(std::string("DllRegisterServer in ") + NV_TEST_FILTERS_MODULE + " succeeded.\n", reg.output);
    std::vector<ListedFilter> listed = ListAnalysisCategory();
    EXPECT_EQ(3u, listed.size());

    ToolRun unreg = RunTool("-u " + Quoted(NV_TEST_FILTERS_MODULE));
    EXPECT_EQ(0, unreg.status) << unreg.output;
    EXPECT_NE(std::string::npos, unreg.output.find("DllUnregisterServer in")) << unreg.output;
    EXPECT_TRUE(ListAnalysisCategory().empty());
}

// A bare name that exists in the current folder is that file (registered
// under its full path); one that does not is looked up on the library
// search path like any library name.
TEST_F(NvRegSvrTest, ABareNameInTheCurrentFolderIsThatFile)
{
    const std::string dir = Module().path.substr(0, Module().path.rfind('/'));
    const std::string name = Module().path.substr(dir.size() + 1);
    ToolRun r = RunTool("--help"); // the tool is there
    ASSERT_EQ(0, r.status);
    const std::string cmd = "cd " + Quoted(dir) + " && '" + NV_TEST_NVREGSVR + "' " + Quoted(name) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        output += buf;
    const int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << output;
    std::string value;
    ASSERT_TRUE(ReadRegString(HKEY_CLASSES_ROOT, "CLSID\\" + GuidText(CLSID_NvLegacyFileSource) + "\\InprocServer32",
                              nullptr, &value));
    EXPECT_EQ(Module().path, value);

    // Not in the current folder and not on the search path: not found.
    ToolRun missing = RunTool("no-such-module-here.so");
    EXPECT_EQ(1, missing.status);
    EXPECT_NE(std::string::npos, missing.output.find("cannot load")) << missing.output;
}

TEST_F(NvRegSvrTest, ReportsFailuresWithTheirText)
{
    struct Case {
        std::string args;
        int status; // 2: bad usage, 1: failed
        std::string expectInOutput;
    } cases[] = {
        {"", 2, "usage:"},
        {"-x " + Quoted(NV_TEST_FILTERS_MODULE), 2, "unknown option"},
        {Quoted(NV_TEST_FILTERS_MODULE) + " " + Quoted(NV_TEST_FILTERS_MODULE), 2, "only one module"},
        {Quoted("/nonexistent/nvfilters.so"), 1, "cannot load"},
        {Quoted(NV_TEST_PLATFORM_LIB), 1, "no entry point DllRegisterServer"},
    };
    for (const Case &c : cases) {
        ToolRun r = RunTool(c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.expectInOutput)) << c.args << "\n" << r.output;
    }

    // A hive that cannot be read makes registration itself fail; the tool
    // prints the HRESULT with its text.
    {
        std::ofstream garbage(m_hivePath, std::ios::trunc);
        garbage << "\x01\x02 this is not a registry hive\n[[[\n";
    }
    ToolRun r = RunTool(Quoted(NV_TEST_FILTERS_MODULE));
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("DllRegisterServer in")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("failed: 0x")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(" (")) << "the system text follows the code: " << r.output;

    // Files that are no module: each named as what it is, none waited on.
    std::ifstream in(NV_TEST_FILTERS_MODULE, std::ios::binary);
    const std::string module((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string foreign = module;
    foreign[18] = static_cast<char>(0x28); // e_machine: another processor
    foreign[19] = 0;
    const std::string base = m_hivePath + ".m";
    struct File {
        const char *name;
        std::string bytes;
        const char *expect;
    } files[] = {
        {".txt", "this is text\n", "not a shared library (not an ELF file)"},
        {".foreign", foreign, "a shared library for another kind of machine"},
        {".cut", module.substr(0, module.size() / 2), "a truncated shared library"},
    };
    for (const File &f : files) {
        std::ofstream(base + f.name, std::ios::binary) << f.bytes;
        ToolRun run = RunTool(Quoted(base + f.name));
        EXPECT_EQ(1, run.status) << f.name;
        EXPECT_EQ("nvregsvr: cannot load " + base + f.name + ": " + f.expect + "\n", run.output);
        std::remove((base + f.name).c_str());
    }
    ASSERT_EQ(0, mkfifo((base + ".fifo").c_str(), 0600));
    ToolRun fifo = RunTool(Quoted(base + ".fifo"));
    EXPECT_NE(std::string::npos, fifo.output.find("not a regular file")) << fifo.output;
    std::remove((base + ".fifo").c_str());

    // A hive path that names a folder is named with the cause.
    ASSERT_EQ(0, mkdir((base + ".d").c_str(), 0700));
    setenv("NV_REGISTRY", (base + ".d").c_str(), 1);
    ToolRun folder = RunTool(Quoted(NV_TEST_FILTERS_MODULE));
    setenv("NV_REGISTRY", m_hivePath.c_str(), 1);
    EXPECT_NE(std::string::npos, folder.output.find("registry hive " + base + ".d cannot be read: it is a folder"))
        << folder.output;
    EXPECT_NE(0, access((base + ".d.lock").c_str(), F_OK)) << "no lock file is left beside a hive that is a folder";
    rmdir((base + ".d").c_str());

    ToolRun version = RunTool("--version");
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.output.rfind("nvregsvr 0.", 0)) << version.output;
    EXPECT_NE(std::string::npos, version.output.find("(commit ")) << version.output;

    ToolRun help = RunTool("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.output.find("usage: nvregsvr [-u] MODULE"));
}

// Registrations at the same time: each one holds the hive for itself, so
// all succeed and the filters are listed once.
TEST_F(NvRegSvrTest, ConcurrentRegistrationsAllSucceed)
{
    std::vector<FILE *> runs;
    const std::string cmd = std::string("'") + NV_TEST_NVREGSVR + "' " + Quoted(NV_TEST_FILTERS_MODULE) + " 2>&1";
    for (int i = 0; i < 8; ++i)
        runs.push_back(popen(cmd.c_str(), "r"));
    for (FILE *p : runs) {
        ASSERT_NE(nullptr, p);
        std::string output;
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            output += buf;
        const int st = pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << output;
    }
    EXPECT_EQ(3u, ListAnalysisCategory().size());
}

} // namespace
