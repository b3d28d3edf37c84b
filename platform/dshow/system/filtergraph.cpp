// The filter graph manager: holds the filters, connects pins directly,
// changes the state of every filter (downstream filters first), owns the
// default reference clock and collects filter events for the host.
//
// Locks: m_csGraph guards the filter list, the state and the clock; it is
// held across state changes (host threads). Events from filters arrive on
// any thread and take only m_evMutex, never m_csGraph, so a filter may
// report while the host waits in a state change.
//
// Decisions: Run or Pause from stopped with any unconnected pin in the
// graph fails with VFW_E_NOT_CONNECTED and changes nothing. EC_COMPLETE is
// passed to the host once every renderer (a filter with input pins and no
// output pins, or any filter that reports EC_COMPLETE) has reported it; a
// graph without renderers completes as soon as it runs. EC_ERRORABORT and
// EC_USERABORT are passed on at once and end WaitForCompletion.
#include "system.h"
#include "../src/wstr.h"
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <stdio.h>
#include <vector>
#include <chrono>
#include <functional>

using namespace nvkit;

namespace {

IUnknown *Identity(IUnknown *p)
{
    IUnknown *pUnk = nullptr;
    if (p == nullptr || FAILED(p->QueryInterface(IID_IUnknown, (void **)&pUnk)) || pUnk == nullptr)
        return p;
    pUnk->Release(); // identity only: the caller keeps its own reference
    return pUnk;
}

// AddRef'd pins, released when the list goes (also when an allocation throws).
struct PinList : std::vector<IPin *> {
    PinList() = default;
    PinList(PinList &&o) noexcept : std::vector<IPin *>(std::move(o)) { o.clear(); }
    PinList(const PinList &) = delete;
    PinList &operator=(const PinList &) = delete;
    ~PinList()
    {
        for (IPin *p : *this)
            p->Release();
    }
};

// Collects a filter's pins (AddRef'd).
PinList PinsOf(IBaseFilter *pFilter)
{
    PinList pins;
    IEnumPins *pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum)) || pEnum == nullptr)
        return pins;
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    try {
        while (pEnum->Next(1, &pPin, &fetched) == S_OK && fetched == 1) {
            pins.push_back(pPin);
            pPin = nullptr;
            if (pins.size() > 4096)
                break;
        }
    } catch (...) {
        if (pPin != nullptr)
            pPin->Release();
        pEnum->Release();
        throw;
    }
    pEnum->Release();
    return pins;
}

void ReleaseAll(std::vector<IPin *> &pins)
{
    for (IPin *p : pins)
        p->Release();
    pins.clear();
}

class CEnumFiltersList : public IEnumFilters {
    std::vector<IBaseFilter *> m_filters; // AddRef'd snapshot
    size_t m_pos = 0;
    volatile LONG m_cRef = 0;

public:
    explicit CEnumFiltersList(const std::vector<IBaseFilter *> &filters, size_t pos = 0) : m_filters(filters), m_pos(pos)
    {
        for (IBaseFilter *f : m_filters)
            f->AddRef();
    }
    virtual ~CEnumFiltersList()
    {
        for (IBaseFilter *f : m_filters)
            f->Release();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IEnumFilters) || IsEqualIID(riid, IID_IUnknown))
            return GetInterface(static_cast<IEnumFilters *>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG c = InterlockedDecrement(&m_cRef);
        if (c == 0)
            delete this;
        return (ULONG)c;
    }
    STDMETHODIMP Next(ULONG cFilters, IBaseFilter **ppFilter, ULONG *pcFetched) override
    {
        if (ppFilter == nullptr || (pcFetched == nullptr && cFilters > 1))
            return E_POINTER;
        ULONG n = 0;
        while (n < cFilters && m_pos < m_filters.size()) {
            ppFilter[n] = m_filters[m_pos++];
            ppFilter[n]->AddRef();
            n++;
        }
        if (pcFetched != nullptr)
            *pcFetched = n;
        return n == cFilters ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cFilters) override
    {
        if (m_filters.size() - m_pos < cFilters) {
            m_pos = m_filters.size();
            return S_FALSE;
        }
        m_pos += cFilters;
        return S_OK;
    }
    STDMETHODIMP Reset() override
    {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumFilters **ppEnum) override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        CEnumFiltersList *p = nullptr;
        try {
            p = new (std::nothrow) CEnumFiltersList(m_filters, m_pos); // the copy may throw
        } catch (...) {
            p = nullptr;
        }
        *ppEnum = p;
        if (p == nullptr)
            return E_OUTOFMEMORY;
        p->AddRef();
        return S_OK;
    }
};

class CFilterGraph : public CUnknown,
                     public IGraphBuilder,
                     public IMediaControl,
                     public IMediaEventEx,
                     public IMediaEventSink,
                     public IMediaFilter {
    struct Entry {
        IBaseFilter *pFilter; // AddRef'd
        IUnknown *pIdentity;  // not AddRef'd
        std::u16string name;
    };
    struct Event {
        LONG code;
        LONG_PTR p1;
        LONG_PTR p2;
    };

    CCritSec m_csGraph;
    std::vector<Entry> m_filters;
    FILTER_STATE m_State = State_Stopped;
    IReferenceClock *m_pClock = nullptr;
    bool m_bClockChosen = false; // the host set the clock (maybe to none)

    std::mutex m_evMutex;
    std::condition_variable m_evCV;
    std::deque<Event> m_events;
    HANDLE m_hEvent = nullptr; // set while events wait
    std::set<IUnknown *> m_renderers;
    std::set<IUnknown *> m_completed;
    bool m_bRunning = false;        // mirror of the state for waiters
    bool m_bCompletePosted = false; // EC_COMPLETE for this run went out
    HRESULT m_hrComplete = S_OK;
    LONG m_lCompletion = 0; // EC_COMPLETE / EC_ERRORABORT / EC_USERABORT once seen
    bool m_bDefaultComplete = true;
    LONG m_lNotifyFlags = 0;

    int IndexOf(IBaseFilter *pFilter)
    {
        IUnknown *id = Identity(pFilter);
        for (size_t i = 0; i < m_filters.size(); i++)
            if (m_filters[i].pIdentity == id)
                return (int)i;
        return -1;
    }

    // Downstream filters first: a filter comes after every filter it feeds.
    std::vector<IBaseFilter *> DownstreamFirst()
    {
        std::vector<IBaseFilter *> order;
        std::vector<int> mark(m_filters.size(), 0);
        std::function<void(size_t)> visit = [&](size_t i) {
            if (mark[i] != 0)
                return;
            mark[i] = 1;
            PinList pins = PinsOf(m_filters[i].pFilter);
            for (IPin *pPin : pins) {
                PIN_DIRECTION dir;
                if (FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
                    continue;
                IPin *pOther = nullptr;
                int j = -1;
                if (pPin->ConnectedTo(&pOther) == S_OK && pOther != nullptr) {
                    PIN_INFO info = {};
                    if (SUCCEEDED(pOther->QueryPinInfo(&info)) && info.pFilter != nullptr) {
                        j = IndexOf(info.pFilter);
                        info.pFilter->Release();
                    }
                    pOther->Release();
                }
                if (j >= 0)
                    visit((size_t)j);
            }
            ReleaseAll(pins);
            order.push_back(m_filters[i].pFilter);
        };
        for (size_t i = 0; i < m_filters.size(); i++)
            visit(i);
        return order;
    }

    HRESULT CheckAllConnected()
    {
        for (Entry &e : m_filters) {
            PinList pins = PinsOf(e.pFilter);
            bool ok = true;
            for (IPin *pPin : pins) {
                IPin *pOther = nullptr;
                if (pPin->ConnectedTo(&pOther) != S_OK || pOther == nullptr)
                    ok = false;
                if (pOther != nullptr)
                    pOther->Release();
            }
            ReleaseAll(pins);
            if (!ok)
                return VFW_E_NOT_CONNECTED;
        }
        return S_OK;
    }

    std::set<IUnknown *> FindRenderers()
    {
        std::set<IUnknown *> renderers;
        for (Entry &e : m_filters) {
            PinList pins = PinsOf(e.pFilter);
            bool hasIn = false, hasOut = false;
            for (IPin *pPin : pins) {
                PIN_DIRECTION dir;
                if (SUCCEEDED(pPin->QueryDirection(&dir)))
                    (dir == PINDIR_INPUT ? hasIn : hasOut) = true;
            }
            ReleaseAll(pins);
            if (hasIn && !hasOut)
                renderers.insert(e.pIdentity);
        }
        return renderers;
    }

    HRESULT EnsureClock()
    {
        if (m_bClockChosen || m_pClock != nullptr)
            return S_OK;
        HRESULT hr = S_OK;
        CUnknown *pObj = CreateSystemClock(nullptr, &hr);
        if (pObj == nullptr)
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        pObj->NonDelegatingAddRef();
        hr = pObj->NonDelegatingQueryInterface(IID_IReferenceClock, (void **)&m_pClock);
        pObj->NonDelegatingRelease();
        if (FAILED(hr))
            return hr;
        for (Entry &e : m_filters)
            e.pFilter->SetSyncSource(m_pClock);
        return S_OK;
    }

    void PushEvent(LONG code, LONG_PTR p1, LONG_PTR p2)
    {
        // m_evMutex held
        m_events.push_back(Event{code, p1, p2});
        SetEvent(m_hEvent);
    }

    void SetRunningMirror(bool bRunning, bool bNewRun, bool bFromStopped)
    {
        // Filters are asked before m_evMutex is taken: they call Notify
        // with their own locks held.
        std::set<IUnknown *> renderers;
        if (bFromStopped)
            renderers = FindRenderers();
        std::lock_guard<std::mutex> lock(m_evMutex);
        m_bRunning = bRunning;
        if (bFromStopped) {
            m_lCompletion = 0;
            m_renderers.swap(renderers);
        }
        if (bNewRun) {
            m_completed.clear();
            m_bCompletePosted = false;
            m_hrComplete = S_OK;
            if (m_lCompletion == EC_COMPLETE)
                m_lCompletion = 0;
        }
        m_evCV.notify_all();
    }

    void CheckComplete()
    {
        // m_evMutex held
        if (m_bCompletePosted || !m_bRunning)
            return;
        for (IUnknown *r : m_renderers)
            if (m_completed.count(r) == 0)
                return;
        m_bCompletePosted = true;
        if (m_bDefaultComplete)
            PushEvent(EC_COMPLETE, m_hrComplete, 0);
        if (m_lCompletion == 0)
            m_lCompletion = EC_COMPLETE;
        m_evCV.notify_all();
    }

    HRESULT StopInternal()
    {
        if (m_State == State_Stopped)
            return S_OK;
        HRESULT hr = S_OK;
        for (IBaseFilter *f : DownstreamFirst()) {
            HRESULT hrF = f->Stop();
            if (FAILED(hrF) && SUCCEEDED(hr))
                hr = hrF;
        }
        m_State = State_Stopped;
        SetRunningMirror(false, false, false);
        return hr;
    }

    HRESULT PauseInternal()
    {
        if (m_State == State_Paused)
            return S_OK;
        bool bFromStopped = (m_State == State_Stopped);
        if (bFromStopped) {
            HRESULT hr = CheckAllConnected();
            if (FAILED(hr))
                return hr;
            hr = EnsureClock();
            if (FAILED(hr))
                return hr;
            SetRunningMirror(false, false, true);
        }
        HRESULT hrResult = S_OK;
        for (IBaseFilter *f : DownstreamFirst()) {
            HRESULT hr = f->Pause();
            if (FAILED(hr)) {
                m_State = State_Paused; // so that the stop reaches every filter
                StopInternal();
                return hr;
            }
            if (hr == S_FALSE)
                hrResult = S_FALSE;
        }
        m_State = State_Paused;
        SetRunningMirror(false, false, false);
        return hrResult;
    }

    HRESULT RunInternal()
    {
        if (m_State == State_Running)
            return S_OK;
        if (m_State == State_Stopped) {
            HRESULT hr = PauseInternal();
            if (FAILED(hr))
                return hr;
        }
        REFERENCE_TIME tStart = 0;
        if (m_pClock != nullptr)
            m_pClock->GetTime(&tStart);
        // Completion of this run is counted from here.
        SetRunningMirror(true, true, false);
        for (IBaseFilter *f : DownstreamFirst()) {
            HRESULT hr = f->Run(tStart);
            if (FAILED(hr)) {
                m_State = State_Running;
                StopInternal();
                return hr;
            }
        }
        m_State = State_Running;
        std::lock_guard<std::mutex> lock(m_evMutex);
        CheckComplete(); // a graph without renderers, or all ended already
        return S_OK;
    }

    void DisconnectAll(IBaseFilter *pFilter)
    {
        PinList pins = PinsOf(pFilter);
        for (IPin *pPin : pins) {
            IPin *pOther = nullptr;
            if (pPin->ConnectedTo(&pOther) == S_OK && pOther != nullptr) {
                pOther->Disconnect();
                pOther->Release();
            }
            pPin->Disconnect();
        }
        ReleaseAll(pins);
    }

    bool InGraph(IPin *pPin)
    {
        PIN_INFO info = {};
        if (FAILED(pPin->QueryPinInfo(&info)) || info.pFilter == nullptr)
            return false;
        bool b = IndexOf(info.pFilter) >= 0;
        info.pFilter->Release();
        return b;
    }

public:
    CFilterGraph(LPUNKNOWN pUnk, HRESULT *phr) : CUnknown(NAME("Filter graph"), pUnk, phr)
    {
        m_hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        if (m_hEvent == nullptr && phr != nullptr)
            *phr = E_OUTOFMEMORY;
    }

    ~CFilterGraph() override
    {
        {
            CAutoLock lock(&m_csGraph);
            StopInternal();
            for (Entry &e : m_filters)
                DisconnectAll(e.pFilter);
            for (Entry &e : m_filters) {
                e.pFilter->JoinFilterGraph(nullptr, nullptr);
                e.pFilter->Release();
            }
            m_filters.clear();
            if (m_pClock != nullptr)
                m_pClock->Release();
            m_pClock = nullptr;
        }
        for (Event &ev : m_events)
            FreeEventParams(ev.code, ev.p1, ev.p2);
        if (m_hEvent != nullptr)
            CloseHandle(m_hEvent);
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IFilterGraph) || IsEqualIID(riid, IID_IGraphBuilder))
            return GetInterface(static_cast<IGraphBuilder *>(this), ppv);
        if (IsEqualIID(riid, IID_IMediaControl) || IsEqualIID(riid, IID_IDispatch))
            return GetInterface(static_cast<IMediaControl *>(this), ppv);
        if (IsEqualIID(riid, IID_IMediaEvent) || IsEqualIID(riid, IID_IMediaEventEx))
            return GetInterface(static_cast<IMediaEventEx *>(this), ppv);
        if (IsEqualIID(riid, IID_IMediaEventSink))
            return GetInterface(static_cast<IMediaEventSink *>(this), ppv);
        if (IsEqualIID(riid, IID_IMediaFilter) || IsEqualIID(riid, IID_IPersist))
            return GetInterface(static_cast<IMediaFilter *>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // ---- IFilterGraph

    STDMETHODIMP AddFilter(IBaseFilter *pFilter, LPCWSTR pName) override
    {
        if (pFilter == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        if (IndexOf(pFilter) >= 0)
            return E_INVALIDARG; // already in this graph
        // Everything that can run out of memory happens before the filter joins.
        Entry entry{pFilter, Identity(pFilter), std::u16string()};
        HRESULT hrName = S_OK;
        try {
            std::u16string base = pName != nullptr ? std::u16string(pName) : std::u16string(u"Filter");
            if (base.size() > MAX_FILTER_NAME - 6)
                base.resize(MAX_FILTER_NAME - 6);
            auto taken = [&](const std::u16string &n) {
                for (Entry &e : m_filters)
                    if (e.name == n)
                        return true;
                return false;
            };
            entry.name = base;
            for (int i = 1; taken(entry.name); i++) {
                if (i > 9999)
                    return VFW_E_DUPLICATE_NAME;
                char suffix[8];
                snprintf(suffix, sizeof suffix, " %04d", i);
                entry.name = base + FromAnsi(suffix);
                hrName = VFW_S_DUPLICATE_NAME;
            }
            m_filters.reserve(m_filters.size() + 1);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = pFilter->JoinFilterGraph(static_cast<IFilterGraph *>(this), entry.name.c_str());
        if (FAILED(hr))
            return hr;
        pFilter->AddRef();
        m_filters.push_back(std::move(entry));
        if (m_pClock != nullptr)
            pFilter->SetSyncSource(m_pClock);
        return hrName;
    }

    STDMETHODIMP RemoveFilter(IBaseFilter *pFilter) override
    {
        if (pFilter == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        int i = IndexOf(pFilter);
        if (i < 0)
            return VFW_E_NOT_FOUND;
        if (m_State != State_Stopped)
            return VFW_E_NOT_STOPPED;
        IBaseFilter *p = m_filters[i].pFilter;
        DisconnectAll(p);
        p->JoinFilterGraph(nullptr, nullptr);
        m_filters.erase(m_filters.begin() + i);
        p->Release();
        return S_OK;
    }

    STDMETHODIMP EnumFilters(IEnumFilters **ppEnum) override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = nullptr;
        CAutoLock lock(&m_csGraph);
        return NvNoThrow([&] {
            std::vector<IBaseFilter *> list;
            for (Entry &e : m_filters)
                list.push_back(e.pFilter);
            CEnumFiltersList *p = new (std::nothrow) CEnumFiltersList(list);
            *ppEnum = p;
            if (p == nullptr)
                return E_OUTOFMEMORY;
            p->AddRef();
            return S_OK;
        });
    }

    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter **ppFilter) override
    {
        if (ppFilter == nullptr)
            return E_POINTER;
        *ppFilter = nullptr;
        if (pName == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        for (Entry &e : m_filters) {
            if (WEqual(e.name.c_str(), pName)) {
                *ppFilter = e.pFilter;
                e.pFilter->AddRef();
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    }

    STDMETHODIMP ConnectDirect(IPin *ppinOut, IPin *ppinIn, const AM_MEDIA_TYPE *pmt) override
    {
        if (ppinOut == nullptr || ppinIn == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        if (m_State != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (!InGraph(ppinOut) || !InGraph(ppinIn))
            return VFW_E_NOT_IN_GRAPH;
        PIN_DIRECTION dOut, dIn;
        if (FAILED(ppinOut->QueryDirection(&dOut)) || FAILED(ppinIn->QueryDirection(&dIn)) || dOut != PINDIR_OUTPUT ||
            dIn != PINDIR_INPUT)
            return VFW_E_INVALID_DIRECTION;
        return ppinOut->Connect(ppinIn, pmt);
    }

    STDMETHODIMP Reconnect(IPin *ppin) override
    {
        if (ppin == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        if (m_State != State_Stopped)
            return VFW_E_NOT_STOPPED;
        IPin *pOther = nullptr;
        HRESULT hr = ppin->ConnectedTo(&pOther);
        if (FAILED(hr) || pOther == nullptr)
            return VFW_E_NOT_CONNECTED;
        AM_MEDIA_TYPE mt = {};
        hr = ppin->ConnectionMediaType(&mt);
        PIN_DIRECTION dir;
        ppin->QueryDirection(&dir);
        IPin *pOut = dir == PINDIR_OUTPUT ? ppin : pOther;
        IPin *pIn = dir == PINDIR_OUTPUT ? pOther : ppin;
        pOut->Disconnect();
        pIn->Disconnect();
        hr = pOut->Connect(pIn, SUCCEEDED(hr) ? &mt : nullptr);
        FreeMediaType(mt);
        pOther->Release();
        return hr;
    }

    STDMETHODIMP Disconnect(IPin *ppin) override
    {
        if (ppin == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        return ppin->Disconnect();
    }

    STDMETHODIMP SetDefaultSyncSource() override
    {
        CAutoLock lock(&m_csGraph);
        if (m_State != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (m_pClock != nullptr) {
            m_pClock->Release();
            m_pClock = nullptr;
        }
        m_bClockChosen = false;
        return EnsureClock();
    }

    // ---- IGraphBuilder (direct connections only)

    STDMETHODIMP Connect(IPin *ppinOut, IPin *ppinIn) override { return ConnectDirect(ppinOut, ppinIn, nullptr); }
    STDMETHODIMP Render(IPin *) override { return E_NOTIMPL; }
    STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter **ppFilter) override
    {
        if (ppFilter != nullptr)
            *ppFilter = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

    // ---- IDispatch (no type information)

    STDMETHODIMP GetTypeInfoCount(UINT *pctinfo) override
    {
        if (pctinfo == nullptr)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **ppTInfo) override
    {
        if (ppTInfo != nullptr)
            *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
        return E_NOTIMPL;
    }

    // ---- IMediaControl

    STDMETHODIMP Run() override
    {
        CAutoLock lock(&m_csGraph);
        return NvNoThrow([this] { return RunInternal(); });
    }
    STDMETHODIMP Pause() override
    {
        CAutoLock lock(&m_csGraph);
        return NvNoThrow([this] { return PauseInternal(); });
    }
    STDMETHODIMP Stop() override
    {
        CAutoLock lock(&m_csGraph);
        return NvNoThrow([this] { return StopInternal(); });
    }
    STDMETHODIMP GetState(LONG msTimeout, OAFilterState *pfs) override
    {
        if (pfs == nullptr)
            return E_POINTER;
        FILTER_STATE fs;
        HRESULT hr = GetState((DWORD)msTimeout, &fs);
        *pfs = (OAFilterState)fs;
        return hr;
    }
    STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(BSTR, IDispatch **ppUnk) override
    {
        if (ppUnk != nullptr)
            *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP get_FilterCollection(IDispatch **ppUnk) override
    {
        if (ppUnk != nullptr)
            *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP get_RegFilterCollection(IDispatch **ppUnk) override
    {
        if (ppUnk != nullptr)
            *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP StopWhenReady() override
    {
        CAutoLock lock(&m_csGraph);
        return NvNoThrow([this] {
            HRESULT hr = PauseInternal();
            if (FAILED(hr))
                return hr;
            FILTER_STATE fs;
            GetState(10000, &fs); // bounded: a source that sends nothing must not hang us
            return StopInternal();
        });
    }

    // ---- IMediaEvent / IMediaEventEx

    STDMETHODIMP GetEventHandle(OAEVENT *hEvent) override
    {
        if (hEvent == nullptr)
            return E_POINTER;
        *hEvent = (OAEVENT)m_hEvent;
        return S_OK;
    }

    STDMETHODIMP GetEvent(LONG *lEventCode, LONG_PTR *lParam1, LONG_PTR *lParam2, LONG msTimeout) override
    {
        if (lEventCode == nullptr || lParam1 == nullptr || lParam2 == nullptr)
            return E_POINTER;
        *lEventCode = 0;
        *lParam1 = 0;
        *lParam2 = 0;
        std::unique_lock<std::mutex> lock(m_evMutex);
        auto ready = [this] { return !m_events.empty(); };
        if (msTimeout < 0)
            m_evCV.wait(lock, ready);
        else if (!m_evCV.wait_for(lock, std::chrono::milliseconds(msTimeout), ready))
            return E_ABORT;
        Event ev = m_events.front();
        m_events.pop_front();
        if (m_events.empty())
            ResetEvent(m_hEvent);
        *lEventCode = ev.code;
        *lParam1 = ev.p1;
        *lParam2 = ev.p2;
        return S_OK;
    }

    /* Waits for EC_COMPLETE, EC_ERRORABORT or EC_USERABORT of the current
     * run without taking it from the event queue. E_ABORT on timeout;
     * VFW_E_WRONG_STATE when the graph is not running and nothing ended. */
    STDMETHODIMP WaitForCompletion(LONG msTimeout, LONG *pEvCode) override
    {
        if (pEvCode == nullptr)
            return E_POINTER;
        *pEvCode = 0;
        std::unique_lock<std::mutex> lock(m_evMutex);
        auto done = [this] { return m_lCompletion != 0 || !m_bRunning; };
        if (msTimeout < 0)
            m_evCV.wait(lock, done);
        else if (!m_evCV.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
            return E_ABORT;
        if (m_lCompletion == 0)
            return VFW_E_WRONG_STATE;
        *pEvCode = m_lCompletion;
        return S_OK;
    }

    STDMETHODIMP CancelDefaultHandling(LONG lEvCode) override
    {
        if (lEvCode != EC_COMPLETE)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_evMutex);
        m_bDefaultComplete = false;
        return S_OK;
    }

    STDMETHODIMP RestoreDefaultHandling(LONG lEvCode) override
    {
        if (lEvCode != EC_COMPLETE)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_evMutex);
        m_bDefaultComplete = true;
        return S_OK;
    }

    STDMETHODIMP FreeEventParams(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) override
    {
        if (lEvCode == EC_OLE_EVENT) {
            SysFreeString((BSTR)lParam1);
            SysFreeString((BSTR)lParam2);
        }
        return S_OK;
    }

    STDMETHODIMP SetNotifyWindow(OAHWND, LONG, LONG_PTR) override { return S_OK; }
    STDMETHODIMP SetNotifyFlags(LONG lNoNotifyFlags) override
    {
        if (lNoNotifyFlags != 0 && lNoNotifyFlags != AM_MEDIAEVENT_NONOTIFY)
            return E_INVALIDARG;
        m_lNotifyFlags = lNoNotifyFlags;
        return S_OK;
    }
    STDMETHODIMP GetNotifyFlags(LONG *lplNoNotifyFlags) override
    {
        if (lplNoNotifyFlags == nullptr)
            return E_POINTER;
        *lplNoNotifyFlags = m_lNotifyFlags;
        return S_OK;
    }

    // ---- IMediaEventSink (filters, any thread)

    STDMETHODIMP Notify(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) override
    {
        // Called on streaming threads: running out of memory is an HRESULT here.
        return NvNoThrow([&] { return NotifyLocked(EventCode, EventParam1, EventParam2); });
    }

    HRESULT NotifyLocked(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
    {
        std::lock_guard<std::mutex> lock(m_evMutex);
        switch (EventCode) {
        case EC_COMPLETE: {
            IUnknown *id = Identity((IBaseFilter *)EventParam2);
            if (id != nullptr) {
                m_renderers.insert(id);
                m_completed.insert(id);
            }
            if (FAILED((HRESULT)EventParam1) && SUCCEEDED(m_hrComplete))
                m_hrComplete = (HRESULT)EventParam1;
            if (!m_bDefaultComplete)
                PushEvent(EventCode, EventParam1, EventParam2);
            CheckComplete();
            break;
        }
        case EC_ERRORABORT:
        case EC_USERABORT:
            PushEvent(EventCode, EventParam1, EventParam2);
            // An abort outranks a completion that the ended stream reported first.
            if (m_lCompletion == 0 || m_lCompletion == EC_COMPLETE)
                m_lCompletion = EventCode;
            m_evCV.notify_all();
            break;
        default:
            PushEvent(EventCode, EventParam1, EventParam2);
            break;
        }
        m_evCV.notify_all();
        return S_OK;
    }

    // ---- IMediaFilter (the graph as a whole)

    STDMETHODIMP GetClassID(CLSID *pClassID) override
    {
        if (pClassID == nullptr)
            return E_POINTER;
        *pClassID = CLSID_FilterGraph;
        return S_OK;
    }
    STDMETHODIMP Run(REFERENCE_TIME) override { return Run(); }
    STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE *State) override
    {
        if (State == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        HRESULT hrResult = S_OK;
        for (Entry &e : m_filters) {
            FILTER_STATE fs;
            HRESULT hr = e.pFilter->GetState(dwMilliSecsTimeout, &fs);
            if (FAILED(hr)) {
                *State = m_State;
                return hr;
            }
            if (hr == VFW_S_STATE_INTERMEDIATE)
                hrResult = VFW_S_STATE_INTERMEDIATE;
        }
        *State = m_State;
        return hrResult;
    }
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override
    {
        CAutoLock lock(&m_csGraph);
        if (m_State != State_Stopped)
            return VFW_E_NOT_STOPPED;
        if (pClock != nullptr)
            pClock->AddRef();
        if (m_pClock != nullptr)
            m_pClock->Release();
        m_pClock = pClock;
        m_bClockChosen = true;
        for (Entry &e : m_filters)
            e.pFilter->SetSyncSource(pClock);
        return S_OK;
    }
    STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override
    {
        if (pClock == nullptr)
            return E_POINTER;
        CAutoLock lock(&m_csGraph);
        *pClock = m_pClock;
        if (m_pClock != nullptr)
            m_pClock->AddRef();
        return S_OK;
    }
};

} // namespace

CUnknown *CreateFilterGraph(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *p = new (std::nothrow) CFilterGraph(pUnk, phr);
    if (p == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return p;
}
