// The option parser the commands share: short options, repeated options and
// the end of options.
#include "Args.h"

#include <gtest/gtest.h>

namespace nvstudy {
namespace {

CArgs Parse(const std::vector<std::string> &argv)
{
    return CArgs(argv, {"jobs", "map"}, {"quiet"}, {{'j', "jobs"}});
}

TEST(Args, ShortOptionsRepeatsAndTheEndOfOptions)
{
    struct Case {
        std::vector<std::string> argv;
        std::string jobs;                    // "" when not given
        std::vector<std::string> maps;
        std::vector<std::string> positional;
    };
    const Case cases[] = {
        {{"-j", "4", "a"}, "4", {}, {"a"}},
        {{"-j4", "a"}, "4", {}, {"a"}},
        {{"--jobs=2", "-j3"}, "3", {}, {}}, // the last one given wins
        {{"--map", "x=O2", "a", "--map=y=DC"}, "", {"x=O2", "y=DC"}, {"a"}},
        {{"a", "--", "-j4", "--map", "x", "-"}, "", {}, {"a", "-j4", "--map", "x", "-"}},
    };
    for (const Case &c : cases) {
        const CArgs args = Parse(c.argv);
        EXPECT_EQ(c.jobs, args.Get("jobs", "")) << c.argv[0];
        EXPECT_EQ(c.maps, args.GetAll("map")) << c.argv[0];
        EXPECT_EQ(c.positional, args.Positional()) << c.argv[0];
    }
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"-j"}, {"-x"}, {"--jobs"}, {"--quiet=1"}, {"--other"}})
        EXPECT_THROW(Parse(bad), CUsageError) << bad[0];

    // A letter may name a flag: it takes no value, attached or not.
    const std::set<std::string> flags = {"recursive"};
    const std::map<char, std::string> letters = {{'j', "jobs"}, {'r', "recursive"}};
    const CArgs flag({"-r", "a", "-j", "2"}, {"jobs"}, flags, letters);
    EXPECT_TRUE(flag.Has("recursive"));
    EXPECT_EQ(flag.Get("jobs", ""), "2");
    EXPECT_EQ(flag.Positional(), std::vector<std::string>{"a"});
    EXPECT_THROW(CArgs({"-r1"}, {"jobs"}, flags, letters), CUsageError);
}

// A slip of the keys is answered with the option or command meant; a word
// near none, or near two alike, with nothing.
TEST(Args, TheNearestNameIsSuggested)
{
    const std::vector<std::string> commands = {"make", "import-csv", "import-edf", "info", "stream", "analyze",
                                               "analyse", "epochs", "report", "help"};
    const std::vector<std::string> options = {"hours", "rate", "seed", "seconds", "csv", "json", "study"};
    const struct {
        const char *word;
        const std::vector<std::string> &among;
        const char *nearest;
    } cases[] = {
        {"anlyze", commands, "analyze"},   // a letter left out
        {"analyzze", commands, "analyze"}, // one added
        {"anaylze", commands, "analyze"},  // two swapped
        {"epoch", commands, "epochs"},
        {"reprot", commands, "report"},
        {"import", commands, ""},          // the start of two
        {"import-ed", commands, "import-edf"},
        {"zzz", commands, ""},
        {"hour", options, "hours"},
        {"sconds", options, "seconds"},
        {"json", options, "json"},
        {"cs", options, "csv"},
        {"x", options, ""},
        {"", options, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.nearest, Nearest(c.word, c.among)) << c.word;

    try {
        CArgs({"--hour", "3"}, {"hours", "rate"}, {"force"});
        ADD_FAILURE() << "--hour was taken";
    } catch (const CUsageError &e) {
        EXPECT_STREQ("unknown option --hour; did you mean --hours?", e.what());
    }
    try {
        CArgs({"--colour"}, {"hours", "rate"}, {"force"});
        ADD_FAILURE() << "--colour was taken";
    } catch (const CUsageError &e) {
        EXPECT_STREQ("unknown option --colour", e.what());
    }
}

} // namespace
} // namespace nvstudy
