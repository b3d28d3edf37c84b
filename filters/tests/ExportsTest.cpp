// nvfilters.so exports its four entry points and nothing else.
#include "ModuleTestSupport.h"

#include <cstdio>
#include <set>

namespace {

TEST(ModuleExports, OnlyTheFourEntryPoints)
{
    std::string cmd = std::string("nm -D --defined-only '") + NV_TEST_FILTERS_MODULE + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        // "<address> <type> <name>"
        char type = 0;
        char name[900] = {};
        if (sscanf(line, "%*s %c %899s", &type, name) == 2)
            names.insert(name);
    }
    ASSERT_EQ(0, pclose(p)) << "nm failed";
    EXPECT_EQ((std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}),
              names);
}

} // namespace
