// Events and the command-driven worker thread.
#include "wxutil.h"

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT *phr)
{
    m_hEvent = CreateEvent(nullptr, fManualReset, FALSE, nullptr);
    if (m_hEvent == nullptr && phr != nullptr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent()
{
    if (m_hEvent != nullptr)
        CloseHandle(m_hEvent);
}

CAMThread::CAMThread(HRESULT *phr)
    : m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr), m_dwParam(0), m_dwReturnVal(0), m_hThread(nullptr)
{
}

CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv)
{
    CAMThread *pThread = static_cast<CAMThread *>(pv);
    return pThread->ThreadProc();
}

BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists())
        return FALSE;
    m_hThread = CreateThread(nullptr, 0, CAMThread::InitialThreadProc, this, 0, nullptr);
    return m_hThread != nullptr;
}

DWORD CAMThread::CallWorker(DWORD dwParam)
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists())
        return (DWORD)E_FAIL;
    m_dwParam = dwParam;
    m_bRequest.store(true, std::memory_order_release);
    m_EventSend.Set();
    m_EventComplete.Wait();
    return m_dwReturnVal;
}

void CAMThread::Close()
{
    HANDLE hThread = __atomic_exchange_n(&m_hThread, (HANDLE) nullptr, __ATOMIC_SEQ_CST);
    if (hThread != nullptr) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
    }
}

void CAMThread::Reply(DWORD dw)
{
    m_dwReturnVal = dw;
    // The request is handled: reset before releasing the caller, so the
    // next CheckRequest does not see the same command again.
    m_bRequest.store(false, std::memory_order_relaxed);
    m_EventSend.Reset();
    m_EventComplete.Set();
}

DWORD CAMThread::GetRequest()
{
    m_EventSend.Wait();
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD *pParam)
{
    if (!m_bRequest.load(std::memory_order_acquire))
        return FALSE;
    if (pParam != nullptr)
        *pParam = m_dwParam;
    return TRUE;
}
