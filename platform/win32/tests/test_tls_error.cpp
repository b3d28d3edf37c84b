// Thread-local slots and the last-error value.
#include <winbase.h>

#include <gtest/gtest.h>
#include <thread>

// Checks that slot values and the last error belong to one thread, and how failed slot calls
// report themselves. The tests allocate an index, use it and free it; where a second thread takes
// part, join comes before its results are read, as they travel through captured locals.
TEST(Tls, SlotsAreIndependentPerThreadAndStartNull)
{
    DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    int mine = 1, theirs = 2;
    ASSERT_TRUE(TlsSetValue(index, &mine));
    void *seenBefore = &mine, *seenAfter = nullptr;
    std::thread t([&] {
        seenBefore = TlsGetValue(index);
        TlsSetValue(index, &theirs);
        seenAfter = TlsGetValue(index);
    });
    t.join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    EXPECT_EQ(TlsGetValue(index), &mine);
    EXPECT_TRUE(TlsFree(index));
}

TEST(Tls, StoredNullIsToldApartByTheLastError)
{
    DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    // A nonzero error is planted first, so the ERROR_SUCCESS read below must come from
    // TlsGetValue.
    SetLastError(ERROR_INVALID_DATA);
    EXPECT_EQ(TlsGetValue(index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    TlsFree(index);
}

TEST(Tls, FreedOrUnknownIndexFailsCleanly)
{
    DWORD index = TlsAlloc();
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    int v = 0;
    TlsSetValue(index, &v);
    ASSERT_TRUE(TlsFree(index));
    // The index just freed must be refused like the two large numbers.
    for (DWORD bad : {index, DWORD(4000), DWORD(0xFFFFFFF0u)}) {
        SetLastError(0);
        EXPECT_FALSE(TlsSetValue(bad, &v)) << bad;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(TlsGetValue(bad), nullptr);
        EXPECT_FALSE(TlsFree(bad));
    }
    // A reused index starts out null again.
    DWORD again = TlsAlloc();
    EXPECT_EQ(TlsGetValue(again), nullptr);
    TlsFree(again);
}

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Starting at 1 makes a thread that never wrote the value fail the check for 0.
    DWORD other = 1;
    std::thread t([&] {
        other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    t.join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
