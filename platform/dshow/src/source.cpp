// Push sources: the filter with its pin list and the worker-thread pin.
#include "source.h"
#include "wstr.h"
#include <new>
#include <stdio.h>

using namespace nvkit;

// Runs push sources: a filter that keeps an array of pins, and a pin whose worker thread gets
// empty buffers, has them filled and delivers them downstream. A pin enters the filter's array in
// its constructor and leaves it in its destructor. Active creates the worker and sends it the init
// and pause commands; Inactive decommits the allocator, then sends stop and exit and closes the
// thread. The worker answers commands with Reply, and the filter's state lock guards the array and
// these transitions.
CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT *)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid), m_iPins(0), m_paStreams(nullptr)
{
}

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid), m_iPins(0), m_paStreams(nullptr)
{
}

// Works from the last pin down, so RemovePin has nothing to shift. The loop ends because deleting
// a pin lowers m_iPins through that call.
CSource::~CSource()
{
    // Each pin removes itself from the list as it is deleted.
    while (m_iPins != 0)
        delete m_paStreams[m_iPins - 1];
    delete[] m_paStreams;
}

// Copies the list into an array one longer and swaps it in only after the allocation succeeded, so
// running out of memory leaves the old list intact.
HRESULT CSource::AddPin(CSourceStream *pStream)
{
    CAutoLock lock(&m_cStateLock);
    CSourceStream **paStreams = new (std::nothrow) CSourceStream *[m_iPins + 1];
    if (paStreams == nullptr)
        return E_OUTOFMEMORY;
    for (int i = 0; i < m_iPins; i++)
        paStreams[i] = m_paStreams[i];
    paStreams[m_iPins] = pStream;
    delete[] m_paStreams;
    m_paStreams = paStreams;
    m_iPins++;
    // Lets pin enumerators that are already open notice that the list has changed.
    IncrementPinVersion();
    return S_OK;
}

// Closes the gap but does not delete the pin: removing A from A, B, C leaves B, C and a count of
// 2. S_FALSE means the pin was not in the list, as happens when its AddPin had failed.
HRESULT CSource::RemovePin(CSourceStream *pStream)
{
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; i++) {
        if (m_paStreams[i] == pStream) {
            for (int j = i; j + 1 < m_iPins; j++)
                m_paStreams[j] = m_paStreams[j + 1];
            m_iPins--;
            if (m_iPins == 0) {
                delete[] m_paStreams;
                m_paStreams = nullptr;
            }
            IncrementPinVersion();
            return S_OK;
        }
    }
    return S_FALSE;
}

int CSource::GetPinCount()
{
    CAutoLock lock(&m_cStateLock);
    return m_iPins;
}

// The pin is returned without an added reference; FindPin adds one for its caller.
CBasePin *CSource::GetPin(int n)
{
    CAutoLock lock(&m_cStateLock);
    if (n >= 0 && n < m_iPins)
        return m_paStreams[n];
    return nullptr;
}

STDMETHODIMP CSource::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    // A pin's id (QueryId) is its number from 1; anything else is a name.
    int n = 0;
    size_t i = 0;
    // At most six digits are read, so n cannot overflow. A longer number leaves Id[6] non-zero and
    // is then treated as a name.
    for (; Id[i] >= u'0' && Id[i] <= u'9' && i < 6; i++)
        n = n * 10 + (Id[i] - u'0');
    if (i > 0 && Id[i] == 0) {
        // Held from the lookup to AddRef, so the pin cannot leave the list in between. GetPin
        // takes the same lock again, which a critical section allows its owner. "2" looks up index
        // 1; "0" looks up -1, finds nothing and falls through to the name search.
        CAutoLock lock(&m_cStateLock);
        CBasePin *pPin = GetPin(n - 1);
        if (pPin != nullptr) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return CBaseFilter::FindPin(Id, ppPin);
}

// Zero-based position, or -1 if absent. The cast matters: the pin has several bases, so only
// pointers to the same interface can be compared.
int CSource::FindPinNumber(IPin *iPin)
{
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; i++)
        if (static_cast<IPin *>(m_paStreams[i]) == iPin)
            return i;
    return -1;
}

// ---------------------------------------------------------------- CSourceStream

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT *phr, CSource *ps, LPCWSTR pPinName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, ps, ps->pStateLock(), phr, pPinName), m_pFilter(ps)
{
    HRESULT hr = m_pFilter->AddPin(this);
    // An AddPin failure is always reported, but its success must not hide an error left by the
    // base constructors.
    if (phr != nullptr && (FAILED(hr) || SUCCEEDED(*phr)))
        *phr = hr;
}

CSourceStream::~CSourceStream()
{
    // The worker must be gone before the pin is (a filter released while
    // running is stopped here the hard way).
    if (ThreadExists()) {
        // Frees a worker blocked in GetDeliveryBuffer, which otherwise could not answer the stop
        // command.
        if (m_pAllocator != nullptr)
            m_pAllocator->Decommit();
        Stop();
        Exit();
        Close();
    }
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    // The filter is already paused or running, so the worker was set up by an earlier call.
    if (m_pFilter->IsActive())
        return S_FALSE;
    if (!IsConnected())
        return S_OK;
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    if (ThreadExists())
        return E_UNEXPECTED;
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    // Waits for the worker's reply, which carries the result of OnThreadCreate.
    hr = Init();
    if (FAILED(hr)) {
        // The worker has ended after OnThreadCreate failed.
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    // Streaming begins with pause, not run, so that data reaches the renderers before the clock
    // starts.
    return Pause();
}

HRESULT CSourceStream::Inactive()
{
    // The lock is held while Stop, Exit and Close wait for the worker. A FillBuffer override that
    // takes this lock can therefore deadlock.
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return S_OK;
    // Decommit first: a worker waiting for a buffer wakes up and sees the stop.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr))
        return hr;
    if (ThreadExists()) {
        hr = Stop();
        if (FAILED(hr))
            return hr;
        hr = Exit();
        if (FAILED(hr))
            return hr;
        Close();
    }
    return S_OK;
}

DWORD CSourceStream::ThreadProc()
{
    Command com;
    do {
        com = GetRequest();
        if (com != CMD_INIT)
            Reply((DWORD)E_UNEXPECTED);
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        // Cleanup also runs after a failed OnThreadCreate, so an override must cope with a partly
        // finished setup.
        OnThreadDestroy();
        Reply((DWORD)hr);
        return 1;
    }
    Reply(S_OK);

    Command cmd;
    do {
        cmd = GetRequest();
        switch (cmd) {
        case CMD_EXIT:
            Reply(S_OK);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            // Answer before entering the loop, or the caller would stay blocked for as long as the
            // stream lasts.
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        // Also answers the stop that ended the processing loop: the loop only peeks at it and
        // leaves the reply to this case.
        case CMD_STOP:
            Reply(S_OK);
            break;
        default:
            Reply((DWORD)E_NOTIMPL);
            break;
        }
    } while (cmd != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

// Returns S_FALSE when stopped, S_OK when the stream ended or downstream refused a sample, and the
// error if FillBuffer failed.
HRESULT CSourceStream::DoBufferProcessingLoop()
{
    Command com;
    OnThreadStartPlay();
    do {
        while (!CheckRequest(&com)) {
            IMediaSample *pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr) || pSample == nullptr) {
                // After a decommit no buffer is available until the stop command arrives. The
                // pause avoids a busy loop, and continue checks for commands again.
                Sleep(1);
                continue;
            }
            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                hr = Deliver(pSample);
                pSample->Release();
                // Downstream wants no more data, so the loop ends without sending an end of
                // stream.
                if (hr != S_OK)
                    return S_OK;
            } else if (hr == S_FALSE) {
                pSample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                pSample->Release();
                // The abort reaches the graph before the end of stream lets a
                // renderer complete, so a host waiting for completion always
                // learns that the stream was cut short.
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                DeliverEndOfStream();
                return hr;
            }
        }
        // A run or pause while streaming: answer and go on.
        if (com == CMD_RUN || com == CMD_PAUSE)
            Reply(S_OK);
        else if (com != CMD_STOP)
            Reply((DWORD)E_UNEXPECTED);
    } while (com != CMD_STOP);
    return S_FALSE;
}

// Accepts just the one type this pin offers; a pin with several types has to override this and the
// indexed GetMediaType together.
HRESULT CSourceStream::CheckMediaType(const CMediaType *pMediaType)
{
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    HRESULT hr = GetMediaType(&mt);
    if (FAILED(hr))
        return hr;
    return mt == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (iPosition < 0)
        return E_INVALIDARG;
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

STDMETHODIMP CSourceStream::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    // Ids count from 1, as FindPin expects: index 2 becomes "3". An unlisted pin gives -1 + 1 = 0
    // and is reported as not found.
    int i = 1 + m_pFilter->FindPinNumber(static_cast<IPin *>(this));
    if (i < 1)
        return VFW_E_NOT_FOUND;
    char buf[16];
    snprintf(buf, sizeof buf, "%d", i);
    std::u16string s = FromAnsi(buf);
    *Id = WDupTask(s.c_str());
    return *Id != nullptr ? S_OK : E_OUTOFMEMORY;
}
