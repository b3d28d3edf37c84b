// CTransformFilter and its two pins.
#include "transfrm.h"
#include "wstr.h"
#include <new>

using namespace nvkit;

// ------------------------------------------------------------ CTransformFilter

CTransformFilter::CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid), m_bEOSDelivered(FALSE), m_bSampleSkipped(FALSE),
      m_bQualityChanged(FALSE), m_pInput(nullptr), m_pOutput(nullptr)
{
}

// The filter owns both pins. The pointers are still null if GetPin was never called, which delete
// accepts.
CTransformFilter::~CTransformFilter()
{
    delete m_pInput;
    delete m_pOutput;
}

// Constant, even before the pins exist: GetPin creates them when first asked.
int CTransformFilter::GetPinCount() { return 2; }

// Creates both pins on the first call, whichever index is asked for. Either both exist afterwards
// or neither does, and other methods rely on this: they test m_pInput alone and then use
// m_pOutput. The pointer is returned without an added reference.
CBasePin *CTransformFilter::GetPin(int n)
{
    CAutoLock lock(&m_csFilter);
    if (m_pInput == nullptr) {
        HRESULT hr = S_OK;
        m_pInput = new (std::nothrow) CTransformInputPin(NAME("Transform input pin"), this, &hr, u"XForm In");
        if (m_pInput == nullptr)
            return nullptr;
        if (FAILED(hr)) {
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
        m_pOutput = new (std::nothrow) CTransformOutputPin(NAME("Transform output pin"), this, &hr, u"XForm Out");
        if (m_pOutput == nullptr || FAILED(hr)) {
            // The output failed, so the finished input is dropped too. The next call then starts
            // afresh instead of finding half a pair.
            delete m_pOutput;
            m_pOutput = nullptr;
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
    }
    if (n == 0)
        return m_pInput;
    if (n == 1)
        return m_pOutput;
    return nullptr;
}

STDMETHODIMP CTransformFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    CBasePin *pPin = nullptr;
    // These short ids are the ones the pins return from QueryId; they differ from the pin names
    // "XForm In" and "XForm Out", which are left to the base class.
    if (WEqual(Id, u"In"))
        pPin = GetPin(0);
    else if (WEqual(Id, u"Out"))
        pPin = GetPin(1);
    else
        return CBaseFilter::FindPin(Id, ppPin);
    if (pPin == nullptr)
        return VFW_E_NOT_FOUND;
    *ppPin = pPin;
    pPin->AddRef();
    return S_OK;
}

// Takes the filter lock first and the receive lock second, the same order as Pause. Code that
// takes both the other way round could deadlock with these methods.
STDMETHODIMP CTransformFilter::Stop()
{
    CAutoLock lck1(&m_csFilter);
    if (m_State == State_Stopped)
        return S_OK;
    if (m_pInput == nullptr || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = FALSE;
        return S_OK;
    }
    // Refuse further samples, then wait for the one in progress.
    m_pInput->Inactive();
    // The input pin holds this lock throughout a Receive, so getting it means that no Transform is
    // running. It is kept to the end, so StopStreaming cannot overlap one either.
    CAutoLock lck2(&m_csReceive);
    m_pOutput->Inactive();
    HRESULT hr = StopStreaming();
    // If StopStreaming fails, the state stays as it was and the caller gets the error.
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = FALSE;
    }
    return hr;
}

STDMETHODIMP CTransformFilter::Pause()
{
    CAutoLock lck(&m_csFilter);
    HRESULT hr = S_OK;
    if (m_State == State_Paused) {
        // nothing to do
    } else if (m_pInput == nullptr || !m_pInput->IsConnected()) {
        // No input: nothing will come, so end the output's stream at once.
        if (m_pOutput != nullptr && !m_bEOSDelivered) {
            // Without this, a renderer downstream would wait for data that cannot come. The flag
            // keeps a second pause from sending it again; Stop clears it.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = TRUE;
        }
        m_State = State_Paused;
    } else if (!m_pOutput->IsConnected()) {
        m_State = State_Paused;
    } else {
        // Going from running to paused must not start streaming a second time.
        if (m_State == State_Stopped) {
            CAutoLock lck2(&m_csReceive);
            // Comes before the base class Pause, which activates the pins: once they are active
            // samples may arrive, and Transform needs its resources by then.
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr))
            hr = CBaseFilter::Pause();
    }
    // Each pause forgets earlier skips and allows one new quality event.
    m_bSampleSkipped = FALSE;
    m_bQualityChanged = FALSE;
    return hr;
}

// Placeholder for derived classes. Without an override the first sample that gets this far makes
// Receive report EC_ERRORABORT.
HRESULT CTransformFilter::Transform(IMediaSample *, IMediaSample *) { return E_UNEXPECTED; }

// Gets an output buffer and copies the input's times and flags to it. On success the caller owns
// one reference to the buffer; on failure the out pointer stays null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample *pSample, IMediaSample **ppOutSample)
{
    *ppOutSample = nullptr;
    REFERENCE_TIME tStart = 0, tStop = 0;
    HRESULT hrTime = pSample->GetTime(&tStart, &tStop);
    bool bHaveTimes = SUCCEEDED(hrTime);
    // The previous input produced no output. The allocator is told here, and below the new sample
    // is marked as a discontinuity for the same reason.
    DWORD dwFlags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if (pSample->IsSyncPoint() != S_OK)
        dwFlags |= AM_GBF_NOTASYNCPOINT;

    IMediaSample *pOutSample = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&pOutSample, bHaveTimes ? &tStart : nullptr,
                                              bHaveTimes ? &tStop : nullptr, dwFlags);
    if (FAILED(hr))
        return hr;
    *ppOutSample = pOutSample;

    // VFW_S_NO_STOP_TIME is a success code: the start time is valid, so it is passed on alone.
    // With no times at all both are cleared, because a reused buffer may still carry those of its
    // last use.
    if (bHaveTimes)
        pOutSample->SetTime(&tStart, hrTime == VFW_S_NO_STOP_TIME ? nullptr : &tStop);
    else
        pOutSample->SetTime(nullptr, nullptr);
    pOutSample->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
    pOutSample->SetDiscontinuity(pSample->IsDiscontinuity() == S_OK || m_bSampleSkipped);
    pOutSample->SetPreroll(pSample->IsPreroll() == S_OK);
    // Media times are handled the same way: copied if present, otherwise cleared.
    LONGLONG tMediaStart = 0, tMediaEnd = 0;
    if (pSample->GetMediaTime(&tMediaStart, &tMediaEnd) == S_OK)
        pOutSample->SetMediaTime(&tMediaStart, &tMediaEnd);
    else
        pOutSample->SetMediaTime(nullptr, nullptr);
    return S_OK;
}

// Runs with the receive lock held by the input pin. The result goes back upstream, so anything but
// S_OK tells the source to stop sending.
HRESULT CTransformFilter::Receive(IMediaSample *pSample)
{
    if (m_pOutput == nullptr || !m_pOutput->IsConnected() || m_pOutput->m_pInputPin == nullptr)
        return S_OK; // nothing downstream: the sample is dropped
    IMediaSample *pOutSample = nullptr;
    HRESULT hr = InitializeOutputSample(pSample, &pOutSample);
    if (FAILED(hr))
        return hr;
    hr = Transform(pSample, pOutSample);
    if (FAILED(hr)) {
        // A failed transform ends the stream with an error report.
        NotifyEvent(EC_ERRORABORT, hr, 0);
    } else if (hr == S_OK) {
        // Calls the connected input directly, and its answer becomes this method's result.
        hr = m_pOutput->m_pInputPin->Receive(pOutSample);
        m_bSampleSkipped = FALSE;
    } else {
        // S_FALSE: nothing to deliver for this input.
        m_bSampleSkipped = TRUE;
        // Skipping is announced once, not per sample; Pause resets the flag.
        if (!m_bQualityChanged) {
            NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
            m_bQualityChanged = TRUE;
        }
        // S_FALSE must not leak out, since upstream would read it as a request to stop sending.
        hr = S_OK;
    }
    // Reached on success, skip and failure alike. A downstream filter that keeps the sample holds
    // its own reference.
    pOutSample->Release();
    return hr;
}

// Called by the input pin under the receive lock. A derived class that holds back data can
// override this to send it before the end of stream.
HRESULT CTransformFilter::EndOfStream()
{
    HRESULT hr = S_OK;
    if (m_pOutput != nullptr)
        hr = m_pOutput->DeliverEndOfStream();
    return hr;
}

HRESULT CTransformFilter::BeginFlush()
{
    HRESULT hr = S_OK;
    if (m_pOutput != nullptr)
        hr = m_pOutput->DeliverBeginFlush();
    return hr;
}

HRESULT CTransformFilter::EndFlush() { return m_pOutput != nullptr ? m_pOutput->DeliverEndFlush() : S_OK; }

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    return m_pOutput != nullptr ? m_pOutput->DeliverNewSegment(tStart, tStop, dRate) : S_OK;
}

// ----------------------------------------------------------- CTransformInputPin

CTransformInputPin::CTransformInputPin(LPCTSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter)
{
}

// The string must match the one FindPin compares with. It is allocated with the COM task
// allocator, and the caller frees it.
STDMETHODIMP CTransformInputPin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    *Id = WDupTask(u"In");
    return *Id != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The filter may veto a connection before the base class checks it.
HRESULT CTransformInputPin::CheckConnect(IPin *pPin)
{
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

// The filter is told first, and its answer is ignored: a disconnect goes ahead anyway.
HRESULT CTransformInputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin *pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType *pmt)
{
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    // Compares with S_OK and not with FAILED, so a filter that answers S_FALSE also rejects the
    // type.
    if (hr != S_OK)
        return hr;
    // With the output connected already, the pair must still work.
    if (m_pTransformFilter->m_pOutput != nullptr && m_pTransformFilter->m_pOutput->IsConnected())
        return m_pTransformFilter->CheckTransform(pmt, &m_pTransformFilter->m_pOutput->CurrentMediaType());
    return hr;
}

// The pin stores the type first, so the filter can already read it from the pin in its own
// SetMediaType.
HRESULT CTransformInputPin::SetMediaType(const CMediaType *mtIn)
{
    HRESULT hr = CBasePin::SetMediaType(mtIn);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mtIn);
}

// Waits for the receive lock, so the end of stream cannot overtake a sample still being
// transformed. If the pin is not streaming, the call is not forwarded and the reason is returned.
STDMETHODIMP CTransformInputPin::EndOfStream()
{
    CAutoLock lck(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr == S_OK)
        hr = m_pTransformFilter->EndOfStream();
    return hr;
}

// Takes the filter lock and not the receive lock. A Receive blocked downstream holds the latter,
// and this flush is what has to free it.
STDMETHODIMP CTransformInputPin::BeginFlush()
{
    CAutoLock lck(&m_pTransformFilter->m_csFilter);
    if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // This pin starts refusing samples before the flush moves on, so no new data follows it
    // downstream.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush()
{
    CAutoLock lck(&m_pTransformFilter->m_csFilter);
    if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The reverse order of BeginFlush: downstream finishes flushing before this pin accepts
    // samples again.
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    // Keeps the segment on this pin before it is passed on.
    CBasePin::NewSegment(tStart, tStop, dRate);
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// Holds the receive lock from the base class checks to the end of the delivery, so samples are
// handled one at a time. If the base class answers anything but S_OK, for instance while flushing,
// the sample is not transformed.
STDMETHODIMP CTransformInputPin::Receive(IMediaSample *pSample)
{
    CAutoLock lck(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr == S_OK)
        hr = m_pTransformFilter->Receive(pSample);
    return hr;
}

// ---------------------------------------------------------- CTransformOutputPin

CTransformOutputPin::CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter), m_pPosition(nullptr)
{
}

CTransformOutputPin::~CTransformOutputPin()
{
    if (m_pPosition != nullptr)
        m_pPosition->Release();
}

STDMETHODIMP CTransformOutputPin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    *Id = WDupTask(u"Out");
    return *Id != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CTransformOutputPin::CheckConnect(IPin *pPin)
{
    // The output's type follows from the input's.
    if (m_pTransformFilter->m_pInput == nullptr || !m_pTransformFilter->m_pInput->IsConnected())
        return E_UNEXPECTED;
    // Same pattern as on the input pin: the filter's veto, then the base class checks.
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect()
{
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

// The filter agrees first, because the base class step goes on to settle the allocator and so
// leads to DecideBufferSize.
HRESULT CTransformOutputPin::CompleteConnect(IPin *pReceivePin)
{
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

// Left to the filter, since the output size depends on the transform.
HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator *pAllocator, ALLOCATOR_PROPERTIES *pProp)
{
    return m_pTransformFilter->DecideBufferSize(pAllocator, pProp);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType *pmtOut)
{
    if (m_pTransformFilter->m_pInput == nullptr || !m_pTransformFilter->m_pInput->IsConnected())
        return E_INVALIDARG;
    // The input type is always the first argument, here as in the input pin's check. There the new
    // type is the input, here it is the output.
    return m_pTransformFilter->CheckTransform(&m_pTransformFilter->m_pInput->CurrentMediaType(), pmtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType *pmtOut)
{
    HRESULT hr = CBasePin::SetMediaType(pmtOut);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmtOut);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (m_pTransformFilter->m_pInput != nullptr && m_pTransformFilter->m_pInput->IsConnected())
        return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
    // A success code, so without a connected input an enumeration simply ends with no types.
    return VFW_S_NO_MORE_ITEMS;
}

// S_FALSE from AlterQuality means the filter did not deal with the message, so it goes upstream
// through the input pin. Any other result ends it here.
STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter *, Quality q)
{
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE)
        return hr;
    return m_pTransformFilter->m_pInput->PassNotify(q);
}
