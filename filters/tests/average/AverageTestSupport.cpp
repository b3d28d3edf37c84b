// Helpers of the average filter tests.
#include "AverageTestSupport.h"

#include <cstring>

namespace avgtest {

namespace {

// {3B6F8A41-52C7-4D19-9E0B-7A1C2D3E4F50}, {3B6F8A41-52C7-4D19-9E0B-7A1C2D3E4F51}
constexpr CLSID kBlockSourceClsid = {0x3B6F8A41, 0x52C7, 0x4D19, {0x9E, 0x0B, 0x7A, 0x1C, 0x2D, 0x3E, 0x4F, 0x50}};
constexpr CLSID kSummaryCollectorClsid = {0x3B6F8A41, 0x52C7, 0x4D19, {0x9E, 0x0B, 0x7A, 0x1C, 0x2D, 0x3E, 0x4F, 0x51}};

class CBlockPin : public CSourceStream
{
public:
    CBlockPin(CSource *pFilter, const NvWaveFormat &format, std::vector<WaveBlock> blocks, ULONG formatLength,
              HRESULT *phr)
        : CSourceStream(NAME("block pin"), phr, pFilter, u"Out"), m_format(format), m_blocks(std::move(blocks)),
          m_formatLength(formatLength)
    {
    }

protected:
    HRESULT GetMediaType(CMediaType *pmt) override
    {
        BYTE *p = pmt->AllocFormatBuffer(m_formatLength);
        if (!p)
            return E_OUTOFMEMORY;
        std::memcpy(p, &m_format, std::min<size_t>(m_formatLength, sizeof m_format));
        pmt->SetType(&MEDIATYPE_NvWaveData);
        pmt->SetSubtype(&GUID_NULL);
        return S_OK;
    }

    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override
    {
        pRequest->cBuffers = 1;
        pRequest->cbBuffer = static_cast<LONG>(NV_WAVE_SAMPLE_SIZE);
        ALLOCATOR_PROPERTIES actual = {};
        return pAlloc->SetProperties(pRequest, &actual);
    }

    HRESULT OnThreadStartPlay() override
    {
        m_next = 0;
        return S_OK;
    }

    HRESULT FillBuffer(IMediaSample *pSample) override
    {
        if (m_next >= m_blocks.size())
            return S_FALSE;
        const WaveBlock &block = m_blocks[m_next++];
        BYTE *p = nullptr;
        pSample->GetPointer(&p);
        const int32_t n = static_cast<int32_t>(block.size());
        std::memcpy(p, &n, sizeof n);
        for (size_t j = 0; j < block.size(); ++j) {
            BYTE *rec = p + offsetof(NvWaveSample, records) + j * NV_WAVE_RECORD_SIZE;
            std::memcpy(rec + offsetof(NvWaveRecord, sampleStamp), &block[j].stamp, sizeof(LONG));
            std::memcpy(rec + offsetof(NvWaveRecord, values), block[j].values.data(),
                        block[j].values.size() * sizeof(double));
        }
        return S_OK;
    }

private:
    NvWaveFormat m_format;
    std::vector<WaveBlock> m_blocks;
    ULONG m_formatLength;
    size_t m_next = 0;
};

} // namespace

CBlockSource::CBlockSource(const NvWaveFormat &format, std::vector<WaveBlock> blocks, ULONG formatLength,
                           HRESULT *phr)
    : CSource(NAME("block source"), nullptr, kBlockSourceClsid, phr)
{
    new CBlockPin(this, format, std::move(blocks), formatLength, phr); // adds itself
}

IPin *CBlockSource::Pin()
{
    return GetPin(0);
}

NvSummaryHeader Summary::Header() const
{
    NvSummaryHeader h = {};
    if (bytes.size() >= sizeof h)
        std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

const NvSummaryRecord &Summary::Record(size_t k) const
{
    return *NvSummaryRecordAt(bytes.data(), k);
}

CSummaryCollector::CSummaryCollector(HRESULT *phr)
    : CBaseRenderer(kSummaryCollectorClsid, NAME("summary collector"), nullptr, phr)
{
}

HRESULT CSummaryCollector::CheckMediaType(const CMediaType *pmt)
{
    return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvSummaryData) ? S_OK : E_FAIL;
}

HRESULT CSummaryCollector::SetMediaType(const CMediaType *pmt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_format = NvSummaryFormat{};
    if (pmt->FormatLength() >= sizeof(NvSummaryFormat))
        std::memcpy(&m_format, pmt->Format(), sizeof m_format);
    return S_OK;
}

HRESULT CSummaryCollector::DoRenderSample(IMediaSample *pSample)
{
    BYTE *p = nullptr;
    if (FAILED(pSample->GetPointer(&p)) || !p)
        return E_POINTER;
    Summary s;
    s.size = pSample->GetSize();
    s.bytes.assign(p, p + s.size);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.push_back(std::move(s));
    return S_OK;
}

NvSummaryFormat CSummaryCollector::Format()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_format;
}

std::vector<Summary> CSummaryCollector::Samples()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

void CSummaryCollector::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.clear();
}

IPin *FilterPin(IBaseFilter *pFilter, int n)
{
    IEnumPins *pEnum = nullptr;
    if (!pFilter || FAILED(pFilter->EnumPins(&pEnum)) || !pEnum)
        return nullptr;
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    if (n > 0)
        pEnum->Skip(n);
    if (pEnum->Next(1, &pPin, &fetched) != S_OK)
        pPin = nullptr;
    pEnum->Release();
    return pPin;
}

CAverageGraph::CAverageGraph(IBaseFilter *pSource, IBaseFilter *pFilter, CSummaryCollector *pCollector)
    : m_pSource(pSource), m_pFilter(pFilter), m_pCollector(pCollector)
{
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&m_pGraph)))) {
        ADD_FAILURE() << "no filter graph";
        m_pGraph = nullptr;
        return;
    }
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(m_pSource, u"source"));
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(m_pFilter, u"average"));
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(static_cast<IBaseFilter *>(m_pCollector), u"collector"));
}

CAverageGraph::~CAverageGraph()
{
    if (!m_pGraph)
        return;
    m_pGraph->RemoveFilter(static_cast<IBaseFilter *>(m_pCollector));
    m_pGraph->RemoveFilter(m_pFilter);
    m_pGraph->RemoveFilter(m_pSource);
    m_pGraph->Release();
}

HRESULT CAverageGraph::ConnectInput()
{
    if (!m_pGraph)
        return E_FAIL;
    IPin *pOut = FilterPin(m_pSource, 0);
    IPin *pIn = FilterPin(m_pFilter, 0);
    const HRESULT hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
    if (pOut)
        pOut->Release();
    if (pIn)
        pIn->Release();
    return hr;
}

HRESULT CAverageGraph::ConnectOutput()
{
    if (!m_pGraph)
        return E_FAIL;
    IPin *pOut = FilterPin(m_pFilter, 1);
    IPin *pIn = static_cast<IPin *>(m_pCollector->GetPin(0));
    const HRESULT hr = pOut && pIn ? m_pGraph->ConnectDirect(pOut, pIn, nullptr) : E_FAIL;
    if (pOut)
        pOut->Release();
    return hr;
}

srctest::RunResult CAverageGraph::Run()
{
    srctest::RunResult r;
    if (!m_pGraph)
        return r;
    IMediaControl *pControl = nullptr;
    IMediaEvent *pEvents = nullptr;
    m_pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&pControl));
    m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&pEvents));
    if (pControl && pEvents) {
        r.hrRun = pControl->Run();
        EXPECT_TRUE(SUCCEEDED(r.hrRun));
        EXPECT_EQ(S_OK, pEvents->WaitForCompletion(10000, &r.completion)) << "the stream did not end";
        pControl->Stop();
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            r.events.push_back({code, p1});
            pEvents->FreeEventParams(code, p1, p2);
        }
    } else {
        ADD_FAILURE() << "no media control";
    }
    if (pControl)
        pControl->Release();
    if (pEvents)
        pEvents->Release();
    return r;
}

std::vector<WaveBlock> Blocks(const std::vector<WaveRow> &rows, size_t n)
{
    std::vector<WaveBlock> blocks;
    for (size_t i = 0; i < rows.size(); i += n)
        blocks.emplace_back(rows.begin() + i, rows.begin() + std::min(rows.size(), i + n));
    return blocks;
}

} // namespace avgtest
