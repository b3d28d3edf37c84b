// CBaseRenderer and its input pin.
#include "renbase.h"
#include "wstr.h"
#include <chrono>
#include <new>

using namespace nvkit;

// ------------------------------------------------------------ CRendererInputPin

CRendererInputPin::CRendererInputPin(CBaseRenderer *pRenderer, HRESULT *phr, LPCWSTR pPinName)
    : CBaseInputPin(NAME("Renderer pin"), pRenderer, &pRenderer->m_InterfaceLock, phr, pPinName),
      m_pRenderer(pRenderer)
{
}

// The id is fixed and independent of the pin name passed to the constructor. It must match the
// string that FindPin compares with.
STDMETHODIMP CRendererInputPin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    *Id = WDupTask(u"In");
    return *Id != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CRendererInputPin::EndOfStream()
{
    // The interface lock is taken before the renderer lock throughout this code, and reversing
    // them in one place could deadlock. The wait mutex comes last and is not held while either is
    // requested.
    CAutoLock cInterfaceLock(&m_pRenderer->m_InterfaceLock);
    CAutoLock cSampleLock(&m_pRenderer->m_RendererLock);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    hr = m_pRenderer->EndOfStream();
    if (SUCCEEDED(hr))
        hr = CBaseInputPin::EndOfStream();
    return hr;
}

STDMETHODIMP CRendererInputPin::BeginFlush()
{
    CAutoLock cInterfaceLock(&m_pRenderer->m_InterfaceLock);
    {
        CAutoLock cSampleLock(&m_pRenderer->m_RendererLock);
        // The flag is set under the renderer lock because Receive reads it under that lock when it
        // decides whether a failure should be reported. The base method takes the interface lock
        // again, so that lock must allow re-entry.
        CBaseInputPin::BeginFlush();
    }
    return m_pRenderer->BeginFlush();
}

STDMETHODIMP CRendererInputPin::EndFlush()
{
    CAutoLock cInterfaceLock(&m_pRenderer->m_InterfaceLock);
    CAutoLock cSampleLock(&m_pRenderer->m_RendererLock);
    // If the renderer cannot end its flush, the base call is skipped and the pin goes on rejecting
    // samples.
    HRESULT hr = m_pRenderer->EndFlush();
    if (SUCCEEDED(hr))
        hr = CBaseInputPin::EndFlush();
    return hr;
}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample *pSample)
{
    HRESULT hr = m_pRenderer->Receive(pSample);
    if (FAILED(hr)) {
        // A rendering failure ends this renderer's stream with an error.
        bool bReport = false;
        {
            CAutoLock cSampleLock(&m_pRenderer->m_RendererLock);
            // A failure is reported only if it is real. Stopping, flushing, a wrong state and
            // samples after end of stream are expected, and a set m_bRunTimeError means that the
            // base pin or an earlier call has already raised the event.
            bReport = !IsStopped() && !IsFlushing() && !m_pRenderer->m_bAbort && !m_bRunTimeError &&
                      hr != VFW_E_WRONG_STATE && hr != VFW_E_SAMPLE_REJECTED_EOS;
            if (bReport)
                m_bRunTimeError = TRUE;
        }
        if (bReport) {
            m_pRenderer->NotifyEvent(EC_ERRORABORT, hr, 0);
            // The lock was dropped while the event was sent, so streaming and end of stream are
            // tested again before completion is signalled.
            CAutoLock cSampleLock(&m_pRenderer->m_RendererLock);
            if (m_pRenderer->IsStreaming() && !m_pRenderer->IsEndOfStreamDelivered())
                m_pRenderer->NotifyEndOfStream();
        }
    }
    return hr;
}

HRESULT CRendererInputPin::BreakConnect()
{
    // The renderer lets go of its pending sample first, before the base method decommits and
    // releases the allocator.
    HRESULT hr = m_pRenderer->BreakConnect();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::CompleteConnect(IPin *pReceivePin)
{
    HRESULT hr = m_pRenderer->CompleteConnect(pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType *pmt)
{
    // The renderer can veto the type here, in which case the pin's stored type stays as it was.
    HRESULT hr = m_pRenderer->SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::SetMediaType(pmt);
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType *pmt) { return m_pRenderer->CheckMediaType(pmt); }

// Nothing to prepare on this side; an upstream CBaseOutputPin commits the allocator in its own
// Active.
HRESULT CRendererInputPin::Active() { return S_OK; }

HRESULT CRendererInputPin::Inactive() { return CBaseInputPin::Inactive(); }

// ---------------------------------------------------------------- CBaseRenderer

CBaseRenderer::CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseFilter(pName, pUnk, &m_InterfaceLock, RenderClass), m_pInputPin(nullptr), m_pMediaSample(nullptr),
      m_bStreaming(FALSE), m_bEOS(FALSE), m_bEOSDelivered(FALSE), m_bAbort(FALSE), m_bInReceive(FALSE),
      m_WaitState(State_Stopped), m_bWaitAbort(FALSE), m_evComplete(TRUE, phr)
{
    Ready();
}

CBaseRenderer::~CBaseRenderer()
{
    // The pin is deleted explicitly because its references are counted on the filter and cannot
    // end its life.
    ClearPendingSample();
    delete m_pInputPin;
    m_pInputPin = nullptr;
}

int CBaseRenderer::GetPinCount() { return 1; }

CBasePin *CBaseRenderer::GetPin(int n)
{
    // The pin is built on the first request. A separate creation lock keeps two threads from
    // building it twice. No reference is added for the caller.
    CAutoLock cObjectCreationLock(&m_ObjectCreationLock);
    if (n != 0)
        return nullptr;
    if (m_pInputPin == nullptr) {
        HRESULT hr = S_OK;
        m_pInputPin = new (std::nothrow) CRendererInputPin(this, &hr, u"In");
        // The constructor may fail to copy the name and still yield an object, so the result is
        // checked and a half-built pin discarded.
        if (m_pInputPin != nullptr && FAILED(hr)) {
            delete m_pInputPin;
            m_pInputPin = nullptr;
        }
    }
    return m_pInputPin;
}

STDMETHODIMP CBaseRenderer::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    if (!WEqual(Id, u"In"))
        return VFW_E_NOT_FOUND;
    CBasePin *pPin = GetPin(0);
    if (pPin == nullptr)
        return E_OUTOFMEMORY;
    *ppPin = pPin;
    pPin->AddRef();
    return S_OK;
}

// Publishes m_State and m_bAbort to the thread in WaitForRenderTime, which reads only these copies
// and so needs neither of the two main locks. It has to be called after each change to them, or a
// waiting sample would go on under the old state.
void CBaseRenderer::WakeWaiters()
{
    {
        std::lock_guard<std::mutex> lock(m_WaitMutex);
        m_WaitState = m_State;
        m_bWaitAbort = m_bAbort;
    }
    m_WaitCV.notify_all();
}

BOOL CBaseRenderer::HaveCurrentSample()
{
    CAutoLock cRendererLock(&m_RendererLock);
    return m_pMediaSample != nullptr;
}

// A non-null result carries a reference that the caller must release.
IMediaSample *CBaseRenderer::GetCurrentSample()
{
    CAutoLock cRendererLock(&m_RendererLock);
    if (m_pMediaSample != nullptr)
        m_pMediaSample->AddRef();
    return m_pMediaSample;
}

void CBaseRenderer::ClearPendingSample()
{
    CAutoLock cRendererLock(&m_RendererLock);
    if (m_pMediaSample != nullptr) {
        m_pMediaSample->Release();
        m_pMediaSample = nullptr;
    }
}

void CBaseRenderer::ResetEndOfStream()
{
    CAutoLock cRendererLock(&m_RendererLock);
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
}

HRESULT CBaseRenderer::NotifyEndOfStream()
{
    CAutoLock cRendererLock(&m_RendererLock);
    // Marked before the event goes out, so SendEndOfStream will not signal completion a second
    // time.
    m_bEOSDelivered = TRUE;
    return NotifyEvent(EC_COMPLETE, S_OK, (LONG_PTR) static_cast<IBaseFilter *>(this));
}

HRESULT CBaseRenderer::SendEndOfStream()
{
    CAutoLock cRendererLock(&m_RendererLock);
    // Completion waits until end of stream has arrived, no sample is pending and the renderer is
    // streaming. Callers can therefore try at every point where one of these may have become true.
    if (!m_bEOS || m_bEOSDelivered || m_pMediaSample != nullptr || !m_bStreaming)
        return S_OK;
    return NotifyEndOfStream();
}

// Decides whether a pause is complete at once. It is without a connection, after end of stream, or
// with a sample in hand when coming from a state other than stopped. Otherwise S_FALSE is
// returned, and Receive or EndOfStream calls Ready later.
HRESULT CBaseRenderer::CompleteStateChange(FILTER_STATE OldState)
{
    if (m_pInputPin == nullptr || !m_pInputPin->IsConnected()) {
        Ready();
        return S_OK;
    }
    if (IsEndOfStream()) {
        Ready();
        return S_OK;
    }
    if (HaveCurrentSample() && OldState != State_Stopped) {
        Ready();
        return S_OK;
    }
    NotReady();
    return S_FALSE;
}

HRESULT CBaseRenderer::StartStreaming()
{
    CAutoLock cRendererLock(&m_RendererLock);
    if (m_bStreaming)
        return S_OK;
    m_bStreaming = TRUE;
    HRESULT hr = OnStartStreaming();
    if (FAILED(hr))
        return hr;
    // End of stream that came while paused is reported now.
    if (m_pMediaSample == nullptr)
        return SendEndOfStream();
    return S_OK;
}

HRESULT CBaseRenderer::StopStreaming()
{
    CAutoLock cRendererLock(&m_RendererLock);
    // Cleared while m_bEOS is kept, so running again after a pause at the end of the stream
    // signals completion once more.
    m_bEOSDelivered = FALSE;
    if (m_bStreaming) {
        m_bStreaming = FALSE;
        OnStopStreaming(); // its result does not change the state change
    }
    return S_OK;
}

STDMETHODIMP CBaseRenderer::Stop()
{
    CAutoLock cInterfaceLock(&m_InterfaceLock);
    if (m_State == State_Stopped)
        return S_OK;
    if (m_pInputPin == nullptr || !m_pInputPin->IsConnected()) {
        m_State = State_Stopped;
        WakeWaiters();
        return S_OK;
    }
    CBaseFilter::Stop();
    {
        CAutoLock cRendererLock(&m_RendererLock);
        // The abort flag and the stopped state must both be in place before WakeWaiters copies
        // them. The waiting thread then leaves with VFW_E_STATE_CHANGED and drops its sample.
        m_bAbort = TRUE;
    }
    StopStreaming();
    WakeWaiters();
    ClearPendingSample();
    // Releases a GetState call that is still waiting for an unfinished pause.
    Ready();
    return S_OK;
}

STDMETHODIMP CBaseRenderer::Pause()
{
    CAutoLock cInterfaceLock(&m_InterfaceLock);
    FILTER_STATE OldState = m_State;
    if (m_State == State_Paused)
        return CompleteStateChange(State_Paused);
    if (m_pInputPin == nullptr || !m_pInputPin->IsConnected()) {
        m_State = State_Paused;
        WakeWaiters();
        return CompleteStateChange(State_Paused);
    }
    // Starting from stopped clears what the last run left behind, above all m_bAbort, which Stop
    // sets and which would make Receive reject samples.
    if (OldState == State_Stopped) {
        CAutoLock cRendererLock(&m_RendererLock);
        m_bAbort = FALSE;
        m_bEOS = FALSE;
        m_bEOSDelivered = FALSE;
        if (m_pMediaSample != nullptr) {
            m_pMediaSample->Release();
            m_pMediaSample = nullptr;
        }
    }
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr))
        return hr;
    if (OldState == State_Running)
        StopStreaming();
    // A thread in a timed wait wakes up, finds the paused state and holds its sample without a
    // time limit.
    WakeWaiters();
    return CompleteStateChange(OldState);
}

STDMETHODIMP CBaseRenderer::Run(REFERENCE_TIME StartTime)
{
    CAutoLock cInterfaceLock(&m_InterfaceLock);
    if (m_State == State_Running)
        return S_OK;
    HRESULT hr = CBaseFilter::Run(StartTime);
    if (FAILED(hr))
        return hr;
    if (m_pInputPin == nullptr || !m_pInputPin->IsConnected()) {
        WakeWaiters();
        // With no input no data will come, so completion is signalled at once; the graph would
        // otherwise wait for this renderer.
        NotifyEvent(EC_COMPLETE, S_OK, (LONG_PTR) static_cast<IBaseFilter *>(this));
        Ready();
        return S_OK;
    }
    Ready();
    hr = StartStreaming();
    // Done even if StartStreaming failed, so that a thread holding a sample since the pause
    // notices the new state.
    WakeWaiters();
    return hr;
}

STDMETHODIMP CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE *State)
{
    if (State == nullptr)
        return E_POINTER;
    // No lock is held during this wait, as the streaming thread may need them to finish the pause.
    if (m_State == State_Paused && !m_evComplete.Wait(dwMSecs)) {
        *State = m_State;
        return VFW_S_STATE_INTERMEDIATE;
    }
    *State = m_State;
    return S_OK;
}

HRESULT CBaseRenderer::BreakConnect()
{
    ClearPendingSample();
    ResetEndOfStream();
    return S_OK;
}

// Returns S_OK when the sample is due and VFW_E_STATE_CHANGED when it must be dropped. Each
// wake-up starts the loop again, so state, times and clock are read afresh.
HRESULT CBaseRenderer::WaitForRenderTime(IMediaSample *pMediaSample)
{
    std::unique_lock<std::mutex> lock(m_WaitMutex);
    for (;;) {
        if (m_bWaitAbort || m_WaitState == State_Stopped)
            return VFW_E_STATE_CHANGED;
        if (m_WaitState == State_Paused) {
            m_WaitCV.wait(lock);
            continue;
        }
        REFERENCE_TIME tStart = 0, tStop = 0;
        if (FAILED(pMediaSample->GetTime(&tStart, &tStop)))
            return S_OK; // no times: render at once
        // Called with the wait mutex held, so an override must not call WakeWaiters or anything
        // that leads to it.
        if (ShouldDrawSampleNow(pMediaSample, &tStart, &tStop) == S_OK)
            return S_OK;
        IReferenceClock *pClock = m_pClock;
        if (pClock == nullptr)
            return S_OK;
        REFERENCE_TIME now = 0;
        if (FAILED(pClock->GetTime(&now)))
            return S_OK;
        // Sample times count from the start of the run, so the run's start time is added to
        // compare them with the clock.
        REFERENCE_TIME due = m_tStart.m_time + tStart;
        if (now >= due)
            return S_OK;
        // Reference times are in units of 100 ns, 10000 to the millisecond. The extra 1 rounds up:
        // 25000 units left give 2 + 1 = 3 ms, and 5000 give 0 + 1 = 1 ms, so the wait is never
        // zero.
        LONGLONG waitMs = (due - now) / 10000 + 1;
        m_WaitCV.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
}

HRESULT CBaseRenderer::Receive(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    // The base version is named explicitly, since a virtual call would reach the pin's override,
    // which leads back here.
    HRESULT hr = m_pInputPin->CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    bool bPaused;
    {
        CAutoLock cRendererLock(&m_RendererLock);
        // One sample is held at a time; a second one arriving meanwhile is an error of the sender.
        if (m_pMediaSample != nullptr)
            return E_UNEXPECTED;
        if (m_bEOS)
            return VFW_E_SAMPLE_REJECTED_EOS;
        if (m_bAbort)
            return VFW_E_WRONG_STATE;
        m_pMediaSample = pSample;
        m_pMediaSample->AddRef();
        m_bInReceive = TRUE;
    }
    {
        std::lock_guard<std::mutex> lock(m_WaitMutex);
        bPaused = (m_WaitState == State_Paused);
    }
    if (bPaused) {
        // The paused state is complete once a sample waits.
        OnReceiveFirstSample(pSample);
        Ready();
    }
    for (;;) {
        // No lock is held while waiting, so Stop, Pause and BeginFlush can get in and end the
        // wait.
        hr = WaitForRenderTime(pSample);
        if (hr != S_OK) {
            ClearPendingSample();
            CAutoLock cRendererLock(&m_RendererLock);
            m_bInReceive = FALSE;
            return S_OK; // stopped or flushed meanwhile: the sample is dropped
        }
        // The state may have changed since the wait ended, so it is tested again under both locks.
        // They are scoped to the loop body, and going round again releases them before the next
        // wait.
        CAutoLock cInterfaceLock(&m_InterfaceLock);
        CAutoLock cRendererLock(&m_RendererLock);
        if (m_State == State_Paused && m_pMediaSample != nullptr)
            continue; // paused between the wait and the render: hold it again
        if (m_State != State_Running || m_pMediaSample == nullptr) {
            if (m_pMediaSample != nullptr) {
                m_pMediaSample->Release();
                m_pMediaSample = nullptr;
            }
            m_bInReceive = FALSE;
            return S_OK;
        }
        hr = Render(m_pMediaSample);
        m_pMediaSample->Release();
        m_pMediaSample = nullptr;
        m_bInReceive = FALSE;
        // End of stream may have arrived while this sample was pending, and EndOfStream then left
        // the signal to this call. It works only after m_pMediaSample has been cleared.
        SendEndOfStream();
        return hr;
    }
}

HRESULT CBaseRenderer::Render(IMediaSample *pMediaSample)
{
    if (pMediaSample == nullptr)
        return S_FALSE;
    // Samples are not drawn outside streaming; S_FALSE reports that without counting as a failure.
    if (!m_bStreaming)
        return S_FALSE;
    OnRenderStart(pMediaSample);
    HRESULT hr = DoRenderSample(pMediaSample);
    OnRenderEnd(pMediaSample);
    return hr;
}

HRESULT CBaseRenderer::EndOfStream()
{
    // Called with both locks held by the pin.
    if (m_State == State_Stopped)
        return S_OK;
    m_bEOS = TRUE;
    // The pending sample still has to be shown; Receive sends the completion after rendering it.
    if (m_pMediaSample != nullptr)
        return S_OK;
    // A pause that was waiting for a first sample is complete now, as none will follow.
    Ready();
    if (m_bStreaming)
        SendEndOfStream();
    return S_OK;
}

HRESULT CBaseRenderer::BeginFlush()
{
    {
        CAutoLock cRendererLock(&m_RendererLock);
        m_bAbort = TRUE;
    }
    WakeWaiters();
    ClearPendingSample();
    // The sample that completed the pause is gone, so the state is intermediate again until new
    // data or end of stream arrives.
    if (m_State == State_Paused)
        NotReady();
    return S_OK;
}

HRESULT CBaseRenderer::EndFlush()
{
    m_bAbort = FALSE;
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    // Passes the cleared abort flag on to the wait copy. Without this WaitForRenderTime would go
    // on dropping samples after the flush.
    WakeWaiters();
    return S_OK;
}
