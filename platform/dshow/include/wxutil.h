/* Locks, events and the command-driven worker thread of the filter kit.
 *
 * CCritSec   a recursive lock (any thread). Lock/Unlock pair up per thread.
 * CAutoLock  takes a CCritSec for the lifetime of a scope.
 * CAMEvent   a Win32 event (auto-reset unless asked for manual reset); its
 *            HANDLE may be handed to WaitForSingleObject or a clock advise.
 * CAMThread  one worker thread driven by commands. The owner thread calls
 *            Create, then CallWorker(cmd), which blocks until the worker
 *            calls Reply(result). The subclass must override ThreadProc;
 *            the worker reads commands with GetRequest (blocking) or
 *            CheckRequest (polling: one memory read, no lock and no system
 *            call, so a streaming loop may ask before every block). Close
 *            waits for the thread to end.
 *            m_AccessLock serialises callers of CallWorker; m_WorkerLock is
 *            the subclass's to use around Create/Close.
 * Ownership: each object owns its OS handle and frees it in its destructor. */
#ifndef NV_WXUTIL_H
#define NV_WXUTIL_H

#include "windows.h"
#include <atomic>
#include <mutex>

class CCritSec {
    std::recursive_mutex m_mutex;
    CCritSec(const CCritSec &) = delete;
    CCritSec &operator=(const CCritSec &) = delete;

public:
    CCritSec() = default;
    ~CCritSec() = default;
    void Lock() { m_mutex.lock(); }
    void Unlock() { m_mutex.unlock(); }
};

class CAutoLock {
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;

protected:
    CCritSec *m_pLock;

public:
    explicit CAutoLock(CCritSec *plock) : m_pLock(plock) { m_pLock->Lock(); }
    ~CAutoLock() { m_pLock->Unlock(); }
};

class CAMEvent {
    CAMEvent(const CAMEvent &) = delete;
    CAMEvent &operator=(const CAMEvent &) = delete;

protected:
    HANDLE m_hEvent;

public:
    explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT *phr = nullptr);
    ~CAMEvent();
    operator HANDLE() const { return m_hEvent; }
    void Set() { SetEvent(m_hEvent); }
    BOOL Wait(DWORD dwTimeout = INFINITE) { return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0; }
    void Reset() { ResetEvent(m_hEvent); }
    BOOL Check() { return Wait(0); }
};

class CAMThread {
    CAMThread(const CAMThread &) = delete;
    CAMThread &operator=(const CAMThread &) = delete;

    CAMEvent m_EventSend;
    CAMEvent m_EventComplete;
    std::atomic<bool> m_bRequest{false}; // m_EventSend's state, for CheckRequest
    DWORD m_dwParam;
    DWORD m_dwReturnVal;

protected:
    HANDLE m_hThread;
    static DWORD WINAPI InitialThreadProc(LPVOID pv);

public:
    CCritSec m_AccessLock;
    CCritSec m_WorkerLock;

    explicit CAMThread(HRESULT *phr = nullptr);
    virtual ~CAMThread();

    /* Starts the thread; FALSE when one is running already or it cannot start. */
    BOOL Create();
    /* Owner side: sends a command and waits for the worker's Reply. */
    DWORD CallWorker(DWORD dwParam);
    /* Waits for the thread to end and closes its handle. */
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }
    virtual DWORD ThreadProc() = 0;

    /* Worker side. */
    void Reply(DWORD dw);
    DWORD GetRequest();
    BOOL CheckRequest(DWORD *pParam);
    DWORD GetRequestParam() const { return m_dwParam; }
    HANDLE GetRequestHandle() const { return m_EventSend; }
};

#endif /* NV_WXUTIL_H */
