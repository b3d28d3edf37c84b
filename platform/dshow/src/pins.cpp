// CBasePin, the media type enumerator, and the output and input pins.
#include "amfilter.h"
#include "wstr.h"
#include <new>
#include <string.h>

using namespace nvkit;

// --------------------------------------------------------------------- CBasePin

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pName(nullptr), m_Connected(nullptr), m_dir(dir), m_pLock(pLock),
      m_bRunTimeError(false), m_bCanReconnectWhenActive(false), m_bTryMyTypesFirst(false), m_pFilter(pFilter),
      m_pQSink(nullptr), m_TypeVersion(1), m_tStart(), m_tStop(MAX_TIME), m_dRate(1.0)
{
    // A failed copy is reported through phr and the object is still built, with a null name, so
    // whoever creates a pin must test the result and delete it. The result is written on failure
    // alone; the caller has to start it at S_OK.
    if (pName != nullptr) {
        m_pName = WDupNew(pName);
        if (m_pName == nullptr && phr != nullptr)
            *phr = E_OUTOFMEMORY;
    }
}

CBasePin::~CBasePin()
{
    // A reference to the peer can remain if the pin dies while connected, so it is dropped here.
    if (m_Connected != nullptr) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IPin))
        return GetInterface(static_cast<IPin *>(this), ppv);
    if (IsEqualIID(riid, IID_IQualityControl))
        return GetInterface(static_cast<IQualityControl *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin lives as long as its filter: its references are the filter's.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
// Because the count belongs to the filter, releasing a pin does not delete the pin itself; the
// owning filter must do that. It also means that the reference two connected pins hold on each
// other keeps both filters alive until they are disconnected.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// Two pins can join only when their directions differ: an output offered another output gets
// VFW_E_INVALID_DIRECTION. Derived pins extend this test and may pick up interfaces of the peer in
// it, which is why callers run BreakConnect even when it fails.
HRESULT CBasePin::CheckConnect(IPin *pPin)
{
    PIN_DIRECTION pd;
    HRESULT hr = pPin->QueryDirection(&pd);
    if (FAILED(hr))
        return hr;
    if (pd == m_dir)
        return VFW_E_INVALID_DIRECTION;
    return S_OK;
}

// Other success codes are folded into S_OK, so callers see either S_OK or a failure.
HRESULT CBasePin::SetMediaType(const CMediaType *pmt)
{
    HRESULT hr = m_mt.Set(*pmt);
    return FAILED(hr) ? hr : S_OK;
}

// This default makes the type list empty: the enumerator stops at the first result that is not
// S_OK. A pin that prefers certain types overrides it and answers by index, starting at 0.
HRESULT CBasePin::GetMediaType(int, CMediaType *) { return E_UNEXPECTED; }

// These codes mean that a type was turned down, as opposed to something going wrong. The search
// loops use the difference to keep a more telling error for the caller.
static bool IsRefusal(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }

// Tries one type from end to end: check the peer, check the type, store it, let the peer accept
// it, then complete on this side. Any failure undoes the steps taken, so the next type can be
// tried from a clean state. The caller holds the pin lock.
HRESULT CBasePin::AttemptConnection(IPin *pReceivePin, const CMediaType *pmt)
{
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // CheckConnect may already have taken a reference, as the output pin does with
        // IMemInputPin, and BreakConnect gives it back.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr == S_OK) {
        // The peer is recorded before the type is set and before ReceiveConnection, so that code
        // called from those steps already sees a connected pin.
        m_Connected = pReceivePin;
        m_Connected->AddRef();
        hr = SetMediaType(pmt);
        if (SUCCEEDED(hr)) {
            hr = pReceivePin->ReceiveConnection(static_cast<IPin *>(this), pmt);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(pReceivePin);
                if (SUCCEEDED(hr))
                    return hr;
                // The peer has accepted by now and holds a reference to this pin, so it must be
                // told to let go before this side forgets it.
                pReceivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        // S_FALSE from CheckMediaType also counts as a refusal. Without this mapping it would be
        // returned as a success code although nothing was connected.
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (m_Connected != nullptr) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    // Here m_Connected is already null, while Disconnect calls BreakConnect with it still set. An
    // override therefore has to cope with both.
    BreakConnect();
    return hr;
}

// Walks one enumerator until a type connects. When none does, the first failure that was not a
// plain refusal is returned: if type 1 gives VFW_E_NO_TRANSPORT and type 2 gives E_FAIL, the
// caller gets VFW_E_NO_TRANSPORT. With refusals alone the answer is VFW_E_NO_ACCEPTABLE_TYPES.
HRESULT CBasePin::TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum)
{
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr))
        return hr;
    HRESULT hrFailure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE *pMediaType = nullptr;
        ULONG ulMediaCount = 0;
        hr = pEnum->Next(1, &pMediaType, &ulMediaCount);
        // The normal way out when the list is exhausted, and also the exit for an enumerator that
        // fails or has gone out of sync.
        if (hr != S_OK || ulMediaCount != 1 || pMediaType == nullptr) {
            if (pMediaType != nullptr)
                DeleteMediaType(pMediaType);
            return hrFailure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : hrFailure;
        }
        CMediaType *pType = static_cast<CMediaType *>(pMediaType);
        // A partial type from the caller acts as a filter on the list; null lets every entry
        // through.
        if (pmt == nullptr || pType->MatchesPartial(pmt)) {
            hr = AttemptConnection(pReceivePin, pType);
            if (FAILED(hr) && SUCCEEDED(hrFailure) && !IsRefusal(hr))
                hrFailure = hr;
        } else {
            // At this point hr still holds S_OK from Next, so it has to be overwritten, or the
            // test below would report a connection that was not made.
            hr = VFW_E_NO_ACCEPTABLE_TYPES;
        }
        // Next handed over ownership of the type, so it is freed on each pass, after the attempt
        // has finished with it.
        DeleteMediaType(pMediaType);
        if (hr == S_OK)
            return hr;
    }
}

HRESULT CBasePin::AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt)
{
    // A fully specified type leaves nothing to search for, so it gets a single attempt and its own
    // error goes back to the caller.
    if (pmt != nullptr && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int i = 0; i < 2; i++) {
        IEnumMediaTypes *pEnum = nullptr;
        HRESULT hr;
        // The flag picks the order of the two passes. With false (0), pass 0 uses the receiver's
        // list and pass 1 this pin's own; with true (1), pass 0 uses our own and pass 1 the
        // receiver's.
        if (i == (int)m_bTryMyTypesFirst)
            hr = pReceivePin->EnumMediaTypes(&pEnum);
        else
            hr = EnumMediaTypes(&pEnum);
        if (SUCCEEDED(hr) && pEnum != nullptr) {
            hr = TryMediaTypes(pReceivePin, pmt, pEnum);
            pEnum->Release();
            if (SUCCEEDED(hr))
                return S_OK;
            // Refusals and empty lists leave the default error in place. If both passes fail for
            // other reasons, the later one is reported.
            if (!IsRefusal(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES)
                hrFailure = hr;
        }
    }
    return hrFailure;
}

STDMETHODIMP CBasePin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt)
{
    if (pReceivePin == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    if (m_Connected != nullptr)
        return VFW_E_ALREADY_CONNECTED;
    // A running or paused filter may be connected only if the pin has opted in through
    // m_bCanReconnectWhenActive.
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;
    // A caller's type is only read; wrap it without copying the format.
    CMediaType typeCopy;
    const CMediaType *ptype = nullptr;
    if (pmt != nullptr) {
        if (FAILED(typeCopy.Set(*pmt)))
            return E_OUTOFMEMORY;
        ptype = &typeCopy;
    }
    return AgreeMediaType(pReceivePin, ptype);
}

// The accepting half of a connection, called from the other pin's AttemptConnection. It repeats
// the direction and type checks from this side, since the connector has only asked its own
// CheckMediaType. The peer is stored only after both pass.
STDMETHODIMP CBasePin::ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt)
{
    if (pConnector == nullptr || pmt == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    if (m_Connected != nullptr)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped() && !m_bCanReconnectWhenActive)
        return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType type;
    if (FAILED(type.Set(*pmt))) {
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    hr = CheckMediaType(&type);
    if (hr != S_OK) {
        BreakConnect();
        // As in AttemptConnection, a success code other than S_OK is a refusal here and must not
        // reach the connector as success.
        if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG)
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        return hr;
    }
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&type);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr))
            return S_OK;
    }
    // Both SetMediaType and CompleteConnect failures end up here, with the peer's reference still
    // to be returned.
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

// Ends this side of the connection only; the other pin needs its own call. S_FALSE tells the
// caller that there was nothing to disconnect.
STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock cObjectLock(m_pLock);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    if (m_Connected == nullptr)
        return S_FALSE;
    // If this fails, m_Connected is kept and the pin still counts as connected, so the call can be
    // repeated.
    HRESULT hr = BreakConnect();
    if (FAILED(hr))
        return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pPin)
{
    if (pPin == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    IPin *pConnected = m_Connected;
    *pPin = pConnected;
    if (pConnected == nullptr)
        return VFW_E_NOT_CONNECTED;
    // The reference is added under the lock, so a Disconnect on another thread cannot release the
    // peer between reading the pointer and counting it.
    pConnected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    if (m_Connected == nullptr) {
        // Zeroing leaves the caller with an empty type, not uninitialised pointers, if it goes on
        // to free the structure.
        memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    // The filter pointer goes out with a reference that the caller must release.
    pInfo->pFilter = m_pFilter;
    if (m_pFilter != nullptr)
        m_pFilter->AddRef();
    WCopy(pInfo->achName, MAX_PIN_NAME, m_pName != nullptr ? m_pName : u"");
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *pPinDir)
{
    if (pPinDir == nullptr)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr)
        return E_POINTER;
    *Id = WDupTask(m_pName != nullptr ? m_pName : u"");
    return *Id != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return E_POINTER;
    CMediaType type;
    if (FAILED(type.Set(*pmt)))
        return E_OUTOFMEMORY;
    HRESULT hr = CheckMediaType(&type);
    // A failure becomes S_FALSE, so a refused type reads as "no" and not as an error; success
    // codes pass unchanged.
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    CEnumMediaTypes *pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    *ppEnum = pEnum;
    if (pEnum == nullptr)
        return E_OUTOFMEMORY;
    // A new enumerator starts with a count of zero, so this call creates the reference that the
    // caller owns.
    pEnum->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

// Values are stored without taking the pin lock. Until the first call the segment runs from its
// default start to MAX_TIME at rate 1.0.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter *, Quality) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::SetSink(IQualityControl *piqc)
{
    CAutoLock cObjectLock(m_pLock);
    // The sink is stored without AddRef, so it has to stay alive until it is replaced or cleared
    // with null.
    m_pQSink = piqc;
    return S_OK;
}

// ---------------------------------------------------------------- CEnumMediaTypes

CEnumMediaTypes::CEnumMediaTypes(CBasePin *pPin, CEnumMediaTypes *pEnumMediaTypes)
    : m_Position(0), m_pPin(pPin), m_Version(0), m_cRef(0)
{
    // Holding the pin, and through it the filter, keeps GetMediaType callable for as long as the
    // enumerator exists.
    m_pPin->AddRef();
    if (pEnumMediaTypes == nullptr) {
        m_Version = m_pPin->GetMediaTypeVersion();
    } else {
        // A clone takes over the source's version as well as its position, so it goes out of sync
        // at the same change of the type list.
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumMediaTypes) || IsEqualIID(riid, IID_IUnknown))
        return GetInterface(static_cast<IEnumMediaTypes *>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release()
{
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    // The local copy is returned because the members are gone once the object has deleted itself.
    return (ULONG)cRef;
}

// Hands out up to cMediaTypes types, each owned by the caller afterwards. If two are left and five
// are asked for, two are stored, the count is 2 and the result is S_FALSE.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched)
{
    if (ppMediaTypes == nullptr)
        return E_POINTER;
    // Without a count the caller could not tell how many entries were filled, so null is allowed
    // only when at most one is requested.
    if (pcFetched == nullptr && cMediaTypes > 1)
        return E_POINTER;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    // A changed version means the indexes may now refer to other types. The caller must call Reset
    // before going on.
    if (m_Version != m_pPin->GetMediaTypeVersion())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG cFetched = 0;
    while (cFetched < cMediaTypes) {
        CMediaType cmt;
        HRESULT hr = m_pPin->GetMediaType(m_Position, &cmt);
        if (hr != S_OK)
            break;
        m_Position++;
        AM_MEDIA_TYPE *pmt = CreateMediaType(&cmt);
        if (pmt == nullptr)
            break;
        ppMediaTypes[cFetched++] = pmt;
    }
    if (pcFetched != nullptr)
        *pcFetched = cFetched;
    return cFetched == cMediaTypes ? S_OK : S_FALSE;
}

// Advances by asking the pin for each type, since the length of the list is not known. On S_FALSE
// the position stays at the end of the list: skipping 5 with 3 left moves it by 3.
STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes)
{
    if (m_Version != m_pPin->GetMediaTypeVersion())
        return VFW_E_ENUM_OUT_OF_SYNC;
    while (cMediaTypes > 0) {
        CMediaType cmt;
        if (m_pPin->GetMediaType(m_Position, &cmt) != S_OK)
            return S_FALSE;
        m_Position++;
        cMediaTypes--;
    }
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset()
{
    m_Position = 0;
    // Taking the current version is what brings an out-of-sync enumerator back into use.
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    if (m_Version != m_pPin->GetMediaTypeVersion()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    CEnumMediaTypes *pEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    *ppEnum = pEnum;
    if (pEnum == nullptr)
        return E_OUTOFMEMORY;
    pEnum->AddRef();
    return S_OK;
}

// ---------------------------------------------------------------- CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT), m_pAllocator(nullptr), m_pInputPin(nullptr)
{
}

// Runs once both sides have agreed on a type. It depends on CheckConnect having filled
// m_pInputPin; an allocator chosen here is kept in m_pAllocator until BreakConnect.
HRESULT CBaseOutputPin::CompleteConnect(IPin *) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::CheckConnect(IPin *pPin)
{
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr))
        return hr;
    // The reference gained here lasts for the whole connection and carries the sample traffic.
    // BreakConnect releases it, also between attempts with different types.
    hr = pPin->QueryInterface(IID_IMemInputPin, (void **)&m_pInputPin);
    if (FAILED(hr) || m_pInputPin == nullptr) {
        m_pInputPin = nullptr;
        return VFW_E_NO_TRANSPORT;
    }
    return S_OK;
}

// Used both for undoing a failed attempt and for a real disconnect, so either pointer may be null.
// If Decommit fails it returns early with both pointers still held.
HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator != nullptr) {
        HRESULT hr = m_pAllocator->Decommit();
        if (FAILED(hr))
            return hr;
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator **ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

// Agrees on an allocator in two rounds, first the input pin's, then one from InitAllocator. A
// round succeeds only if DecideBufferSize and NotifyAllocator both do. On success *ppAlloc keeps
// one reference for this pin; on failure it is null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc)
{
    if (pPin == nullptr || ppAlloc == nullptr)
        return E_POINTER;
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES prop = {};
    // The result is ignored on purpose of the zeroed structure: an input pin may answer E_NOTIMPL,
    // as CBaseInputPin does, and prop then stays at zero except for the alignment, which becomes
    // 1.
    pPin->GetAllocatorRequirements(&prop);
    if (prop.cbAlign == 0)
        prop.cbAlign = 1;

    // The input pin's allocator first.
    HRESULT hr = pPin->GetAllocator(ppAlloc);
    if (SUCCEEDED(hr) && *ppAlloc != nullptr) {
        hr = DecideBufferSize(*ppAlloc, &prop);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr))
                return S_OK;
        }
    }
    // The rejected allocator has to be released before the same pointer is filled again, or its
    // reference would be lost.
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    // Else our own.
    hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr) && *ppAlloc != nullptr) {
        hr = DecideBufferSize(*ppAlloc, &prop);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr))
                return S_OK;
        }
    }
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    // The error comes from the second round. VFW_E_NO_ALLOCATOR covers an InitAllocator that
    // reports success but delivers null.
    return FAILED(hr) ? hr : VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime,
                                          REFERENCE_TIME *pEndTime, DWORD dwFlags)
{
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Samples travel through IMemInputPin, while end of stream, flushes and new segments go through
// the connected IPin. A result of S_FALSE from a CBaseInputPin means that it is flushing.
HRESULT CBaseOutputPin::Deliver(IMediaSample *pSample)
{
    if (m_pInputPin == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    if (m_Connected == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush()
{
    if (m_Connected == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush()
{
    if (m_Connected == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate)
{
    if (m_Connected == nullptr)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}

HRESULT CBaseOutputPin::Active()
{
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    // Buffers can be obtained only from a committed allocator, so this must run before the first
    // GetDeliveryBuffer; Inactive reverses it.
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive()
{
    m_bRunTimeError = FALSE;
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// These calls travel downstream and belong on input pins. An output pin passes them on with its
// Deliver methods and refuses to receive them.
STDMETHODIMP CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }
STDMETHODIMP CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }

// ---------------------------------------------------------------- CBaseInputPin

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT), m_pAllocator(nullptr), m_bReadOnly(FALSE),
      m_bFlushing(FALSE)
{
}

CBaseInputPin::~CBaseInputPin()
{
    if (m_pAllocator != nullptr) {
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMemInputPin))
        return GetInterface(static_cast<IMemInputPin *>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator **ppAllocator)
{
    if (ppAllocator == nullptr)
        return E_POINTER;
    *ppAllocator = nullptr;
    CAutoLock cObjectLock(m_pLock);
    // Created on first demand and then kept, so repeated calls during one connection return the
    // same object. BreakConnect drops it, and the next connection starts with a new one.
    if (m_pAllocator == nullptr) {
        HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr)) {
            m_pAllocator = nullptr;
            return hr;
        }
    }
    *ppAllocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly)
{
    if (pAllocator == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    IMemAllocator *pOldAllocator = m_pAllocator;
    // The new allocator is counted before the old one is released, because they are often the same
    // object: DecideAllocator passes back what GetAllocator returned.
    pAllocator->AddRef();
    m_pAllocator = pAllocator;
    if (pOldAllocator != nullptr)
        pOldAllocator->Release();
    m_bReadOnly = (BYTE)bReadOnly;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

// The order of tests decides the answer. A flush is checked before the run-time error, so a pin in
// both conditions returns S_FALSE and not a failure. Callers must compare with S_OK, since S_FALSE
// also means that the data is not wanted.
HRESULT CBaseInputPin::CheckStreaming()
{
    if (!IsConnected())
        return VFW_E_NOT_CONNECTED;
    if (IsStopped())
        return VFW_E_WRONG_STATE;
    if (m_bFlushing)
        return S_FALSE;
    if (m_bRunTimeError)
        return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // A sample that announces a new type must carry one we accept.
    AM_MEDIA_TYPE *pmt = nullptr;
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) {
        CMediaType type;
        HRESULT hrSet = type.Set(*pmt);
        DeleteMediaType(pmt);
        if (FAILED(hrSet) || CheckMediaType(&type) != S_OK) {
            // End of stream goes first, while m_bRunTimeError is still clear: an override that
            // calls CheckStreaming, such as the renderer's pin, would otherwise refuse it.
            EndOfStream();
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            // From here on CheckStreaming turns samples away, until EndFlush or Inactive clears
            // the flag.
            m_bRunTimeError = TRUE;
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

// Stops at the first result other than S_OK and leaves that sample out of the count. If the third
// of five returns S_FALSE, the count is 2 and S_FALSE is returned. With zero or fewer samples the
// result is S_OK.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed)
{
    if (pSamples == nullptr || nSamplesProcessed == nullptr)
        return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (nSamples-- > 0) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK)
            break;
        (*nSamplesProcessed)++;
    }
    return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush()
{
    CAutoLock cObjectLock(m_pLock);
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush()
{
    CAutoLock cObjectLock(m_pLock);
    m_bFlushing = FALSE;
    // A flush also forgives an earlier streaming error, so that new data is accepted after a seek.
    m_bRunTimeError = FALSE;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect()
{
    if (m_pAllocator != nullptr) {
        HRESULT hr = m_pAllocator->Decommit();
        if (FAILED(hr))
            return hr;
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Inactive()
{
    m_bRunTimeError = FALSE;
    if (m_pAllocator == nullptr)
        return VFW_E_NO_ALLOCATOR;
    m_bFlushing = FALSE;
    return m_pAllocator->Decommit();
}

STDMETHODIMP CBaseInputPin::Notify(IBaseFilter *, Quality q) { return PassNotify(q); }

// Quality messages go to the sink if one is set, otherwise upstream to the connected pin. With
// neither, the result is VFW_E_NOT_FOUND.
HRESULT CBaseInputPin::PassNotify(Quality &q)
{
    if (m_pQSink != nullptr)
        return m_pQSink->Notify(m_pFilter, q);
    HRESULT hr = VFW_E_NOT_FOUND;
    if (m_Connected != nullptr) {
        IQualityControl *pIQC = nullptr;
        hr = m_Connected->QueryInterface(IID_IQualityControl, (void **)&pIQC);
        if (SUCCEEDED(hr) && pIQC != nullptr) {
            hr = pIQC->Notify(m_pFilter, q);
            pIQC->Release();
        }
    }
    return hr;
}
