#include "CalibrationRef.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// Only the addresses matter: the table never touches a tree.
CKeyTree *FakeTree(uintptr_t n) { return reinterpret_cast<CKeyTree *>(n * 64); }

TEST(CalibrationRef, RoundTripAndNone)
{
    EXPECT_EQ(CCalibrationRef::None, CCalibrationRef::Register(nullptr));
    EXPECT_EQ(nullptr, CCalibrationRef::Resolve(CCalibrationRef::None));
    EXPECT_EQ(nullptr, CCalibrationRef::Resolve(CCalibrationRef::Invalid));
    EXPECT_EQ(nullptr, CCalibrationRef::Resolve(0x12345678)); // never handed out

    CKeyTree *a = FakeTree(1), *b = FakeTree(2);
    DWORD ra = CCalibrationRef::Register(a);
    DWORD rb = CCalibrationRef::Register(b);
    EXPECT_NE(ra, rb);
    EXPECT_EQ(ra, CCalibrationRef::Register(a)) << "a tree keeps its reference";
    EXPECT_EQ(a, CCalibrationRef::Resolve(ra));
    EXPECT_EQ(b, CCalibrationRef::Resolve(rb));

    CCalibrationRef::Unregister(ra);
    EXPECT_EQ(nullptr, CCalibrationRef::Resolve(ra));
    EXPECT_EQ(b, CCalibrationRef::Resolve(rb));
    CCalibrationRef::UnregisterTree(b);
    EXPECT_EQ(nullptr, CCalibrationRef::Resolve(rb));
    // Forgetting twice, or forgetting what was never there, is harmless.
    CCalibrationRef::Unregister(ra);
    CCalibrationRef::UnregisterTree(b);
    CCalibrationRef::UnregisterTree(nullptr);

    DWORD again = CCalibrationRef::Register(a);
    EXPECT_NE(CCalibrationRef::None, again);
    EXPECT_NE(CCalibrationRef::Invalid, again);
    EXPECT_EQ(a, CCalibrationRef::Resolve(again));
    CCalibrationRef::Unregister(again);
}

TEST(CalibrationRef, ConcurrentRegistrationGivesDistinctReferences)
{
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::vector<DWORD>> refs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &refs] {
            for (int i = 0; i < kPerThread; ++i)
                refs[t].push_back(CCalibrationRef::Register(FakeTree(1000 + t * kPerThread + i)));
        });
    for (auto &th : threads)
        th.join();
    std::set<DWORD> all;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            DWORD r = refs[t][i];
            EXPECT_NE(CCalibrationRef::None, r);
            EXPECT_NE(CCalibrationRef::Invalid, r);
            EXPECT_EQ(FakeTree(1000 + t * kPerThread + i), CCalibrationRef::Resolve(r));
            all.insert(r);
        }
    EXPECT_EQ(size_t(kThreads * kPerThread), all.size());
    for (DWORD r : all)
        CCalibrationRef::Unregister(r);
}

} // namespace
