// EDF+ files of annotations alone with a data record duration of 0 s, as
// hypnogram EDF+ files are often written (the EDF+ standard allows it for
// files without ordinary signals): their stages are read; a file with a
// signal of samples still needs a positive duration.
#include "Hypnogram.h"

#include "EdfTestFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using namespace nvnight;

class ZeroDurationEdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nvnight-zero-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Write(const std::string &name, const edftest::File &f) const
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << f.Build();
        return path;
    }

    // A hypnogram EDF+ of one record: no signal but the annotations.
    static edftest::File Hypnogram(const std::string &duration)
    {
        edftest::File f;
        f.reserved = "EDF+C";
        f.duration = duration;
        f.records = 1;
        f.annotationSamples = 60;
        f.annotations = {edftest::TimeKeeping("+0") + edftest::Tal("+0", {"Sleep stage W"}, "60") +
                         edftest::Tal("+60", {"Sleep stage 2"}, "90") + edftest::Tal("+150", {"Sleep stage R"}, "30")};
        return f;
    }

    std::string m_dir;
};

TEST_F(ZeroDurationEdf, AnnotationsAloneAreReadWithAZeroOrPositiveDuration)
{
    for (const char *duration : {"0", "0.000", "1"}) {
        nvnight::Hypnogram h;
        const std::string path = Write("hyp.edf", Hypnogram(duration));
        ASSERT_EQ(ReadHypnogram(path, "", 30, &h), "") << duration;
        ASSERT_EQ(h.stages.size(), 3u) << duration;
        const int64_t s = kHypnogramTicksPerSecond;
        EXPECT_EQ(h.stages[1].start, 60 * s);
        EXPECT_EQ(h.stages[1].duration, 90 * s);
        EXPECT_EQ(h.stages[1].code, kStageN2);
        EXPECT_EQ(h.stages[2].code, kStageRem);
        EXPECT_TRUE(h.hasClock);
    }
}

TEST_F(ZeroDurationEdf, AFileWithSamplesStillNeedsAPositiveDuration)
{
    edftest::File plus = Hypnogram("0");
    plus.signals = {{"SpO2", "", "%", "0", "100", "0", "1000", 1}};
    edftest::File plain;
    plain.duration = "0";
    plain.signals = plus.signals;
    const std::pair<edftest::File, std::string> cases[] = {
        {plus, "duration of a data record: \"0\" is not a positive number of seconds (0 s is for an EDF+ file of "
               "annotations alone)"},
        {plain, "duration of a data record: \"0\" is not a positive number of seconds"},
    };
    for (const auto &[file, message] : cases) {
        nvnight::Hypnogram h;
        const std::string path = Write("bad.edf", file);
        const std::string why = ReadEdfHypnogram(path, &h);
        EXPECT_NE(why.find(message), std::string::npos) << why;
    }
}

} // namespace
