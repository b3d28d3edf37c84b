/* CBaseRenderer: a filter with one input pin "In" (CRendererInputPin, made
 * on the first request) that renders each sample it receives.
 *
 * Subclass must: CheckMediaType, DoRenderSample(sample). May override:
 * SetMediaType, CompleteConnect, BreakConnect (the base releases the
 * pending sample and resets end-of-stream), OnStartStreaming (called when
 * the filter starts running), OnStopStreaming (called when it leaves the
 * running state, for a pause or a stop; its result is ignored),
 * OnReceiveFirstSample, OnRenderStart, OnRenderEnd, ShouldDrawSampleNow,
 * Pause/Run/Stop (call the base).
 * Scheduling: a sample without a start time, or with no clock, is rendered
 * at once while running; a sample with times waits until its start time on
 * the filter's clock (or until the state changes). While paused, the first
 * sample is held (the pause completes) until Run or Stop. End of stream
 * sends EC_COMPLETE (S_OK, this filter) to the graph once running and once
 * no sample is waiting; it is sent once per run.
 * Locks: m_InterfaceLock is the filter lock (state changes, connection);
 * m_RendererLock guards the pending sample and streaming flags. Both are
 * held around DoRenderSample (on the upstream streaming thread) and around
 * OnStartStreaming / OnStopStreaming (on the state-changing thread), so
 * rendering never overlaps a start or stop. No lock is held while a sample
 * waits for its time. */
#ifndef NV_RENBASE_H
#define NV_RENBASE_H

#include "amfilter.h"

class CBaseRenderer;

class CRendererInputPin : public CBaseInputPin {
protected:
    CBaseRenderer *m_pRenderer;

public:
    CRendererInputPin(CBaseRenderer *pRenderer, HRESULT *phr, LPCWSTR Name);

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP Receive(IMediaSample *pMediaSample) override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;

    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    IMemAllocator inline *Allocator() const { return m_pAllocator; }
};

class CBaseRenderer : public CBaseFilter {
    friend class CRendererInputPin;

protected:
    CRendererInputPin *m_pInputPin;
    CCritSec m_InterfaceLock;
    CCritSec m_RendererLock;
    CCritSec m_ObjectCreationLock;

    /* Guarded by m_RendererLock. */
    IMediaSample *m_pMediaSample; /* the sample waiting to be rendered */
    BOOL m_bStreaming;
    BOOL m_bEOS;
    BOOL m_bEOSDelivered;
    BOOL m_bAbort;
    BOOL m_bInReceive;
    CRefTime m_SignalTime;

    /* Wakes a receive that waits for its time or for Run. */
    std::mutex m_WaitMutex;
    std::condition_variable m_WaitCV;
    FILTER_STATE m_WaitState; /* copy of m_State for the waiter, under m_WaitMutex */
    BOOL m_bWaitAbort;        /* stop or flush: a waiting sample is dropped */

    CAMEvent m_evComplete; /* set when a pause has completed */

public:
    CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
    ~CBaseRenderer() override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME StartTime) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;

    /* What a subclass writes. */
    virtual HRESULT CheckMediaType(const CMediaType *) = 0;
    virtual HRESULT DoRenderSample(IMediaSample *pMediaSample) = 0;
    virtual HRESULT SetMediaType(const CMediaType *) { return S_OK; }
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin *) { return S_OK; }
    virtual HRESULT OnStartStreaming() { return S_OK; }
    virtual HRESULT OnStopStreaming() { return S_OK; }
    virtual void OnReceiveFirstSample(IMediaSample *) {}
    virtual void OnRenderStart(IMediaSample *) {}
    virtual void OnRenderEnd(IMediaSample *) {}
    virtual HRESULT ShouldDrawSampleNow(IMediaSample *, REFERENCE_TIME *, REFERENCE_TIME *) { return S_FALSE; }

    /* Streaming, called by the input pin on the upstream thread. */
    virtual HRESULT Receive(IMediaSample *pMediaSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT Render(IMediaSample *pMediaSample);

    /* Start and stop of streaming (m_RendererLock taken inside). */
    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();

    BOOL IsEndOfStream() { return m_bEOS; }
    BOOL IsEndOfStreamDelivered() { return m_bEOSDelivered; }
    BOOL IsStreaming() { return m_bStreaming; }
    BOOL HaveCurrentSample();
    IMediaSample *GetCurrentSample(); /* AddRef'd, may be null */
    void ClearPendingSample();
    void ResetEndOfStream();
    /* Sends EC_COMPLETE if end of stream arrived, we run, nothing is
     * pending and it was not sent yet (m_RendererLock held). */
    HRESULT SendEndOfStream();
    HRESULT NotifyEndOfStream();

protected:
    void WakeWaiters();
    /* Waits until the sample's start time (no lock held): S_OK to render,
     * VFW_E_STATE_CHANGED when the state changed meanwhile. */
    HRESULT WaitForRenderTime(IMediaSample *pMediaSample);
    void Ready() { m_evComplete.Set(); }
    void NotReady() { m_evComplete.Reset(); }
    HRESULT CompleteStateChange(FILTER_STATE OldState);
};

#endif /* NV_RENBASE_H */
