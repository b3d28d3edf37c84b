// Events, thread handles, waits and critical sections.
#include <winbase.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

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

// Waits that can be decided on the spot or by their time-out, one thread.
TEST(Win32Wait, TableOfWaits)
{
    struct Ev {
        bool manual;
        bool set;
    };
    struct Case {
        const char *what;
        std::vector<Ev> events;
        BOOL all;
        DWORD timeout;
        DWORD result;
        std::vector<bool> after; // each event's state afterwards
    };
    const DWORD timeout = static_cast<DWORD>(WAIT_TIMEOUT);
    const Case cases[] = {
        {"one auto-reset, set", {{false, true}}, FALSE, 0, WAIT_OBJECT_0, {false}},
        {"one auto-reset, not set", {{false, false}}, FALSE, 0, timeout, {false}},
        {"one manual-reset, set", {{true, true}}, FALSE, INFINITE, WAIT_OBJECT_0, {true}},
        {"one manual-reset, time-out", {{true, false}}, FALSE, 15, timeout, {false}},
        {"any: the lowest set index wins", {{false, false}, {true, true}, {false, true}}, FALSE, 0, WAIT_OBJECT_0 + 1,
         {false, true, true}},
        {"any: only the winner is consumed", {{false, false}, {false, true}, {false, true}}, FALSE, 10,
         WAIT_OBJECT_0 + 1, {false, false, true}},
        {"any: none set, time-out", {{false, false}, {true, false}}, FALSE, 10, timeout, {false, false}},
        {"all: every one set", {{false, true}, {true, true}, {false, true}}, TRUE, INFINITE, WAIT_OBJECT_0,
         {false, true, false}},
        {"all: one missing consumes nothing", {{false, true}, {false, false}, {true, true}}, TRUE, 10, timeout,
         {true, false, true}},
        {"all: at once, no time-out", {{false, true}, {false, false}}, TRUE, 0, timeout, {true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HANDLE> h;
        for (const Ev &e : c.events)
            h.push_back(CreateEventA(nullptr, e.manual, e.set, nullptr));
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), c.all, c.timeout), c.result);
        for (size_t i = 0; i < h.size(); ++i) {
            const bool set = WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0;
            EXPECT_EQ(set, c.after[i]) << "event " << i;
            EXPECT_TRUE(CloseHandle(h[i]));
        }
    }
}

namespace {
DWORD EndWhenSet(LPVOID param)
{
    return WaitForSingleObject(static_cast<HANDLE>(param), 5000) == WAIT_OBJECT_0 ? 3 : 4;
}
} // namespace

// Waits that another thread ends: by setting an event or by ending.
TEST(Win32Wait, OtherThreadsEndWaitsOnAnyMixOfHandles)
{
    HANDLE ev[3];
    for (HANDLE &h : ev)
        h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([&] {
        Sleep(10);
        SetEvent(ev[2]);
    });
    EXPECT_EQ(WaitForMultipleObjects(3, ev, FALSE, 5000), WAIT_OBJECT_0 + 2);
    setter.join();

    // Wait-all returns only once the second event is set too, and takes both.
    std::atomic<bool> secondSet{false};
    setter = std::thread([&] {
        SetEvent(ev[0]);
        Sleep(20);
        secondSet = true;
        SetEvent(ev[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, ev, TRUE, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(secondSet.load());
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, ev, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // An event and a thread: the thread's end wins wait-any; wait-all needs both.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE th = CreateThread(nullptr, 0, EndWhenSet, go, 0, nullptr);
    ASSERT_NE(th, nullptr);
    HANDLE mix[2] = {ev[0], th};
    EXPECT_EQ(WaitForMultipleObjects(2, mix, FALSE, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    setter = std::thread([&] { SetEvent(go); });
    EXPECT_EQ(WaitForMultipleObjects(2, mix, FALSE, 5000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, mix, TRUE, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(ev[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, mix, TRUE, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, 3u);
    for (HANDLE h : {ev[0], ev[1], ev[2], go, th})
        EXPECT_TRUE(CloseHandle(h));
}

// Closing a handle while another thread waits on it: the wait goes on with
// the object it holds; the closed handle is refused, also once its slot is
// used again.
TEST(Win32Wait, HandleClosedWhileAnotherThreadWaits)
{
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<DWORD> result{0};
    std::thread waiter([&] { result = WaitForSingleObject(ev, 100); });
    Sleep(20);
    EXPECT_TRUE(CloseHandle(ev));
    EXPECT_FALSE(SetEvent(ev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE again = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_NE(again, ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(ev));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(again));

    // A thread's handle closed while another thread waits for its end.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE th = CreateThread(nullptr, 0, EndWhenSet, go, 0, nullptr);
    ASSERT_NE(th, nullptr);
    waiter = std::thread([&] { result = WaitForSingleObject(th, 5000); });
    Sleep(20);
    EXPECT_TRUE(CloseHandle(th));
    SetEvent(go);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(go));
}

// Many threads setting and waiting at once: a token passed round a ring of
// auto-reset events (a lost wake-up shows as a time-out), wait-all pairs
// handed back and forth, and handles made and closed meanwhile.
TEST(Win32Wait, ManyThreadsSettingAndWaiting)
{
    constexpr int kRing = 8;
    constexpr int kHops = 1500;
    HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE ring[kRing];
    for (HANDLE &h : ring)
        h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> failures{0};
    std::atomic<long> hops{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRing; ++i)
        threads.emplace_back([&, i] {
            HANDLE mine[2] = {quit, ring[i]};
            for (int n = 0; n < kHops; ++n) {
                if (WaitForMultipleObjects(2, mine, FALSE, 10000) != WAIT_OBJECT_0 + 1) {
                    ++failures;
                    return;
                }
                ++hops;
                SetEvent(ring[(i + 1) % kRing]);
            }
        });

    HANDLE pair[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE back = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    threads.emplace_back([&] {
        for (int n = 0; n < kHops; ++n) {
            if (WaitForMultipleObjects(2, pair, TRUE, 10000) != WAIT_OBJECT_0) {
                ++failures;
                return;
            }
            SetEvent(back);
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; n < kHops; ++n) {
            SetEvent(pair[n % 2]);
            SetEvent(pair[(n + 1) % 2]);
            if (WaitForSingleObject(back, 10000) != WAIT_OBJECT_0) {
                ++failures;
                return;
            }
        }
    });
    std::atomic<bool> ringDone{false};
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            while (!ringDone) {
                HANDLE h = CreateEventA(nullptr, FALSE, TRUE, nullptr);
                if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !CloseHandle(h))
                    ++failures;
                if (SetEvent(h)) // closed: refused, also when its slot is in use again
                    ++failures;
            }
        });

    SetEvent(ring[0]);
    for (int i = 0; i < kRing + 2; ++i)
        threads[static_cast<size_t>(i)].join();
    ringDone = true;
    for (size_t i = kRing + 2; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(hops.load(), static_cast<long>(kRing) * kHops);
    EXPECT_EQ(WaitForSingleObject(quit, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (HANDLE h : ring)
        CloseHandle(h);
    for (HANDLE h : {pair[0], pair[1], back, quit})
        CloseHandle(h);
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

namespace {
struct CThreadLook {
    DWORD id = 0;
    DWORD lastError = 0;
    int priority = 0;
    bool usr1Blocked = false;
    LPVOID slot = nullptr; // the test's TLS slot's value
};
DWORD g_lookSlot = TLS_OUT_OF_INDEXES;
// Records what the thread starts with, then leaves some of it changed.
DWORD WINAPI LookThenLitter(LPVOID p)
{
    auto *look = static_cast<CThreadLook *>(p);
    look->id = GetCurrentThreadId();
    look->lastError = GetLastError();
    look->priority = GetThreadPriority(GetCurrentThread());
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    look->usr1Blocked = sigismember(&now, SIGUSR1) == 1;
    look->slot = TlsGetValue(g_lookSlot);
    SetLastError(ERROR_ACCESS_DENIED);
    SetThreadPriority(GetCurrentThread(), 2);
    TlsSetValue(g_lookSlot, look);
    return 0;
}
} // namespace

// A thread whose function has returned may run the next CreateThread's
// function: that one starts as on a new thread (last error, priority, TLS
// slots), with the signal mask of the thread that created it, whichever
// thread ran the one before.
TEST(Win32Thread, AThreadUsedAgainStartsAfreshWithItsCreatorsSignalMask)
{
    g_lookSlot = TlsAlloc();
    ASSERT_NE(g_lookSlot, TLS_OUT_OF_INDEXES);
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, nullptr, &previous);
    // Runs one thread to its end, with SIGUSR1 blocked or not in its creator.
    auto run = [&](CThreadLook &look, bool blocked) {
        pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &usr1, nullptr);
        HANDLE h = CreateThread(nullptr, 0, LookThenLitter, &look, 0, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
        CloseHandle(h);
    };
    bool reused = false;
    for (int round = 0; round < 20 && !reused; ++round) {
        CThreadLook first, second;
        run(first, true);
        EXPECT_TRUE(first.usr1Blocked);
        Sleep(5); // the thread is waiting for another function by now
        run(second, false);
        EXPECT_FALSE(second.usr1Blocked);
        EXPECT_EQ(second.lastError, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(second.priority, THREAD_PRIORITY_NORMAL);
        EXPECT_EQ(second.slot, nullptr);
        reused = second.id == first.id;
    }
    EXPECT_TRUE(reused) << "no thread was used again in 20 rounds";

    // A thread of a stack size of its own ends with its function: the next
    // thread of the default size never runs on its small stack.
    CThreadLook small, next;
    HANDLE h = CreateThread(nullptr, 64 * 1024, LookThenLitter, &small, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    Sleep(5);
    run(next, false);
    EXPECT_NE(next.id, small.id);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    TlsFree(g_lookSlot);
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
