// nvregsvr end to end: register and unregister nvfilters.so in a temporary
// hive, and the failures it reports.
#include "ModuleTestSupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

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
        std::string expectInOutput;
    } cases[] = {
        {"", "usage:"},
        {"-x " + Quoted(NV_TEST_FILTERS_MODULE), "unknown option"},
        {Quoted("/nonexistent/nvfilters.so"), "cannot load"},
        {Quoted(NV_TEST_PLATFORM_LIB), "no entry point DllRegisterServer"},
    };
    for (const Case &c : cases) {
        ToolRun r = RunTool(c.args);
        EXPECT_EQ(1, r.status) << c.args << "\n" << r.output;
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

    ToolRun help = RunTool("--help");
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.output.find("usage: nvregsvr [-u] MODULE"));
}

} // namespace
