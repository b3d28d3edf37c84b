// Waitable handles (events and threads), critical sections, sleeping and
// the tick and performance counters.
//
// Every handle is an entry in one handle table: HANDLE -> shared object.
// CloseHandle removes the entry; a waiter or a running thread keeps its own
// reference, so closing never pulls an object from under them. Unknown or
// closed handles fail with ERROR_INVALID_HANDLE instead of being touched.
// All waitable state is guarded by one lock with one condition variable:
// waits are few and short-lived here (the filter kit's worker commands), and
// a single lock makes WaitForMultipleObjects with bWaitAll atomic.
#include "win32_internal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace {

enum class Kind { Event, Thread };

struct CWaitable {
    explicit CWaitable(Kind k) : kind(k) {}
    const Kind kind;
    // event
    bool manualReset = false;
    bool signalled = false;
    // thread
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID param = nullptr;
    bool idKnown = false;
    bool ended = false;
    DWORD threadId = 0;
    DWORD exitCode = STILL_ACTIVE;
    int priority = THREAD_PRIORITY_NORMAL;
};

// Created on first use and never destroyed: handles may be used from static
// constructors and by detached threads that outlive static destruction.
struct CHandleTable {
    std::mutex lock; // guards the table and every object's state
    std::condition_variable changed;
    std::unordered_map<HANDLE, std::shared_ptr<CWaitable>> handles;
};
CHandleTable &Table()
{
    static CHandleTable *table = new CHandleTable;
    return *table;
}

// The pseudo handle of the calling thread (priority calls only).
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

std::shared_ptr<CWaitable> Lookup(HANDLE h)
{
    auto it = Table().handles.find(h);
    return it == Table().handles.end() ? nullptr : it->second;
}

bool Ready(const CWaitable &o) { return o.kind == Kind::Event ? o.signalled : o.ended; }

// What a satisfied wait does to the object: an auto-reset event resets.
void Consume(CWaitable &o)
{
    if (o.kind == Kind::Event && !o.manualReset) o.signalled = false;
}

DWORD HostThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

void *ThreadMain(void *arg)
{
    auto *ref = static_cast<std::shared_ptr<CWaitable> *>(arg);
    std::shared_ptr<CWaitable> self = std::move(*ref);
    delete ref;
    {
        std::lock_guard<std::mutex> lock(Table().lock);
        self->threadId = HostThreadId();
        self->idKnown = true;
    }
    Table().changed.notify_all();
    DWORD code = self->start(self->param);
    {
        std::lock_guard<std::mutex> lock(Table().lock);
        self->exitCode = code;
        self->ended = true;
    }
    Table().changed.notify_all();
    return nullptr;
}

BOOL SetEventState(HANDLE h, bool state)
{
    {
        std::lock_guard<std::mutex> lock(Table().lock);
        auto obj = Lookup(h);
        if (!obj || obj->kind != Kind::Event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj->signalled = state;
    }
    if (state) Table().changed.notify_all();
    return TRUE;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    if (lpName && *lpName) {
        // Named events would be shared between processes; none are needed here.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto obj = std::make_shared<CWaitable>(Kind::Event);
    obj->manualReset = bManualReset != FALSE;
    obj->signalled = bInitialState != FALSE;
    HANDLE h = obj.get();
    std::lock_guard<std::mutex> lock(Table().lock);
    Table().handles.emplace(h, std::move(obj));
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(Table().lock);
    // A wait allocates nothing: the streaming thread polls its events.
    std::array<std::shared_ptr<CWaitable>, MAXIMUM_WAIT_OBJECTS> held;
    const auto first = held.begin();
    for (DWORD i = 0; i < nCount; ++i) {
        auto obj = Lookup(lpHandles[i]);
        if (!obj) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (bWaitAll && std::find(first, first + i, obj) != first + i) {
            SetLastError(ERROR_INVALID_PARAMETER); // the same object twice
            return WAIT_FAILED;
        }
        held[i] = std::move(obj);
    }
    long index = -1;
    auto satisfied = [&]() -> bool {
        if (bWaitAll) {
            for (DWORD i = 0; i < nCount; ++i)
                if (!Ready(*held[i])) return false;
            for (DWORD i = 0; i < nCount; ++i) Consume(*held[i]);
            index = 0;
            return true;
        }
        for (DWORD i = 0; i < nCount; ++i)
            if (Ready(*held[i])) {
                Consume(*held[i]);
                index = static_cast<long>(i);
                return true;
            }
        return false;
    };
    bool ok;
    if (dwMilliseconds == INFINITE) {
        Table().changed.wait(lock, satisfied);
        ok = true;
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
        ok = Table().changed.wait_until(lock, deadline, satisfied);
    }
    return ok ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : static_cast<DWORD>(WAIT_TIMEOUT);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject)
{
    std::shared_ptr<CWaitable> obj; // the last reference may go after the lock
    std::lock_guard<std::mutex> lock(Table().lock);
    auto it = Table().handles.find(hObject);
    if (it == Table().handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj = std::move(it->second);
    Table().handles.erase(it);
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        // There is no ResumeThread here; starting anyway would run it too early.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto obj = std::make_shared<CWaitable>(Kind::Thread);
    obj->start = lpStartAddress;
    obj->param = lpParameter;
    HANDLE h = obj.get();
    {
        // In the table before the thread runs, so a quick end is never missed.
        std::lock_guard<std::mutex> lock(Table().lock);
        Table().handles.emplace(h, obj);
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
    }
    auto *ref = new std::shared_ptr<CWaitable>(obj);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, ref);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete ref;
        std::lock_guard<std::mutex> lock(Table().lock);
        Table().handles.erase(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the host's thread id, known once the thread has started.
    std::unique_lock<std::mutex> lock(Table().lock);
    Table().changed.wait(lock, [&] { return obj->idKnown; });
    if (lpThreadId) *lpThreadId = obj->threadId;
    return h;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    std::lock_guard<std::mutex> lock(Table().lock);
    auto obj = Lookup(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = obj->ended ? obj->exitCode : static_cast<DWORD>(STILL_ACTIVE);
    return TRUE;
}

namespace {
thread_local int t_pseudoPriority = THREAD_PRIORITY_NORMAL;
}

// Priorities are recorded and reported back; the host scheduler is not changed.
BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    if (hThread == kCurrentThread) {
        t_pseudoPriority = nPriority;
        return TRUE;
    }
    std::lock_guard<std::mutex> lock(Table().lock);
    auto obj = Lookup(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->priority = nPriority;
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    if (hThread == kCurrentThread) return t_pseudoPriority;
    std::lock_guard<std::mutex> lock(Table().lock);
    auto obj = Lookup(hThread);
    if (!obj || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return obj->priority;
}

HANDLE GetCurrentThread(void) { return kCurrentThread; }

DWORD GetCurrentThreadId(void)
{
    static thread_local DWORD id = HostThreadId();
    return id;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// ---- critical sections ----

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::u), "the host mutex fits the storage");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "the storage is aligned for the mutex");

namespace {
pthread_mutex_t *MutexOf(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t *>(&cs->u); }
} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (!lpCriticalSection) return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(lpCriticalSection), &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (lpCriticalSection) pthread_mutex_lock(MutexOf(lpCriticalSection));
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    return lpCriticalSection && pthread_mutex_trylock(MutexOf(lpCriticalSection)) == 0;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (lpCriticalSection) pthread_mutex_unlock(MutexOf(lpCriticalSection));
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (lpCriticalSection) pthread_mutex_destroy(MutexOf(lpCriticalSection));
}

// ---- sleeping and counters ----

namespace {
uint64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}
constexpr LONGLONG kPerformanceFrequency = 10000000; // 100 ns ticks
} // namespace

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

ULONGLONG GetTickCount64(void) { return MonotonicNs() / 1000000u; }

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

DWORD timeGetTime(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    if (!lpPerformanceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(MonotonicNs() / 100u);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    if (!lpFrequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFrequency->QuadPart = kPerformanceFrequency;
    return TRUE;
}
