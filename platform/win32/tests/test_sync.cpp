// Events, thread handles, waits and critical sections.
#include <winbase.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

TEST(Win32Event, AutoResetWakesOneWaitManualResetStaysSet)
{
    HANDLE autoEv = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEv, nullptr);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // consumed
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // still set
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(autoEv));
    EXPECT_TRUE(CloseHandle(manual));
}

TEST(Win32Event, SetFromAnotherThreadEndsAnInfiniteWait)
{
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread t([&] {
        Sleep(20);
        SetEvent(ev);
    });
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    t.join();
    CloseHandle(ev);
}

TEST(Win32Wait, AnyReportsTheFirstSignalledAllNeedsEveryOne)
{
    HANDLE ev[3];
    for (auto &h : ev) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetEvent(ev[2]);
    SetEvent(ev[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    SetEvent(ev[0]);
    SetEvent(ev[1]);
    // Wait-all consumes nothing unless all are signalled together.
    EXPECT_EQ(WaitForMultipleObjects(3, ev, TRUE, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(ev[0], 0), WAIT_OBJECT_0);
    SetEvent(ev[0]);
    SetEvent(ev[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev, TRUE, 0), WAIT_OBJECT_0);
    for (HANDLE h : ev) EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE h : ev) CloseHandle(h);
}

TEST(Win32Wait, BadArgumentsFailWithoutWaiting)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    int notAHandle = 0;
    HANDLE twice[2] = {ev, ev};
    HANDLE mixed[2] = {ev, &notAHandle};
    struct Case {
        DWORD count;
        const HANDLE *handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
        {1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {2, mixed, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0); // the same handle twice is fine for "any"
    EXPECT_TRUE(CloseHandle(ev));
    // Closed or foreign handles are refused, never touched.
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_FAILED);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\named"), nullptr);
}

namespace {
DWORD WaitThenReturn(LPVOID param)
{
    WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
    return 7;
}
std::atomic<DWORD> g_childId{0};
DWORD RecordId(LPVOID)
{
    g_childId = GetCurrentThreadId();
    return 0;
}
} // namespace

TEST(Win32Thread, HandleIsSignalledWhenTheThreadEndsWithItsExitCode)
{
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE th = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &id);
    ASSERT_NE(th, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(th, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(th, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_TRUE(SetThreadPriority(th, 2));
    EXPECT_EQ(GetThreadPriority(th), 2);
    EXPECT_TRUE(CloseHandle(th));
    EXPECT_FALSE(GetExitCodeThread(th, &code));
    EXPECT_EQ(GetThreadPriority(th), THREAD_PRIORITY_ERROR_RETURN);
    CloseHandle(go);
}

TEST(Win32Thread, IdsMatchAndClosingARunningThreadsHandleIsSafe)
{
    DWORD id = 0;
    HANDLE th = CreateThread(nullptr, 64 * 1024, RecordId, nullptr, 0, &id);
    ASSERT_NE(th, nullptr);
    WaitForSingleObject(th, INFINITE);
    EXPECT_EQ(g_childId.load(), id);
    CloseHandle(th);

    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE early = CreateThread(nullptr, 0, WaitThenReturn, go, 0, nullptr);
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(CloseHandle(early)); // the thread keeps running on its own
    SetEvent(go);
    Sleep(20);
    CloseHandle(go);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, RecordId, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs)); // the owner may enter again
    BOOL otherGot = TRUE;
    std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGot);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        otherGot = TryEnterCriticalSection(&cs);
        if (otherGot) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGot);

    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            EnterCriticalSection(&cs);
            ++counter;
            LeaveCriticalSection(&cs);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    DeleteCriticalSection(&cs);
}

TEST(Win32Counters, AreMonotonicAndAgree)
{
    LARGE_INTEGER f, c1, c2;
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    EXPECT_GT(f.QuadPart, 0);
    QueryPerformanceCounter(&c1);
    ULONGLONG t1 = GetTickCount64();
    Sleep(30);
    QueryPerformanceCounter(&c2);
    ULONGLONG t2 = GetTickCount64();
    EXPECT_GE(t2 - t1, 29u);
    EXPECT_GE((c2.QuadPart - c1.QuadPart) * 1000 / f.QuadPart, 29);
    DWORD tick = GetTickCount();
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(t2)), 1000u);
    EXPECT_LE(static_cast<DWORD>(timeGetTime() - tick), 1000u);
}
