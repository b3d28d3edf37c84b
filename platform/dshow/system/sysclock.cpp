// The system reference clock: monotonic time in 100 ns units, with
// one-shot and periodic advises that set an event from a timer thread.
#include "system.h"
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace {

class CSystemClock : public CUnknown, public IReferenceClock {
    struct Advise {
        REFERENCE_TIME due;
        REFERENCE_TIME period; // 0 for one-shot
        HANDLE hEvent;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<DWORD_PTR, Advise> m_advises;
    DWORD_PTR m_nextCookie = 1;
    bool m_bShutdown = false;
    std::thread m_thread;
    REFERENCE_TIME m_lastTime = 0;

    static REFERENCE_TIME Now()
    {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
        return (REFERENCE_TIME)(ns / 100);
    }

    void TimerLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bShutdown) {
            if (m_advises.empty()) {
                m_cv.wait(lock);
                continue;
            }
            REFERENCE_TIME now = Now();
            REFERENCE_TIME next = INT64_MAX;
            for (auto it = m_advises.begin(); it != m_advises.end();) {
                if (it->second.due <= now) {
                    SetEvent(it->second.hEvent);
                    if (it->second.period > 0) {
                        it->second.due += it->second.period;
                        if (it->second.due <= now)
                            it->second.due = now + it->second.period;
                    } else {
                        it = m_advises.erase(it);
                        continue;
                    }
                }
                if (it->second.due < next)
                    next = it->second.due;
                ++it;
            }
            if (next != INT64_MAX)
                m_cv.wait_for(lock, std::chrono::microseconds((next - now) / 10 + 1));
        }
    }

    HRESULT AddAdvise(REFERENCE_TIME due, REFERENCE_TIME period, HANDLE hEvent, DWORD_PTR *pdwAdviseCookie)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { TimerLoop(); });
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        DWORD_PTR cookie = m_nextCookie++;
        try {
            m_advises[cookie] = Advise{due, period, hEvent};
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        *pdwAdviseCookie = cookie;
        m_cv.notify_all();
        return S_OK;
    }

public:
    CSystemClock(LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(NAME("System clock"), pUnk, phr) {}
    ~CSystemClock() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bShutdown = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IReferenceClock))
            return GetInterface(static_cast<IReferenceClock *>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP GetTime(REFERENCE_TIME *pTime) override
    {
        if (pTime == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        REFERENCE_TIME now = Now();
        // Never backwards; S_FALSE when the time has not moved.
        HRESULT hr = now > m_lastTime ? S_OK : S_FALSE;
        if (now > m_lastTime)
            m_lastTime = now;
        *pTime = m_lastTime;
        return hr;
    }

    STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                            DWORD_PTR *pdwAdviseCookie) override
    {
        if (pdwAdviseCookie == nullptr)
            return E_POINTER;
        *pdwAdviseCookie = 0;
        if (hEvent == 0 || baseTime + streamTime < 0)
            return E_INVALIDARG;
        return AddAdvise(baseTime + streamTime, 0, (HANDLE)hEvent, pdwAdviseCookie);
    }

    /* The semaphore handle is signalled with SetEvent: pass an event. */
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                                DWORD_PTR *pdwAdviseCookie) override
    {
        if (pdwAdviseCookie == nullptr)
            return E_POINTER;
        *pdwAdviseCookie = 0;
        if (hSemaphore == 0 || startTime < 0 || periodTime <= 0)
            return E_INVALIDARG;
        return AddAdvise(startTime, periodTime, (HANDLE)hSemaphore, pdwAdviseCookie);
    }

    STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_advises.erase(dwAdviseCookie) != 0 ? S_OK : S_FALSE;
    }
};

} // namespace

CUnknown *CreateSystemClock(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *p = new (std::nothrow) CSystemClock(pUnk, phr);
    if (p == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return p;
}
