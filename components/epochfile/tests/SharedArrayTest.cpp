// The element streams' shared arrays: copies read the same values, a change
// reaches only the copy it is made to, and a night set up with one value
// throughout and then written is held once.
#include "EpochDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using nvep::CSharedArray;

template <typename T> std::vector<T> Values(const CSharedArray<T> &a)
{
    std::vector<T> out;
    for (size_t i = 0; i < a.size(); ++i)
        out.push_back(a[i]);
    return out;
}

// Set up as the epoch file writer sets a channel up: filled with the no-value
// mark and committed (the copy), then the night written into the working one.
TEST(SharedArray, ANightSetUpWithOneValueIsHeldOnceWhileWritten)
{
    CSharedArray<double> working;
    working.reserve(2880);
    working.resize(2880, NV_EPOCH_NO_VALUE);
    const CSharedArray<double> committed = working;
    working.MutableData()[0] = 97.5;
    working.MutableData()[2879] = 96.0;

    // The working array went on in the storage made for the night; the
    // committed one keeps its 2880 values without an array of its own.
    EXPECT_GE(working.capacity(), 2880u);
    EXPECT_EQ(0u, committed.capacity());
    ASSERT_EQ(2880u, committed.size());
    EXPECT_EQ(std::vector<double>(2880, NV_EPOCH_NO_VALUE), Values(committed));
    EXPECT_EQ(97.5, working[0]);
    EXPECT_EQ(NV_EPOCH_NO_VALUE, working[1]);
    EXPECT_EQ(96.0, working[2879]);
    // Read as one array (as a save reads rows), the run is the values again.
    ASSERT_NE(nullptr, committed.data());
    EXPECT_EQ(NV_EPOCH_NO_VALUE, committed.data()[1234]);
}

// Whether the shared values are one value or not, and however many share
// them, every copy keeps what it had; a NaN counts as one value only with
// the same bits.
TEST(SharedArray, ChangesReachOnlyTheCopyTheyAreMadeTo)
{
    struct Case {
        const char *what;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"one value", {2, 2, 2, 2}},
        {"two values", {2, 2, 3, 2}},
        {"one NaN", std::vector<float>(4, std::nanf(""))},
        {"NaNs of two payloads", {std::nanf(""), std::nanf("1"), std::nanf(""), std::nanf("")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CSharedArray<float> a;
        a.resize(c.values.size(), 0);
        for (size_t i = 0; i < c.values.size(); ++i)
            a.MutableData()[i] = c.values[i];
        CSharedArray<float> b = a, d = a;
        a.MutableData()[1] = 5;
        CSharedArray<float> e = b; // a copy of a run, or of an array
        b.MutableData()[3] = 7;
        d.resize(6, 9);
        auto bits = [](const std::vector<float> &v) {
            std::vector<uint32_t> out(v.size());
            std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
            return out;
        };
        std::vector<float> expectA = c.values, expectB = c.values, expectD = c.values;
        expectA[1] = 5;
        expectB[3] = 7;
        expectD.insert(expectD.end(), {9, 9});
        EXPECT_EQ(bits(expectA), bits(Values(a)));
        EXPECT_EQ(bits(expectB), bits(Values(b)));
        EXPECT_EQ(bits(expectD), bits(Values(d)));
        EXPECT_EQ(bits(c.values), bits(Values(e)));
        EXPECT_EQ(bits(c.values), bits(std::vector<float>(e.data(), e.data() + e.size())));
    }
}

} // namespace
