// A filter module for the kit's tests, built like a real one: a catalogue,
// the kit's factory and exports, and three small filters.
#include "streams.h"
#include "testfilters.h"
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

HRESULT NumbersType(CMediaType *pmt)
{
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_TestNumbers);
    pmt->SetSubtype(&GUID_NULL);
    pmt->SetSampleSize(sizeof(LONG));
    return S_OK;
}

// ---- numbered source: sample k carries the LONG k, 1..count

class CNumberSource;

class CNumberStream : public CSourceStream {
    CNumberSource *m_pSource;
    LONG m_lNext = 1;

public:
    CNumberStream(HRESULT *phr, CNumberSource *pSource);
    HRESULT FillBuffer(IMediaSample *pSample) override;
    HRESULT OnThreadCreate() override;
    HRESULT GetMediaType(CMediaType *pmt) override { return NumbersType(pmt); }
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override
    {
        pRequest->cBuffers = 2;
        pRequest->cbBuffer = sizeof(LONG);
        ALLOCATOR_PROPERTIES actual;
        HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
        if (FAILED(hr))
            return hr;
        return actual.cbBuffer < (LONG)sizeof(LONG) ? E_FAIL : S_OK;
    }
    STDMETHODIMP Notify(IBaseFilter *, Quality) override { return S_OK; }
};

class CNumberSource : public CSource, public ITestProbe {
public:
    std::atomic<LONG> m_count{5}, m_failAt{0}, m_failHr{(LONG)E_FAIL}, m_creates{0}, m_fills{0}, m_timed{0}, m_createHr{S_OK};

    CNumberSource(LPUNKNOWN pUnk, HRESULT *phr) : CSource(NAME("Numbers"), pUnk, CLSID_TestNumberSource)
    {
        CAutoLock lock(&m_cStateLock);
        if (new (std::nothrow) CNumberStream(phr, this) == nullptr)
            *phr = E_OUTOFMEMORY;
    }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualIID(riid, IID_ITestProbe))
            return GetInterface(static_cast<ITestProbe *>(this), ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP SetParam(LONG id, LONG v) override
    {
        switch (id) {
        case P_COUNT: m_count = v; return S_OK;
        case P_FAIL_AT: m_failAt = v; return S_OK;
        case P_FAIL_HR: m_failHr = v; return S_OK;
        case P_TIMED: m_timed = v; return S_OK;
        case P_CREATE_HR: m_createHr = v; return S_OK;
        default: return E_INVALIDARG;
        }
    }
    STDMETHODIMP_(LONG) GetParam(LONG id) override
    {
        switch (id) {
        case P_THREAD_CREATES: return m_creates;
        case P_FILLS: return m_fills;
        default: return -1;
        }
    }
};

CNumberStream::CNumberStream(HRESULT *phr, CNumberSource *pSource)
    : CSourceStream(NAME("Numbers out"), phr, pSource, u"Numbers"), m_pSource(pSource)
{
}

HRESULT CNumberStream::OnThreadCreate()
{
    m_lNext = 1;
    m_pSource->m_creates++;
    return (HRESULT)m_pSource->m_createHr.load();
}

HRESULT CNumberStream::FillBuffer(IMediaSample *pSample)
{
    m_pSource->m_fills++;
    if (m_lNext > m_pSource->m_count)
        return S_FALSE;
    if (m_lNext == m_pSource->m_failAt)
        return (HRESULT)m_pSource->m_failHr.load();
    BYTE *p = nullptr;
    pSample->GetPointer(&p);
    if (m_pSource->m_timed) {
        REFERENCE_TIME tStart = (m_lNext - 1) * 10000, tStop = m_lNext * 10000;
        pSample->SetTime(&tStart, &tStop);
    }
    *(LONG *)p = m_lNext++;
    pSample->SetActualDataLength(sizeof(LONG));
    return S_OK;
}

// ---- doubler: out = 2 * in

class CDoubler : public CTransformFilter, public ITestProbe {
    std::atomic<LONG> m_skipOdd{0};

public:
    CDoubler(LPUNKNOWN pUnk, HRESULT *) : CTransformFilter(NAME("Doubler"), pUnk, CLSID_TestDoubler) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualIID(riid, IID_ITestProbe))
            return GetInterface(static_cast<ITestProbe *>(this), ppv);
        return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP SetParam(LONG id, LONG v) override
    {
        if (id != P_SKIP_ODD)
            return E_INVALIDARG;
        m_skipOdd = v;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetParam(LONG) override { return -1; }
    HRESULT CheckInputType(const CMediaType *mt) override
    {
        return IsEqualGUID(*mt->Type(), MEDIATYPE_TestNumbers) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT CheckTransform(const CMediaType *in, const CMediaType *out) override
    {
        return IsEqualGUID(*in->Type(), MEDIATYPE_TestNumbers) && IsEqualGUID(*out->Type(), MEDIATYPE_TestNumbers)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int i, CMediaType *pmt) override
    {
        if (i != 0)
            return VFW_S_NO_MORE_ITEMS;
        return NumbersType(pmt);
    }
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override
    {
        pRequest->cBuffers = 1;
        pRequest->cbBuffer = sizeof(LONG);
        ALLOCATOR_PROPERTIES actual;
        HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
        if (FAILED(hr))
            return hr;
        return actual.cbBuffer < (LONG)sizeof(LONG) ? E_FAIL : S_OK;
    }
    HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut) override
    {
        BYTE *pi = nullptr, *po = nullptr;
        pIn->GetPointer(&pi);
        pOut->GetPointer(&po);
        if (m_skipOdd && (*(LONG *)pi & 1) != 0)
            return S_FALSE;
        *(LONG *)po = 2 * *(LONG *)pi;
        pOut->SetActualDataLength(sizeof(LONG));
        return S_OK;
    }
};

// ---- collector: remembers every value rendered

class CCollector : public CBaseRenderer, public ITestProbe {
    std::mutex m_mutex;
    std::vector<LONG> m_values;
    std::atomic<LONG> m_accept{1}, m_starts{0}, m_stops{0}, m_stopResult{S_OK};

public:
    CCollector(LPUNKNOWN pUnk, HRESULT *phr) : CBaseRenderer(CLSID_TestCollector, NAME("Collector"), pUnk, phr) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (IsEqualIID(riid, IID_ITestProbe))
            return GetInterface(static_cast<ITestProbe *>(this), ppv);
        return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType *mt) override
    {
        if (!m_accept)
            return E_FAIL;
        return IsEqualGUID(*mt->Type(), MEDIATYPE_TestNumbers) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DoRenderSample(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        pSample->GetPointer(&p);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(*(LONG *)p);
        return S_OK;
    }
    HRESULT OnStartStreaming() override
    {
        m_starts++;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.clear();
        return S_OK;
    }
    HRESULT OnStopStreaming() override
    {
        m_stops++;
        return (HRESULT)m_stopResult.load();
    }
    STDMETHODIMP SetParam(LONG id, LONG v) override
    {
        switch (id) {
        case P_ACCEPT: m_accept = v; return S_OK;
        case P_STOP_RESULT: m_stopResult = v; return S_OK;
        default: return E_INVALIDARG;
        }
    }
    STDMETHODIMP_(LONG) GetParam(LONG id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (id == P_RECEIVED)
            return (LONG)m_values.size();
        if (id == P_STARTS)
            return m_starts;
        if (id == P_STOPS)
            return m_stops;
        if (id >= P_VALUE && id - P_VALUE < (LONG)m_values.size())
            return m_values[id - P_VALUE];
        return -1;
    }
};

template <class T> CUnknown *Create(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *p = new (std::nothrow) T(pUnk, phr);
    if (p == nullptr)
        *phr = E_OUTOFMEMORY;
    return p;
}

const AMOVIESETUP_MEDIATYPE sudNumbers = {&MEDIATYPE_TestNumbers, &GUID_NULL};
const AMOVIESETUP_PIN sudSourcePins[] = {{u"Numbers", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &sudNumbers}};
const AMOVIESETUP_PIN sudDoublerPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Output", 1, &sudNumbers},
    {u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"Input", 1, &sudNumbers}};
const AMOVIESETUP_PIN sudCollectorPins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &sudNumbers}};
const AMOVIESETUP_FILTER sudSource = {&CLSID_TestNumberSource, u"Test Number Source", MERIT_NORMAL, 1, sudSourcePins};
const AMOVIESETUP_FILTER sudDoubler = {&CLSID_TestDoubler, u"Test Doubler", MERIT_DO_NOT_USE, 2, sudDoublerPins};
const AMOVIESETUP_FILTER sudCollector = {&CLSID_TestCollector, u"Test Collector", MERIT_NORMAL, 1, sudCollectorPins};

} // namespace

CFactoryTemplate g_Templates[] = {
    {u"Test Number Source", &CLSID_TestNumberSource, Create<CNumberSource>, nullptr, &sudSource},
    {u"Test Doubler", &CLSID_TestDoubler, Create<CDoubler>, nullptr, &sudDoubler},
    {u"Test Collector", &CLSID_TestCollector, Create<CCollector>, nullptr, &sudCollector},
};
int g_cTemplates = 3;

// The module entry, as a module's application object would call it.
__attribute__((constructor)) static void TestModuleAttach()
{
    DllEntryPoint(NvGetModuleFromAddress((const void *)&TestModuleAttach), DLL_PROCESS_ATTACH, nullptr);
}

// Registration under the test category, with the kit's routines.
NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer()
{
    IFilterMapper2 *pFM2 = nullptr;
    HRESULT hr =
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, (void **)&pFM2);
    if (FAILED(hr))
        return hr;
    hr = pFM2->CreateCategory(CLSID_TestCategory, MERIT_DO_NOT_USE, u"Test Filters");
    pFM2->Release();
    if (FAILED(hr))
        return hr;
    return NvDllRegisterServer2(TRUE, &CLSID_TestCategory);
}

NV_KIT_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return NvDllRegisterServer2(FALSE, &CLSID_TestCategory); }
