// CBaseFilter and the pin enumerator.
#include "amfilter.h"
#include "dllsetup.h"
#include "wstr.h"
#include <new>

using namespace nvkit;

// Implements the common part of a filter: its state, clock, graph membership and pin lookup. Stop,
// Pause and Run drive the connected pins through GetPinCount and GetPin, then record m_State, with
// m_pLock held throughout. Run stores the start time that StreamTime later subtracts from the
// clock. CEnumPins walks the same pins from outside and compares its saved version with the
// filter's, so a changed pin set is noticed. The clock is an owned reference, whereas the graph
// and its event sink are borrowed.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_State(State_Stopped), m_pClock(nullptr), m_clsid(clsid), m_pLock(pLock),
      m_pName(nullptr), m_pGraph(nullptr), m_pSink(nullptr), m_PinVersion(1)
{
}

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid, HRESULT *)
    : CBaseFilter(pName, pUnk, pLock, clsid)
{
}

CBaseFilter::~CBaseFilter()
{
    delete[] m_pName;
    if (m_pClock != nullptr) {
        m_pClock->Release();
        m_pClock = nullptr;
    }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IBaseFilter))
        return GetInterface(static_cast<IBaseFilter *>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaFilter))
        return GetInterface(static_cast<IMediaFilter *>(this), ppv);
    if (IsEqualIID(riid, IID_IPersist))
        return GetInterface(static_cast<IPersist *>(this), ppv);
    if (IsEqualIID(riid, IID_IAMovieSetup))
        return GetInterface(static_cast<IAMovieSetup *>(this), ppv);
    // Interfaces not matched here go to the base class, which answers IUnknown and nulls *ppv for
    // the rest.
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *pClsID)
{
    if (pClsID == nullptr)
        return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE *State)
{
    if (State == nullptr)
        return E_POINTER;
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *pClock)
{
    CAutoLock cObjectLock(m_pLock);
    // The new clock is referenced before the old one is released. If both are the same object and
    // this filter holds its last reference, the opposite order would destroy it.
    if (pClock != nullptr)
        pClock->AddRef();
    if (m_pClock != nullptr)
        m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

// With no clock set, this still returns S_OK and stores null. Otherwise the caller owns the added
// reference.
STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **pClock)
{
    if (pClock == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    if (m_pClock != nullptr)
        m_pClock->AddRef();
    *pClock = m_pClock;
    return S_OK;
}

// Stopping goes on past a failing pin so that the others are still made inactive, and the state
// becomes stopped regardless. The first failure is the one returned: pins giving E_FAIL and then
// E_OUTOFMEMORY yield E_FAIL.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock cObjectLock(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin *pPin = GetPin(c);
            if (pPin == nullptr)
                break;
            if (pPin->IsConnected()) {
                HRESULT hrTmp = pPin->Inactive();
                if (FAILED(hrTmp) && SUCCEEDED(hr))
                    hr = hrTmp;
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

// Pins are activated only when leaving the stopped state; going from running to paused just
// changes m_State. If a pin fails, the method returns at once with m_State still stopped, and pins
// activated earlier in the loop are not undone here.
STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock cObjectLock(m_pLock);
    if (m_State == State_Stopped) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin *pPin = GetPin(c);
            if (pPin == nullptr)
                break;
            if (pPin->IsConnected()) {
                HRESULT hr = pPin->Active();
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock cObjectLock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Passing through Pause activates the pins before they are run. Pause takes m_pLock again
        // on this thread, so the lock has to be re-entrant.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        int cPins = GetPinCount();
        for (int c = 0; c < cPins; c++) {
            CBasePin *pPin = GetPin(c);
            if (pPin == nullptr)
                break;
            if (pPin->IsConnected()) {
                HRESULT hr = pPin->Run(tStart);
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime &rtStream)
{
    if (m_pClock == nullptr)
        return VFW_E_NO_CLOCK;
    REFERENCE_TIME now = 0;
    HRESULT hr = m_pClock->GetTime(&now);
    if (FAILED(hr))
        return hr;
    // Stream time is the clock's time less the start given to Run, in 100-nanosecond units. A
    // clock at 50,000,000 with a start of 20,000,000 gives 30,000,000, or 3 seconds.
    rtStream = now - m_tStart.m_time;
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    CEnumPins *pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    *ppEnum = pEnum;
    if (pEnum == nullptr)
        return E_OUTOFMEMORY;
    // Enumerators are built with a count of 0, so this makes the caller's single reference.
    pEnum->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    int cPins = GetPinCount();
    for (int i = 0; i < cPins; i++) {
        CBasePin *pPin = GetPin(i);
        if (pPin == nullptr)
            break;
        // Pins are matched on Name(), so the first of two pins with the same name is returned.
        if (WEqual(pPin->Name(), Id)) {
            *ppPin = pPin;
            pPin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *pInfo)
{
    if (pInfo == nullptr)
        return E_POINTER;
    CAutoLock cObjectLock(m_pLock);
    WCopy(pInfo->achName, MAX_FILTER_NAME, m_pName != nullptr ? m_pName : u"");
    pInfo->pGraph = m_pGraph;
    // The caller receives its own graph reference and must release it, even though this filter
    // does not hold one itself.
    if (m_pGraph != nullptr)
        m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName)
{
    CAutoLock cObjectLock(m_pLock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (m_pGraph != nullptr) {
        // Weak reference: the graph holds us, not we the graph.
        IMediaEventSink *pSink = nullptr;
        if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventSink, (void **)&pSink)) && pSink != nullptr) {
            m_pSink = pSink;
            // The query added a reference that is dropped at once, leaving m_pSink borrowed like
            // m_pGraph. Both are cleared or replaced on the next call, and a null pGraph leaves
            // both null.
            pSink->Release();
        }
    }
    delete[] m_pName;
    m_pName = nullptr;
    if (pName != nullptr) {
        m_pName = WDupNew(pName);
        if (m_pName == nullptr) {
            // Not joined after all: keep no pointer to a graph that will not hold us.
            m_pGraph = nullptr;
            m_pSink = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *pVendorInfo)
{
    if (pVendorInfo != nullptr)
        *pVendorInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink *pSink = m_pSink;
    if (pSink == nullptr)
        return E_NOTIMPL;
    // For EC_COMPLETE the caller's second parameter is replaced by this filter's IBaseFilter
    // pointer, so the sink can tell which filter finished.
    if (EventCode == EC_COMPLETE)
        EventParam2 = (LONG_PTR) static_cast<IBaseFilter *>(this);
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin *pPin, const AM_MEDIA_TYPE *)
{
    if (m_pGraph == nullptr)
        return E_NOINTERFACE;
    return m_pGraph->Reconnect(pPin);
}

static HRESULT SetupWithOldMapper(const AMOVIESETUP_FILTER *pSetup, BOOL bRegister)
{
    HRESULT hrInit = CoInitialize(nullptr);
    IFilterMapper *pFM = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, (void **)&pFM);
    if (SUCCEEDED(hr)) {
        hr = AMovieSetupRegisterFilter(pSetup, pFM, bRegister);
        // The mapper must be released before CoUninitialize, which may tear down COM on this
        // thread.
        pFM->Release();
    }
    CoFreeUnusedLibraries();
    if (SUCCEEDED(hrInit))
        CoUninitialize();
    return hr;
}

// A filter without setup data has nothing to register and reports S_FALSE, which still passes a
// SUCCEEDED test.
STDMETHODIMP CBaseFilter::Register()
{
    const AMOVIESETUP_FILTER *pSetup = GetSetupData();
    if (pSetup == nullptr)
        return S_FALSE;
    return SetupWithOldMapper(pSetup, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister()
{
    const AMOVIESETUP_FILTER *pSetup = GetSetupData();
    if (pSetup == nullptr)
        return S_FALSE;
    return SetupWithOldMapper(pSetup, FALSE);
}

// ------------------------------------------------------------------ CEnumPins

CEnumPins::CEnumPins(CBaseFilter *pFilter, CEnumPins *pEnumPins)
    : m_Position(0), m_PinCount(0), m_pFilter(pFilter), m_Version(0), m_cRef(0)
{
    // The reference keeps the filter alive as long as the enumerator, whose methods all read
    // through m_pFilter; the destructor gives it back.
    m_pFilter->AddRef();
    if (pEnumPins == nullptr) {
        m_Version = m_pFilter->GetPinVersion();
        m_PinCount = m_pFilter->GetPinCount();
    } else {
        // A clone takes over the source's position, count and version rather than asking the
        // filter again, so it continues from the same place.
        m_Position = pEnumPins->m_Position;
        m_PinCount = pEnumPins->m_PinCount;
        m_Version = pEnumPins->m_Version;
    }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumPins) || IsEqualIID(riid, IID_IUnknown))
        return GetInterface(static_cast<IEnumPins *>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CEnumPins::Release()
{
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    return (ULONG)cRef;
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched)
{
    if (ppPins == nullptr)
        return E_POINTER;
    // Without pcFetched a caller could not learn how many pins a short read returned, so null is
    // accepted only for requests of at most one pin.
    if (pcFetched == nullptr && cPins > 1)
        return E_POINTER;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    if (m_Version != m_pFilter->GetPinVersion())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG cFetched = 0;
    while (cFetched < cPins && m_Position < m_PinCount) {
        CBasePin *pPin = m_pFilter->GetPin(m_Position++);
        if (pPin == nullptr)
            break;
        ppPins[cFetched] = pPin;
        pPin->AddRef();
        cFetched++;
    }
    if (pcFetched != nullptr)
        *pcFetched = cFetched;
    // S_FALSE marks a short read, yet the pins fetched are valid and each carries a reference to
    // release. With 3 pins and position 2, asking for 2 stores one pin and returns S_FALSE.
    return cFetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins)
{
    if (m_Version != m_pFilter->GetPinVersion())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG left = (ULONG)(m_PinCount - m_Position);
    // A skip past the end moves nothing. With 3 pins and position 2, Skip(2) returns S_FALSE and
    // stays at 2, while Skip(1) moves to 3, the end.
    if (cPins > left)
        return S_FALSE;
    m_Position += (int)cPins;
    return S_OK;
}

// Takes a fresh version and count, which is how an enumerator recovers after
// VFW_E_ENUM_OUT_OF_SYNC.
STDMETHODIMP CEnumPins::Reset()
{
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
    m_Position = 0;
    return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    if (m_Version != m_pFilter->GetPinVersion()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    CEnumPins *pEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
    *ppEnum = pEnum;
    if (pEnum == nullptr)
        return E_OUTOFMEMORY;
    pEnum->AddRef();
    return S_OK;
}
