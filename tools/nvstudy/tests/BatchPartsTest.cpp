// The parts of a batch: the progress lines, the sample list and the
// runner's steps.
#include "BatchProgress.h"
#include "BatchRunner.h"
#include "SampleList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace nvstudy {
namespace {

// Every night in flight is named, whether the bar fits on one line or
// takes one line per night, and no line is wider than the terminal.
TEST(BatchProgress, NamesEveryNightInFlight)
{
    const std::vector<NightProgress> two = {{"/data/night1", 0.5}, {"/data/night2", 0.25}};
    std::vector<std::string> lines = ProgressLines(0.4, 3, 10, two, 120);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("3 of 10 done"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("/data/night1 50%"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("/data/night2 25%"), std::string::npos) << lines[0];

    std::vector<NightProgress> many;
    for (int i = 0; i < 8; ++i)
        many.push_back({"/cohort/shhs1/shhs1-20" + std::to_string(1000 + i) + ".edf", i / 8.0});
    lines = ProgressLines(0.1, 0, 100, many, 60);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].rfind("[##...", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("8 running"), std::string::npos) << lines[0];
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 60u) << lines[i];
        if (i > 0) {
            EXPECT_NE(lines[i].find("shhs1-20" + std::to_string(1000 + i - 1) + ".edf"), std::string::npos)
                << lines[i];
        }
    }
    // A name longer than the line keeps its end, the file name.
    lines = ProgressLines(0, 0, 2, {{std::string(200, 'x') + "/n.edf", 0}, {"b", 0}}, 40);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_LE(lines[1].size(), 40u);
    EXPECT_NE(lines[1].find("x/n.edf"), std::string::npos) << lines[1];
}

// A name from outside (a sample list's id, a file name) reaches the
// terminal with its control characters shown, not sent: no escape
// sequence, no line break inside a line of the bar.
TEST(BatchProgress, ShowsControlCharactersInNames)
{
    const std::vector<NightProgress> names = {{"A\033[31mRED", 0.5}, {"line\nbreak\a", 0.25}};
    for (size_t width : {120u, 30u}) {
        SCOPED_TRACE(width);
        std::string all;
        for (const std::string &line : ProgressLines(0.4, 0, 2, names, width)) {
            for (const char c : line)
                EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << line;
            all += line + "|";
        }
        EXPECT_NE(all.find("A\\x1B[31mRED"), std::string::npos) << all;
        EXPECT_NE(all.find("line\\x0Abreak\\x07"), std::string::npos) << all;
    }
}

TEST(SampleList, ColumnsByHeaderOrByPlace)
{
    struct Case {
        const char *text;
        std::vector<std::vector<std::string>> nights; // id, recording, hypnogram, off, on
    };
    const Case cases[] = {
        {"a\tn1.edf\n b \t/abs/n2.edf\th2.xml\t23:00\t06:30\r\n",
         {{"a", "L/n1.edf", "", "", ""}, {"b", "/abs/n2.edf", "L/h2.xml", "23:00", "06:30"}}},
        {"\xEF\xBB\xBFID\tLights-Off\tEDF\tevents\n# comment\n\nx\t22:40\tx.edf\tx.xml\n",
         {{"x", "L/x.edf", "L/x.xml", "22:40", ""}}},
    };
    for (const Case &c : cases) {
        std::vector<SampleNight> nights;
        const std::string why = ParseSampleList(c.text, "list.tsv", "L/", &nights);
        ASSERT_EQ(why, "") << c.text;
        ASSERT_EQ(nights.size(), c.nights.size()) << c.text;
        for (size_t i = 0; i < nights.size(); ++i) {
            const std::vector<std::string> got = {nights[i].id, nights[i].recording, nights[i].hypnogram,
                                                  nights[i].lightsOff, nights[i].lightsOn};
            EXPECT_EQ(got, c.nights[i]) << c.text;
        }
    }
    struct Bad {
        const char *text, *why;
    };
    const Bad bad[] = {
        {"a\tx.edf\na\ty.edf\n", "list.tsv line 2: the id \"a\" is given twice"},
        {"a\n", "list.tsv line 1: no recording for \"a\""},
        {"\tx.edf\n", "list.tsv line 1: no id"},
        {"id\thypnogram\na\th\n", "list.tsv line 1: the header names no recording column"},
        {"a\tb\tc\td\te\tf\n", "list.tsv line 1: 6 cells where the list has 5 columns"},
        {"# only\n\n", "list.tsv: the list names no night"},
        {"id\tnight\n", "list.tsv line 1: unknown column \"night\" (known: id, recording, hypnogram, lights_off, "
                        "lights_on)"},
    };
    for (const Bad &b : bad) {
        std::vector<SampleNight> nights;
        EXPECT_EQ(ParseSampleList(b.text, "list.tsv", "", &nights), b.why) << b.text;
    }
}

// The runner's three steps: a night's work, its flush (when the work asks
// for one) and its completion, in that order; a flush handed over runs on a
// thread of its own while the worker goes on; work and completions never
// run on more than N threads at once; and each night is reported, in
// order, only once completed.
TEST(BatchRunner, RunsEachNightsStepsInOrderWithAtMostNWorking)
{
    for (size_t jobs : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(jobs);
        constexpr size_t kNights = 12;
        const std::vector<std::string> names(kNights, "night");
        std::mutex m;
        std::vector<std::string> steps(kNights);
        std::vector<std::thread::id> flushedOn(kNights), completedOn(kNights);
        int working = 0, mostWorking = 0;
        std::vector<size_t> reported;
        auto busy = [&](int change) {
            std::lock_guard<std::mutex> lock(m);
            working += change;
            mostWorking = std::max(mostWorking, working);
        };
        auto step = [&](size_t i, char what) {
            std::lock_guard<std::mutex> lock(m);
            steps[i] += what;
        };
        CBatchRunner runner;
        const bool finished = runner.Run(
            names, jobs, false,
            [&](size_t i, const std::function<void(double)> &) {
                busy(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                step(i, 'w');
                busy(-1);
                return i % 3 != 2; // every third night has nothing to flush
            },
            [&](size_t i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                step(i, 'f');
                std::lock_guard<std::mutex> lock(m);
                flushedOn[i] = std::this_thread::get_id();
            },
            [&](size_t i) {
                busy(1);
                step(i, 'c');
                busy(-1);
                std::lock_guard<std::mutex> lock(m);
                completedOn[i] = std::this_thread::get_id();
            },
            [&](size_t i) {
                std::lock_guard<std::mutex> lock(m);
                reported.push_back(i);
                EXPECT_EQ(i % 3 != 2 ? "wfc" : "wc", steps[i]) << i;
            },
            [](size_t) { return false; });
        EXPECT_TRUE(finished);
        std::vector<size_t> inOrder(kNights);
        for (size_t i = 0; i < kNights; ++i)
            inOrder[i] = i;
        EXPECT_EQ(inOrder, reported);
        EXPECT_LE(mostWorking, static_cast<int>(jobs));
        size_t handedOver = 0;
        for (size_t i = 0; i < kNights; ++i)
            handedOver += i % 3 != 2 && flushedOn[i] != completedOn[i];
        EXPECT_GT(handedOver, 0u) << "no flush ran beside the next night's work";
    }
}

} // namespace
} // namespace nvstudy
