// The whole road into the epoch file: a night made by nvstudy make, streamed
// by the registered source through the registered average filter into the
// registered writer, with the real epoch file component. The summary samples
// the same study gives on a collecting renderer are what the file must hold.
#include "SourceTestSupport.h"

#include <EpochFileReader.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

using namespace srctest;

namespace {

// {4D2A7C19-6E3B-4F85-A1D0-9B8C7E6F5A42}
constexpr CLSID kSummaryCollectorClsid = {0x4D2A7C19, 0x6E3B, 0x4F85, {0xA1, 0xD0, 0x9B, 0x8C, 0x7E, 0x6F, 0x5A, 0x42}};

template <class T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

// A renderer that keeps every summary sample's bytes (on the streaming thread).
class CSummaryCollector : public CBaseRenderer
{
public:
    explicit CSummaryCollector(HRESULT *phr)
        : CBaseRenderer(kSummaryCollectorClsid, NAME("summary collector"), nullptr, phr)
    {
    }
    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvSummaryData) ? S_OK : E_FAIL;
    }
    HRESULT DoRenderSample(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || !p)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_samples.emplace_back(p, p + pSample->GetActualDataLength());
        return S_OK;
    }
    std::vector<std::vector<BYTE>> Samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<BYTE>> m_samples;
};

class WriterStudyTest : public SourceTest
{
protected:
    void SetUp() override
    {
        SourceTest::SetUp();
        void *module = dlopen(NV_TEST_EPOCHSTORE_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, module) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
        ASSERT_NE(nullptr, reg);
        ASSERT_EQ(S_OK, reg());
    }

    // A loaded source and an average filter summarising every channel the
    // source offers (one reference each, the caller's).
    void MakeChain(IBaseFilter **ppSource, IBaseFilter **ppAverage)
    {
        *ppSource = CreateSource();
        ASSERT_NE(nullptr, *ppSource);
        ASSERT_EQ(S_OK, Load(*ppSource, Path("night.eeg")));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NvAverageFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void **>(ppAverage)));
        INvFileSource *pFile = Query<INvFileSource>(*ppSource, IID_INvFileSource);
        INvSummaryFilter *pSummary = Query<INvSummaryFilter>(*ppAverage, IID_INvSummaryFilter);
        ASSERT_TRUE(pFile && pSummary);
        LONG channels = 0;
        EXPECT_EQ(S_OK, pFile->get_ChannelCount(&channels));
        for (LONG i = 0; i < channels; ++i) {
            BSTR label = nullptr;
            GUID type = GUID_NULL;
            EXPECT_EQ(S_OK, pFile->GetChannelInfo(i, &label, &type));
            SysFreeString(label);
            EXPECT_EQ(S_OK, pSummary->AddChannel(i, type));
        }
        pSummary->Release();
        pFile->Release();
    }

    // Connects source -> average -> renderer, runs to the end and stops.
    void RunChain(IBaseFilter *pSource, IBaseFilter *pAverage, IBaseFilter *pRenderer)
    {
        IGraphBuilder *pGraph = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                         reinterpret_cast<void **>(&pGraph)));
        IMediaControl *pControl = Query<IMediaControl>(pGraph, IID_IMediaControl);
        IMediaEvent *pEvents = Query<IMediaEvent>(pGraph, IID_IMediaEvent);
        EXPECT_EQ(S_OK, pGraph->AddFilter(pSource, u"source"));
        EXPECT_EQ(S_OK, pGraph->AddFilter(pAverage, u"average"));
        EXPECT_EQ(S_OK, pGraph->AddFilter(pRenderer, u"renderer"));
        IPin *pOut = SourcePin(pSource), *pAvgIn = nullptr, *pAvgOut = nullptr, *pIn = nullptr;
        EXPECT_EQ(S_OK, pAverage->FindPin(u"XForm In", &pAvgIn));
        EXPECT_EQ(S_OK, pAverage->FindPin(u"XForm Out", &pAvgOut));
        EXPECT_EQ(S_OK, pRenderer->FindPin(u"In", &pIn));
        EXPECT_EQ(S_OK, pGraph->ConnectDirect(pOut, pAvgIn, nullptr));
        EXPECT_EQ(S_OK, pGraph->ConnectDirect(pAvgOut, pIn, nullptr));
        EXPECT_TRUE(SUCCEEDED(pControl->Run()));
        LONG code = 0;
        EXPECT_EQ(S_OK, pEvents->WaitForCompletion(20000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        pControl->Stop();
        LONG_PTR p1 = 0, p2 = 0;
        while (pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK)
            pEvents->FreeEventParams(code, p1, p2);
        pGraph->RemoveFilter(pRenderer);
        pGraph->RemoveFilter(pAverage);
        pGraph->RemoveFilter(pSource);
        for (IUnknown *p : {static_cast<IUnknown *>(pOut), static_cast<IUnknown *>(pAvgIn),
                            static_cast<IUnknown *>(pAvgOut), static_cast<IUnknown *>(pIn),
                            static_cast<IUnknown *>(pEvents), static_cast<IUnknown *>(pControl),
                            static_cast<IUnknown *>(pGraph)})
            if (p)
                p->Release();
    }
};

} // namespace

TEST_F(WriterStudyTest, TheStudysEpochFileHoldsEverySummarySample)
{
    // 396 s at 10 per second: 14 epochs of 300 stamps, the last one short;
    // lights off a quarter in, at stamp 990, inside epoch 4.
    const std::string command = std::string("'") + NVSTUDY_EXE + "' make '" + Path("night") +
                                "' --hours 0.11 --rate 10 >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str())) << command;

    // What the average filter gives for this study.
    std::vector<std::vector<BYTE>> samples;
    {
        IBaseFilter *pSource = nullptr, *pAverage = nullptr;
        MakeChain(&pSource, &pAverage);
        HRESULT hr = S_OK;
        auto *pCollector = new CSummaryCollector(&hr);
        pCollector->AddRef();
        RunChain(pSource, pAverage, pCollector);
        samples = pCollector->Samples();
        pCollector->Release();
        pAverage->Release();
        pSource->Release();
    }
    ASSERT_EQ(14u, samples.size());

    // The same study into its epoch file.
    LONG start = -1, end = -1, zero = -1;
    {
        IBaseFilter *pSource = nullptr, *pAverage = nullptr, *pWriter = nullptr;
        MakeChain(&pSource, &pAverage);
        INvFilter *pStamps = Query<INvFilter>(pSource, IID_INvFilter);
        ASSERT_NE(nullptr, pStamps);
        pStamps->get_StartStamp(&start);
        pStamps->get_EndStamp(&end);
        pStamps->get_ZeroStamp(&zero);
        pStamps->Release();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NvEpochFileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                         reinterpret_cast<void **>(&pWriter)));
        IFileSinkFilter2 *pSink = Query<IFileSinkFilter2>(pWriter, IID_IFileSinkFilter2);
        ASSERT_NE(nullptr, pSink);
        const std::u16string study = Wide(Path("night.eeg"));
        EXPECT_EQ(S_OK, pSink->SetFileName(study.c_str(), nullptr));
        pSink->Release();
        RunChain(pSource, pAverage, pWriter);
        pWriter->Release(); // closes the epoch file
        pAverage->Release();
        pSource->Release();
    }
    ASSERT_EQ(0, start);
    ASSERT_EQ(990, zero);

    CEpochFileTable night;
    ASSERT_EQ(S_OK, NvReadEpochFile(Path("night.epo"), night));
    EXPECT_TRUE(night.valid);
    EXPECT_EQ(30, night.epochSeconds);
    EXPECT_EQ(0, night.startTime);
    // The grid re-anchored at lights off: epoch 4 begins at stamp 900.
    EXPECT_EQ(3, night.zeroEpoch);
    EXPECT_EQ(900, night.zeroTime);
    EXPECT_EQ(static_cast<LONG>(std::ceil((end - 900) / 300.0)), night.epochCount);

    // The default staging set, selected, and the mark list.
    const CEpochElementTable *stages = night.SelectedStagingSet();
    ASSERT_NE(nullptr, stages);
    EXPECT_EQ("Default Staging Set", stages->name);
    EXPECT_EQ(std::vector<uint8_t>(14, 8), stages->stages);
    const CEpochElementTable *marks = night.Find(2, "Default Mark List");
    ASSERT_NE(nullptr, marks);
    EXPECT_EQ(std::vector<uint8_t>(14, 0), marks->marks);

    // Every record of every sample at its epoch.
    size_t checked = 0;
    for (const std::vector<BYTE> &s : samples) {
        ASSERT_GE(s.size(), sizeof(NvSummaryHeader));
        NvSummaryHeader header;
        std::memcpy(&header, s.data(), sizeof header);
        ASSERT_EQ(9, header.recordCount);
        ASSERT_GE(s.size(), NvSummarySampleSize(9));
        for (int k = 0; k < header.recordCount; ++k) {
            NvSummaryRecord r;
            std::memcpy(&r, NvSummaryRecordAt(s.data(), static_cast<size_t>(k)), sizeof r);
            SCOPED_TRACE(std::string(r.name) + ", epoch " + std::to_string(header.epochNumber));
            const CEpochElementTable *e = night.Find(r.elementKind, r.name);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(r.parameter, e->parameter);
            EXPECT_EQ(r.calculation, e->calculation);
            EXPECT_EQ(r.backup != 0, e->flag);
            EXPECT_EQ(r.epochValue, e->Value(header.epochNumber));
            const LONG length = r.elementKind == 7 ? 30 : 1;
            ASSERT_EQ(length, e->rowLength);
            const int16_t *row = e->Row(header.epochNumber);
            ASSERT_NE(nullptr, row);
            EXPECT_EQ(0, std::memcmp(r.perSecond, row, sizeof(int16_t) * static_cast<size_t>(length)));
            ++checked;
        }
    }
    EXPECT_EQ(14u * 9u, checked);
}
