// Waitable handles (events and threads), critical sections, sleeping and
// the tick and performance counters.
//
// A handle names a slot of the handle table and the slot's generation; the
// slot holds the object. Looking a handle up pins the slot with one atomic
// step on the slot's own word (no process-wide lock): a stale, closed or
// made-up handle fails with ERROR_INVALID_HANDLE and is never touched.
// CloseHandle ends the generation; the object goes when the last pin goes,
// so a waiter or a running thread keeps its object alive across a close.
// Only creating a handle and freeing a slot take the table's lock.
//
// Every object has its own wait state: a lock, the signalled flag (readable
// without the lock) and the list of threads waiting on it. A wait first
// tries the objects, for up to 20 microseconds where another processor can
// signal them meanwhile; only when it must sleep does it register with each
// of them, so setting an event wakes only the threads waiting on that
// event.
// Lock order: objects in address order (wait-all takes them all), then a
// waiter's own lock, which is always taken last.
#include "win32_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum class Kind { Event, Thread };

// One thread inside a wait; lives on that thread's stack.
struct CWaiter {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false; // guarded by lock
};

// A waiter's entry in one object's list; on the waiter's stack.
struct CWaitBlock {
    CWaitBlock *prev = nullptr;
    CWaitBlock *next = nullptr;
    CWaiter *waiter = nullptr;
};

// What a handle names: an event or a thread. Owned by its slot; freed when
// the handle is closed and the last pin is gone.
struct CWaitable {
    CWaitable(Kind k, bool manual) : kind(k), manualReset(manual) {}
    const Kind kind;
    const bool manualReset; // a wait leaves it signalled: true for a thread, whose end stays
    std::mutex lock;        // guards waiters and every change of signalled
    std::atomic<bool> signalled{false}; // event set, or thread ended
    CWaitBlock *waiters = nullptr;
    // thread
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID param = nullptr;
    std::atomic<DWORD> threadId{0}; // the host's id, once the thread runs
    DWORD exitCode = STILL_ACTIVE;  // written before signalled is set
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
};

// ---- the handle table ----

// A slot's word: generation in the high half (odd while a handle is open),
// pins in the low half.
struct CSlot {
    std::atomic<uint64_t> state{0};
    std::atomic<CWaitable *> object{nullptr};
    uint32_t nextFree = 0; // free list link, guarded by the table's lock
};

constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kMaxChunks = 4096; // about four million live handles
constexpr uint64_t kGenerationStep = uint64_t(1) << 32;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Chunks are made on demand and never freed, so that a lookup needs no
// lock; constant-initialised, so usable from static constructors and by
// threads that outlive static destruction.
std::atomic<CSlot *> g_chunks[kMaxChunks];

struct CTableLock {
    std::mutex lock; // guards the free list and making chunks
    uint32_t freeHead = kNoSlot;
    uint32_t used = 0; // slots handed out so far
};
CTableLock &TableLock()
{
    static CTableLock *table = new CTableLock; // never destroyed, as above
    return *table;
}

uint32_t Generation(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Pins(uint64_t v) { return static_cast<uint32_t>(v); }

CSlot *SlotAt(uint32_t index)
{
    if (index / kChunkSlots >= kMaxChunks)
        return nullptr;
    CSlot *chunk = g_chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

HANDLE MakeHandle(uint32_t index, uint32_t generation)
{
    static_assert(sizeof(HANDLE) == sizeof(uint64_t), "a handle carries slot and generation");
    return reinterpret_cast<HANDLE>((static_cast<uint64_t>(generation) << 32) | (index + 1u));
}

// The slot a handle names, and its generation; null for anything else.
CSlot *SlotOf(HANDLE h, uint32_t *pGeneration)
{
    const uint64_t bits = reinterpret_cast<uint64_t>(h);
    const uint32_t low = static_cast<uint32_t>(bits);
    *pGeneration = Generation(bits);
    if (low == 0 || (*pGeneration & 1u) == 0)
        return nullptr;
    return SlotAt(low - 1);
}

void FreeSlot(CSlot &slot, uint32_t index)
{
    delete slot.object.exchange(nullptr, std::memory_order_acq_rel);
    CTableLock &table = TableLock();
    std::lock_guard<std::mutex> lock(table.lock);
    slot.nextFree = table.freeHead;
    table.freeHead = index;
}

// An object held for the length of a call: the slot stays pinned.
class CPinned {
public:
    CPinned() = default;
    CPinned(const CPinned &) = delete;
    CPinned &operator=(const CPinned &) = delete;
    ~CPinned() { Release(); }

    // Pins the object of an open handle; false for anything else.
    bool Take(HANDLE h)
    {
        Release();
        uint32_t generation = 0;
        CSlot *slot = SlotOf(h, &generation);
        if (!slot)
            return false;
        uint64_t v = slot->state.load(std::memory_order_relaxed);
        do {
            if (Generation(v) != generation)
                return false;
        } while (!slot->state.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
        m_slot = slot;
        m_index = static_cast<uint32_t>(reinterpret_cast<uint64_t>(h)) - 1;
        return true;
    }
    // Takes over a pin made by whoever opened the slot (a thread's own).
    void Adopt(CSlot *slot, uint32_t index)
    {
        Release();
        m_slot = slot;
        m_index = index;
    }
    void Release()
    {
        if (!m_slot)
            return;
        const uint64_t v = m_slot->state.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if ((Generation(v) & 1u) == 0 && Pins(v) == 0)
            FreeSlot(*m_slot, m_index);
        m_slot = nullptr;
    }
    CWaitable *Object() const { return m_slot ? m_slot->object.load(std::memory_order_relaxed) : nullptr; }
    CWaitable *operator->() const { return Object(); }

private:
    CSlot *m_slot = nullptr;
    uint32_t m_index = 0;
};

// Puts an object into a free slot with `pins` pins held by the caller;
// null (last error set) when memory or slots run out.
HANDLE OpenHandle(CWaitable *obj, uint32_t pins, CSlot **ppSlot = nullptr, uint32_t *pIndex = nullptr)
{
    CTableLock &table = TableLock();
    uint32_t index;
    CSlot *slot;
    {
        std::lock_guard<std::mutex> lock(table.lock);
        if (table.freeHead != kNoSlot) {
            index = table.freeHead;
            slot = SlotAt(index);
            table.freeHead = slot->nextFree;
        } else {
            index = table.used;
            if (index / kChunkSlots >= kMaxChunks) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            if (index % kChunkSlots == 0) {
                auto *chunk = new (std::nothrow) CSlot[kChunkSlots];
                if (!chunk) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return nullptr;
                }
                g_chunks[index / kChunkSlots].store(chunk, std::memory_order_release);
            }
            ++table.used;
            slot = SlotAt(index);
        }
    }
    // A free slot has no pins and an even generation.
    const uint32_t generation = Generation(slot->state.load(std::memory_order_relaxed)) + 1;
    slot->object.store(obj, std::memory_order_relaxed);
    slot->state.store((static_cast<uint64_t>(generation) << 32) | pins, std::memory_order_release);
    if (ppSlot)
        *ppSlot = slot;
    if (pIndex)
        *pIndex = index;
    return MakeHandle(index, generation);
}

// ---- waiting ----

const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

void Wake(CWaitable &o)
{
    // o.lock held: a waiter leaves only after taking it, so its stack lives.
    for (CWaitBlock *b = o.waiters; b; b = b->next) {
        {
            std::lock_guard<std::mutex> lock(b->waiter->lock);
            b->waiter->woken = true;
        }
        b->waiter->wake.notify_one();
    }
}

void Signal(CWaitable &o)
{
    std::lock_guard<std::mutex> lock(o.lock);
    o.signalled.store(true, std::memory_order_release);
    Wake(o);
}

// Takes a signalled object for a wait-any: an auto-reset event resets.
bool TryTake(CWaitable &o)
{
    if (!o.signalled.load(std::memory_order_acquire))
        return false;
    if (o.manualReset)
        return true;
    std::lock_guard<std::mutex> lock(o.lock);
    if (!o.signalled.load(std::memory_order_relaxed))
        return false;
    o.signalled.store(false, std::memory_order_relaxed);
    return true;
}

// Wait-all: every object at once or none; `sorted` is in address order.
bool TryTakeAll(CWaitable *const *sorted, DWORD n)
{
    for (DWORD i = 0; i < n; ++i)
        if (!sorted[i]->signalled.load(std::memory_order_acquire))
            return false;
    for (DWORD i = 0; i < n; ++i)
        sorted[i]->lock.lock();
    bool all = true;
    for (DWORD i = 0; i < n && all; ++i)
        all = sorted[i]->signalled.load(std::memory_order_relaxed);
    if (all)
        for (DWORD i = 0; i < n; ++i)
            if (!sorted[i]->manualReset)
                sorted[i]->signalled.store(false, std::memory_order_relaxed);
    for (DWORD i = n; i-- > 0;)
        sorted[i]->lock.unlock();
    return all;
}

void Register(CWaitable &o, CWaitBlock &b)
{
    std::lock_guard<std::mutex> lock(o.lock);
    b.prev = nullptr;
    b.next = o.waiters;
    if (o.waiters)
        o.waiters->prev = &b;
    o.waiters = &b;
}

void Unregister(CWaitable &o, CWaitBlock &b)
{
    std::lock_guard<std::mutex> lock(o.lock);
    if (b.prev)
        b.prev->next = b.next;
    else
        o.waiters = b.next;
    if (b.next)
        b.next->prev = b.prev;
}

DWORD HostThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

struct CThreadStart {
    CSlot *slot;
    uint32_t index;
    sigset_t mask; // the creator's signal mask, which the thread takes
    bool parks;    // a thread of the default stack size waits for the next one
};

// A host thread whose function has returned waits a little for the next
// CreateThread of the default stack size before it ends, and runs that
// one: a host that starts a graph for each of many nights starts each
// graph's streaming thread without making a thread (its stack, its memory
// arena) or ending one (whose stack the kernel drops, flushing the page
// tables of every processor that runs the process). What a thread function
// may leave in its thread (the last error, the priority, its TLS slots'
// values) starts afresh.
// The handle, its end and its exit code are those of each CreateThread.
struct CParked {
    std::mutex lock;
    std::condition_variable wake;
    CThreadStart *next = nullptr; // guarded by lock
};

class CParkedThreads {
public:
    // Gives start to a waiting thread; false when none waits.
    bool Hand(CThreadStart *start)
    {
        CParked *p = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count == 0)
                return false;
            p = m_parked[--m_count];
        }
        std::lock_guard<std::mutex> lock(p->lock);
        p->next = start;
        p->wake.notify_one();
        return true;
    }
    // Waits up to kWait for a CreateThread; what to run next, or null.
    CThreadStart *Wait(CParked &self)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_count == kMaxParked)
                return nullptr;
            m_parked[m_count++] = &self;
        }
        std::unique_lock<std::mutex> lock(self.lock);
        if (self.wake.wait_for(lock, kWait, [&] { return self.next != nullptr; }))
            return std::exchange(self.next, nullptr);
        lock.unlock();
        {
            std::lock_guard<std::mutex> table(m_lock);
            for (size_t i = 0; i < m_count; ++i) {
                if (m_parked[i] == &self) {
                    m_parked[i] = m_parked[--m_count];
                    return nullptr; // nobody took it: the thread ends
                }
            }
        }
        // A Hand took it off the list just now: its start is on the way.
        lock.lock();
        self.wake.wait(lock, [&] { return self.next != nullptr; });
        return std::exchange(self.next, nullptr);
    }

    void LockForFork() { m_lock.lock(); }
    void UnlockAfterFork(bool child)
    {
        if (child)
            m_count = 0;
        m_lock.unlock();
    }

private:
    static constexpr size_t kMaxParked = 64;
    static constexpr std::chrono::milliseconds kWait{250};
    std::mutex m_lock;
    CParked *m_parked[kMaxParked] = {};
    size_t m_count = 0;
};

CParkedThreads &Parked()
{
    // Never destroyed: threads may wait in it at exit. A child of fork has
    // none of the waiting threads, so it starts with an empty list.
    static CParkedThreads *parked = [] {
        auto *p = new CParkedThreads;
        pthread_atfork([] { Parked().LockForFork(); }, [] { Parked().UnlockAfterFork(false); },
                       [] { Parked().UnlockAfterFork(true); });
        return p;
    }();
    return *parked;
}

void RunThread(CThreadStart *start)
{
    CPinned self; // the pin taken for this thread when its handle was opened
    self.Adopt(start->slot, start->index);
    pthread_sigmask(SIG_SETMASK, &start->mask, nullptr);
    delete start;
    CWaitable &obj = *self.Object();
    obj.threadId.store(HostThreadId(), std::memory_order_release);
    obj.threadId.notify_all();
    obj.exitCode = obj.start(obj.param);
    Signal(obj);
}

void ResetThreadState();

void *ThreadMain(void *arg)
{
    CParked self;
    for (auto *start = static_cast<CThreadStart *>(arg); start != nullptr; start = Parked().Wait(self)) {
        const bool parks = start->parks;
        RunThread(start);
        if (!parks)
            break;
        ResetThreadState();
    }
    return nullptr;
}

BOOL SetEventState(HANDLE h, bool state)
{
    CPinned obj;
    if (!obj.Take(h) || obj->kind != Kind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (state) {
        Signal(*obj.Object());
    } else {
        std::lock_guard<std::mutex> lock(obj->lock);
        obj->signalled.store(false, std::memory_order_relaxed);
    }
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
    auto *obj = new (std::nothrow) CWaitable(Kind::Event, bManualReset != FALSE);
    if (!obj) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->signalled.store(bInitialState != FALSE, std::memory_order_relaxed);
    HANDLE h = OpenHandle(obj, 0);
    if (!h) {
        delete obj;
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

namespace {
constexpr std::chrono::microseconds kSpinTime{20};
// Spinning pays only where the signalling thread can run meanwhile.
bool SpinBeforeSleeping()
{
    static const bool spin = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return spin;
}
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
} // namespace

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // A wait allocates nothing: the streaming thread polls its events.
    CPinned pinned[MAXIMUM_WAIT_OBJECTS];
    CWaitable *objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        if (!pinned[i].Take(lpHandles[i])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objs[i] = pinned[i].Object();
    }
    CWaitable *sorted[MAXIMUM_WAIT_OBJECTS];
    if (bWaitAll) {
        std::copy(objs, objs + nCount, sorted);
        std::sort(sorted, sorted + nCount);
        if (std::adjacent_find(sorted, sorted + nCount) != sorted + nCount) {
            SetLastError(ERROR_INVALID_PARAMETER); // the same object twice
            return WAIT_FAILED;
        }
    }
    auto attempt = [&]() -> long {
        if (bWaitAll)
            return TryTakeAll(sorted, nCount) ? 0 : -1;
        for (DWORD i = 0; i < nCount; ++i)
            if (TryTake(*objs[i]))
                return static_cast<long>(i);
        return -1;
    };
    long index = attempt();
    if (index >= 0 || dwMilliseconds == 0)
        return index >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : static_cast<DWORD>(WAIT_TIMEOUT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    // A signal that comes within microseconds (a thread answering a command
    // handed to it) is waited for awake: falling asleep and being woken cost
    // both threads far more, on a virtual machine most of all.
    if (SpinBeforeSleeping()) {
        const auto until = std::min(std::chrono::steady_clock::now() + kSpinTime, deadline);
        do {
            for (int k = 0; k < 64; ++k)
                CpuRelax();
            index = attempt();
        } while (index < 0 && std::chrono::steady_clock::now() < until);
        if (index >= 0)
            return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    }

    // Sleep until one of the objects changes: register with each, then try
    // again before every sleep so that no signal falls between.
    CWaiter waiter;
    CWaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        blocks[i].waiter = &waiter;
        Register(*objs[i], blocks[i]);
    }
    for (;;) {
        index = attempt();
        if (index >= 0)
            break;
        std::unique_lock<std::mutex> lock(waiter.lock);
        auto woken = [&] { return waiter.woken; };
        if (dwMilliseconds == INFINITE)
            waiter.wake.wait(lock, woken);
        else if (!waiter.wake.wait_until(lock, deadline, woken))
            break;
        waiter.woken = false;
    }
    for (DWORD i = 0; i < nCount; ++i)
        Unregister(*objs[i], blocks[i]);
    return index >= 0 ? WAIT_OBJECT_0 + static_cast<DWORD>(index) : static_cast<DWORD>(WAIT_TIMEOUT);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject)
{
    uint32_t generation = 0;
    CSlot *slot = SlotOf(hObject, &generation);
    uint64_t v = slot ? slot->state.load(std::memory_order_relaxed) : 0;
    do {
        if (!slot || Generation(v) != generation) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } while (!slot->state.compare_exchange_weak(v, v + kGenerationStep, std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
    if (Pins(v) == 0)
        FreeSlot(*slot, static_cast<uint32_t>(reinterpret_cast<uint64_t>(hObject)) - 1);
    return TRUE;
}

namespace {
bool StartHostThread(CThreadStart *start, SIZE_T dwStackSize, HANDLE h);
} // namespace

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
    auto *obj = new (std::nothrow) CWaitable(Kind::Thread, true);
    auto *start = new (std::nothrow) CThreadStart{};
    if (!obj || !start) {
        delete obj;
        delete start;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    obj->start = lpStartAddress;
    obj->param = lpParameter;
    // The handle is open before the thread runs, with one pin that is the
    // thread's own, so a quick end is never missed.
    HANDLE h = OpenHandle(obj, 1, &start->slot, &start->index);
    if (!h) {
        delete obj;
        delete start;
        return nullptr;
    }

    pthread_sigmask(SIG_SETMASK, nullptr, &start->mask);
    start->parks = dwStackSize == 0;
    if ((!start->parks || !Parked().Hand(start)) && !StartHostThread(start, dwStackSize, h))
        return nullptr;
    // The id is the host's thread id, known once the thread has started;
    // the open handle keeps the object. A caller that does not ask for it
    // does not wait for the start.
    if (lpThreadId) {
        obj->threadId.wait(0, std::memory_order_acquire);
        *lpThreadId = obj->threadId.load(std::memory_order_acquire);
    }
    return h;
}

namespace {

// A new host thread for start; false, with h closed, when none can be made.
bool StartHostThread(CThreadStart *start, SIZE_T dwStackSize, HANDLE h)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CPinned own;
        own.Adopt(start->slot, start->index);
        delete start;
        CloseHandle(h); // the object goes with the pin
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

} // namespace

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    CPinned obj;
    if (!obj.Take(hThread) || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = obj->signalled.load(std::memory_order_acquire) ? obj->exitCode : static_cast<DWORD>(STILL_ACTIVE);
    return TRUE;
}

namespace {
thread_local int t_pseudoPriority = THREAD_PRIORITY_NORMAL;

// A parked thread's next function starts as a new thread would.
void ResetThreadState()
{
    t_pseudoPriority = THREAD_PRIORITY_NORMAL;
    nvwin32::ClearThreadSlots();
}
}

// Priorities are recorded and reported back; the host scheduler is not changed.
BOOL SetThreadPriority(HANDLE hThread, int nPriority)
{
    if (hThread == kCurrentThread) {
        t_pseudoPriority = nPriority;
        return TRUE;
    }
    CPinned obj;
    if (!obj.Take(hThread) || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->priority.store(nPriority, std::memory_order_relaxed);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread)
{
    if (hThread == kCurrentThread) return t_pseudoPriority;
    CPinned obj;
    if (!obj.Take(hThread) || obj->kind != Kind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return obj->priority.load(std::memory_order_relaxed);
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
