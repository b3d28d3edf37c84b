// The study source filter from the registered nvfilters.so, on studies
// written by the study writer and opened by the real data store, streamed
// through a real filter graph into a collecting renderer.
#include "SourceTestSupport.h"

#include <NvDataStore.h>
#include <NvLogManager.h>

#include <objbase.h>
#include <oleauto.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

using namespace srctest;

namespace {

// A collector with the one reference the test holds.
struct CollectorRef {
    CWaveCollector *p;
    explicit CollectorRef(bool keepRows = true)
    {
        HRESULT hr = S_OK;
        p = new CWaveCollector(keepRows, &hr);
        p->NonDelegatingAddRef();
    }
    ~CollectorRef() { p->NonDelegatingRelease(); }
    CWaveCollector *operator->() const { return p; }
};

template <class T> struct ComRef {
    T *p = nullptr;
    ~ComRef()
    {
        if (p)
            p->Release();
    }
    void **Out() { return reinterpret_cast<void **>(&p); }
    T *operator->() const { return p; }
};

std::string GetCurFileText(IBaseFilter *pSource, HRESULT *phr)
{
    ComRef<IFileSourceFilter> load;
    pSource->QueryInterface(IID_IFileSourceFilter, load.Out());
    LPOLESTR name = nullptr;
    *phr = load->GetCurFile(&name, nullptr);
    if (!name)
        return "(null)";
    std::string text;
    for (LPOLESTR c = name; *c; ++c)
        text += static_cast<char>(*c);
    CoTaskMemFree(name);
    return text;
}

std::mutex g_sourceFormatsLock;
std::set<std::string> g_sourceFormats;
void CollectSourceFormat(const char *pszFormat)
{
    if (std::strncmp(pszFormat, "Source:", 7) != 0)
        return;
    std::lock_guard<std::mutex> lock(g_sourceFormatsLock);
    g_sourceFormats.insert(pszFormat);
}

std::string ReadFileText(const std::string &path)
{
    std::string text;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

LONG Get(HRESULT (STDMETHODCALLTYPE INvFilter::*get)(LONG *), INvFilter *p)
{
    LONG v = -12345;
    EXPECT_EQ(S_OK, (p->*get)(&v));
    return v;
}

} // namespace

// 250 rows stream as 100, 100 and 50, each row with its stamp and the
// values of the accepted channels in directory order; the fourth buffer
// finds the end and traces the LAST line.
TEST_F(SourceTest, StreamsEveryRowInBlocksOfAHundred)
{
    StudyShape shape = StudyShape::Uniform({kEegType, kCo2Type, kO2Type, kPositionType}, 250);
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", shape));
    CaptureTrace();
    CNvLogManager::SetFormatSink(CollectSourceFormat);
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    CNvLogManager::SetFormatSink(nullptr);

    EXPECT_EQ(EC_COMPLETE, r.completion);
    EXPECT_FALSE(r.Has(EC_ERRORABORT));
    EXPECT_EQ((std::vector<LONG>{100, 100, 50}), collector->Blocks());
    const std::vector<Row> rows = collector->Rows();
    ASSERT_EQ(250u, rows.size());
    const int directoryIndex[3] = {0, 2, 3}; // the CO2 channel is not streamed
    for (LONG j = 0; j < 250; ++j) {
        ASSERT_EQ(j, rows[j].stamp);
        ASSERT_EQ(3u, rows[j].values.size());
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(static_cast<double>(ValueAt(directoryIndex[k], j)), rows[j].values[k])
                << "row " << j << " channel " << k;
    }
    EXPECT_EQ(249, Get(&INvFilter::get_CurrentStamp, m_pStamps));

    const NvWaveFormat f = collector->Format();
    EXPECT_EQ(3, f.channelCount);
    EXPECT_EQ(250, f.sampleCount);
    EXPECT_EQ(100.0, f.samplingRate);
    EXPECT_EQ(0, f.startStamp);
    EXPECT_EQ(249, f.endStamp);
    EXPECT_EQ(0, f.zeroStamp);
    EXPECT_EQ(0, f.reserved1);
    EXPECT_EQ(0, f.reserved2);
    EXPECT_NE(0u, f.calibration);
    EXPECT_NE(0xFFFFFFFFu, f.calibration);

    const std::string trace = TraceText();
    for (const char *line : {"Source: Current sampleStamp:0 out of 249\n",
                             "Source: Current sampleStamp:99 out of 249\n",
                             "Source: Current sampleStamp:199 out of 249\n",
                             "Source: Current sampleStamp:249 LAST => no read required\n"})
        EXPECT_NE(std::string::npos, trace.find(line)) << line << "in:\n" << trace;
    // The formats as the pin hands them over, line feeds included.
    std::lock_guard<std::mutex> lock(g_sourceFormatsLock);
    EXPECT_EQ((std::set<std::string>{"Source: Current sampleStamp:%d out of %d\n",
                                     "Source: Current sampleStamp:%d LAST => no read required\n"}),
              g_sourceFormats);
}

// An allocator that grants less than asked, or refuses the properties, in
// place of the memory allocator while a test runs.
struct CStingyAllocator final : IMemAllocator {
    static inline HRESULT s_hrSet = S_OK; // S_OK: grant one byte less than asked
    ALLOCATOR_PROPERTIES m_props = {};
    std::atomic<ULONG> m_refs{1};
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override
    {
        if (FAILED(s_hrSet))
            return s_hrSet;
        m_props = *pRequest;
        m_props.cbBuffer -= 1;
        *pActual = m_props;
        return S_OK;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override
    {
        *pProps = m_props;
        return S_OK;
    }
    STDMETHODIMP Commit() override { return E_NOTIMPL; }
    STDMETHODIMP Decommit() override { return S_OK; }
    STDMETHODIMP GetBuffer(IMediaSample **, REFERENCE_TIME *, REFERENCE_TIME *, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return E_NOTIMPL; }
};

struct CStingyAllocatorFactory final : IClassFactory {
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *, REFIID riid, void **ppv) override
    {
        CStingyAllocator *p = new CStingyAllocator;
        const HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
CStingyAllocatorFactory g_stingyFactory;
HRESULT GetStingyAllocatorFactory(REFCLSID, REFIID riid, LPVOID *ppv) { return g_stingyFactory.QueryInterface(riid, ppv); }

// The pin cannot work with less than a whole block: a smaller buffer fails
// the connection, and an allocator that refuses the properties fails it
// with its own result.
TEST_F(SourceTest, ABufferSmallerThanABlockOrRefusedPropertiesFailTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 10)));
    for (HRESULT hrSet : {S_OK, VFW_E_BADALIGN}) {
        SCOPED_TRACE(hrSet);
        CStingyAllocator::s_hrSet = hrSet;
        CollectorRef collector;
        ComRef<IGraphBuilder> graph;
        ASSERT_EQ(S_OK,
                  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out()));
        ASSERT_EQ(S_OK, graph->AddFilter(m_pSource, u"source"));
        ASSERT_EQ(S_OK, graph->AddFilter(collector.p, u"collector"));
        ComRef<IPin> out;
        out.p = SourcePin(m_pSource);
        ASSERT_EQ(S_OK, NvCoRegisterBuiltinClass(CLSID_MemoryAllocator, GetStingyAllocatorFactory));
        const HRESULT hr = graph->ConnectDirect(out.p, collector->GetPin(0), nullptr);
        NvCoRegisterBuiltinClass(CLSID_MemoryAllocator, nullptr);
        if (SUCCEEDED(hrSet)) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr; // the E_FAIL is the pin's refusal of the connection
        } else {
            EXPECT_EQ(hrSet, hr) << std::hex << hr;
        }
        IPin *pOther = nullptr;
        EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(&pOther));
        graph->RemoveFilter(collector.p);
        graph->RemoveFilter(m_pSource);
    }
}

// The allocator the source decided on: one buffer for a whole block.
TEST_F(SourceTest, AsksForOneBufferOfAWholeBlock)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 10)));
    CollectorRef collector;
    ComRef<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out()));
    ASSERT_EQ(S_OK, graph->AddFilter(m_pSource, u"source"));
    ASSERT_EQ(S_OK, graph->AddFilter(collector.p, u"collector"));
    ComRef<IPin> out;
    out.p = SourcePin(m_pSource);
    auto *pIn = static_cast<CRendererInputPin *>(collector->GetPin(0));
    ASSERT_EQ(S_OK, graph->ConnectDirect(out.p, pIn, nullptr));
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_NE(nullptr, pIn->Allocator());
    ASSERT_EQ(S_OK, pIn->Allocator()->GetProperties(&props));
    EXPECT_EQ(1, props.cBuffers);
    EXPECT_EQ(228804, props.cbBuffer);
    EXPECT_EQ(1, props.cbAlign);
    graph->RemoveFilter(collector.p);
    graph->RemoveFilter(m_pSource);
}

// How a stream ends: the range the stamps give, and a study without
// calibration settings, which streams nothing and traces nothing.
TEST_F(SourceTest, EndsWhereTheStampsOrTheCalibrationSay)
{
    struct Case {
        const char *name;
        LONG rows;
        bool calibration;
        LONG endStamp; // -1: as loaded
        std::vector<LONG> blocks;
        LONG currentAfter;
        bool traces;
    } cases[] = {
        {"start equals end", 1, true, -1, {}, 0, true},
        {"end moved inside the recording", 250, true, 150, {100, 100}, 199, true},
        {"end moved onto a block's last row", 250, true, 99, {100}, 99, true},
        {"no calibration", 250, false, -1, {}, 249, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StudyShape shape = StudyShape::Uniform({kEegType, kPulseType}, c.rows);
        shape.calibration = c.calibration;
        const std::string name = std::string("study") + std::to_string(&c - cases);
        if (m_pSource)
            m_pSource->Release();
        m_pSource = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeAndLoad(name, shape));
        if (c.endStamp >= 0) {
            ASSERT_EQ(S_OK, m_pStamps->put_EndStamp(c.endStamp));
        }
        CaptureTrace();
        CollectorRef collector;
        RunResult r = Run(m_pSource, collector.p);
        EXPECT_EQ(EC_COMPLETE, r.completion);
        EXPECT_FALSE(r.Has(EC_ERRORABORT));
        EXPECT_TRUE(collector->EndOfStreamSeen());
        EXPECT_EQ(c.blocks, collector->Blocks());
        EXPECT_EQ(c.currentAfter, Get(&INvFilter::get_CurrentStamp, m_pStamps));
        EXPECT_EQ(c.traces, TraceText().find("Source:") != std::string::npos) << TraceText();
        if (c.rows == 1) {
            EXPECT_NE(std::string::npos, TraceText().find("Source: Current sampleStamp:0 LAST => no read required\n"));
        }
    }
}

// A store read that fails in the middle of the study aborts the stream with
// its HRESULT; the blocks before it were delivered. The study's first timer
// (10/s, 250 stamps) is the reader's converter, so converting the stamps of
// the 100/s EEG channel fails from stamp 250 on, inside the third block.
TEST_F(SourceTest, AReadFailureInTheMiddleAbortsTheStream)
{
    StudyShape shape;
    shape.channels = {{kCo2Type, 10.0, 250}, {kEegType, 100.0, 2500}};
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("mixed", shape));
    LONG end = Get(&INvFilter::get_EndStamp, m_pStamps);
    ASSERT_GT(end, 200) << "the range must reach the third block";
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_ERRORABORT, r.completion);
    ASSERT_TRUE(r.Has(EC_ERRORABORT));
    const HRESULT hr = static_cast<HRESULT>(r.Param(EC_ERRORABORT));
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(E_INVALIDARG, hr) << "the store's answer for a stamp its timer does not have";
    EXPECT_EQ((std::vector<LONG>{100, 100}), collector->Blocks());
    EXPECT_EQ(199, Get(&INvFilter::get_CurrentStamp, m_pStamps));
}

#ifdef NV_TEST_FAKESTORE_MODULE
// The channel read itself failing in the third block, through the reader's
// fake store (250 stamps, two streamed channels, so the fifth channel read
// is the third block's first): the stream aborts with the store's HRESULT.
// The real study files beside it give the calibration.
TEST_F(SourceTest, AFailingChannelReadAbortsWithItsHresult)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("fake"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    ASSERT_NO_FATAL_FAILURE(RegisterStoreModule(NV_TEST_FAKESTORE_MODULE));
    setenv("NV_FAKESTORE_FAIL", "IReadNvLegacyChannel::ReadStampedValues@5=80040E24", 1);
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    const HRESULT hrLoad = Load(m_pSource, Path("fake.eeg"));
    unsetenv("NV_FAKESTORE_FAIL");
    ASSERT_EQ(S_OK, hrLoad);
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_ERRORABORT, r.completion);
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, static_cast<HRESULT>(r.Param(EC_ERRORABORT)));
    EXPECT_EQ((std::vector<LONG>{100, 100}), collector->Blocks());
    EXPECT_TRUE(collector->EndOfStreamSeen()) << "end-of-stream still goes downstream after the abort";
}

// A recording whose first range starts after stamp 0: the start stamp is
// that range's start, the zero stamp (no lights-off note) the same, and the
// stream begins there.
TEST_F(SourceTest, AStudyWhoseFirstStampIsNotZeroStartsThere)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("fake"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    ASSERT_NO_FATAL_FAILURE(RegisterStoreModule(NV_TEST_FAKESTORE_MODULE));
    ASSERT_EQ(0, unlink(Path("fake.ent").c_str())); // no lights-off note
    setenv("NV_FAKESTORE_FIRST", "40", 1);
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    const HRESULT hr = Load(m_pSource, Path("fake.eeg"));
    unsetenv("NV_FAKESTORE_FIRST");
    ASSERT_EQ(S_OK, hr);
    INvFilter *pStamps = Stamps(m_pSource);
    EXPECT_EQ(40, Get(&INvFilter::get_StartStamp, pStamps));
    EXPECT_EQ(40, Get(&INvFilter::get_ZeroStamp, pStamps));
    EXPECT_EQ(249, Get(&INvFilter::get_EndStamp, pStamps));
    ComRef<INvFileSource> info;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
    LONG samples = 0;
    EXPECT_EQ(S_OK, info->get_SampleCount(&samples));
    EXPECT_EQ(210, samples);
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_COMPLETE, r.completion);
    EXPECT_EQ(40, collector->Format().startStamp);
    EXPECT_EQ(40, collector->Format().zeroStamp);
    const std::vector<Row> rows = collector->Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(40, rows.front().stamp);
}

// A store call of the opening that fails makes Load fail with its HRESULT;
// the time zone query has a fallback and the study still loads.
TEST_F(SourceTest, LoadFailsWithTheHresultOfAFailingOpeningStep)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("fake"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    ASSERT_NO_FATAL_FAILURE(RegisterStoreModule(NV_TEST_FAKESTORE_MODULE));
    struct Case {
        const char *fail;
        HRESULT expected;
    } cases[] = {
        {"INvDataStore::OpenDataStore=80030002", STG_E_FILENOTFOUND},
        {"INvDataStore::CreateDataClass(INvChannelDirectory)=8007000E", E_OUTOFMEMORY},
        // Its result is not looked at; the missing enumerator is the error.
        {"INvChannelDirectory::EnumAllChannels=80040E21", E_POINTER},
        {"INvChanTimerDir::EnumChanTimers=80004005", E_FAIL},
        {"IReadNvLegacyChannel::SeekToReadStamp=80070057", E_INVALIDARG},
        {"INvStoreHeader::get_StudyTimeZoneInfo=80004005", S_OK},
    };
    const std::string log = Path("calls.log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        IBaseFilter *pSource = CreateSource();
        ASSERT_NE(nullptr, pSource);
        // A study loaded first, so that a failure cannot hide behind its facts.
        ASSERT_EQ(S_OK, Load(pSource, Path("fake.eeg")));
        unlink(log.c_str());
        setenv("NV_FAKESTORE_LOG", log.c_str(), 1);
        setenv("NV_FAKESTORE_FAIL", c.fail, 1);
        const HRESULT hr = Load(pSource, Path("fake.eeg"));
        unsetenv("NV_FAKESTORE_FAIL");
        unsetenv("NV_FAKESTORE_LOG");
        EXPECT_EQ(c.expected, hr) << std::hex << hr;
        HRESULT hrName = E_FAIL;
        EXPECT_EQ(SUCCEEDED(c.expected) ? Path("fake.eeg") : "(null)", GetCurFileText(pSource, &hrName));

        // A failed Load holds no study: every fact as before any Load, no
        // channel to describe, and the store it had opened closed again.
        ComRef<INvFilter> stamps;
        ASSERT_EQ(S_OK, pSource->QueryInterface(IID_INvFilter, stamps.Out()));
        ComRef<INvFileSource> info;
        ASSERT_EQ(S_OK, pSource->QueryInterface(IID_INvFileSource, info.Out()));
        LONG channels = -1, samples = -1;
        EXPECT_EQ(S_OK, info->get_ChannelCount(&channels));
        EXPECT_EQ(S_OK, info->get_SampleCount(&samples));
        BSTR label = nullptr;
        GUID type = GUID_NULL;
        const HRESULT hrInfo = info->GetChannelInfo(0, &label, &type);
        SysFreeString(label);
        if (FAILED(c.expected)) {
            EXPECT_EQ(0, channels);
            EXPECT_EQ(0, samples);
            EXPECT_EQ(0, Get(&INvFilter::get_StartStamp, stamps.p));
            EXPECT_EQ(0, Get(&INvFilter::get_EndStamp, stamps.p));
            EXPECT_EQ(0, Get(&INvFilter::get_ZeroStamp, stamps.p));
            EXPECT_EQ(E_FAIL, hrInfo);
            const std::string calls = ReadFileText(log);
            const size_t opened = calls.rfind("INvDataStore::OpenDataStore");
            ASSERT_NE(std::string::npos, opened) << calls;
            EXPECT_NE(std::string::npos, calls.find("INvDataStore::CloseDataStore", opened)) << calls;
        } else {
            EXPECT_GT(channels, 0);
            EXPECT_EQ(S_OK, hrInfo);
        }
        pSource->Release();
    }
    unlink(log.c_str());
}
#endif

// The end of the recorded data (a read of zero rows) ends the stream
// normally: a second run of a study streamed to its end delivers nothing,
// and loading it again streams it all again.
TEST_F(SourceTest, TheEndOfTheRecordedDataEndsTheStreamNormally)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 120)));
    {
        CollectorRef collector;
        Run(m_pSource, collector.p);
        ASSERT_EQ(120, collector->RowCount());
    }
    {
        CollectorRef collector;
        RunResult r = Run(m_pSource, collector.p);
        EXPECT_EQ(EC_COMPLETE, r.completion);
        EXPECT_FALSE(r.Has(EC_ERRORABORT));
        EXPECT_EQ(0, collector->RowCount());
        EXPECT_TRUE(collector->EndOfStreamSeen());
    }
    ASSERT_EQ(S_OK, Load(m_pSource, Path("Night1.eeg")));
    CollectorRef collector;
    Run(m_pSource, collector.p);
    EXPECT_EQ((std::vector<LONG>{100, 20}), collector->Blocks());
}

// More accepted channels than a wave record holds: the first 264 stream.
TEST_F(SourceTest, StreamsTheFirst264OfMoreChannels)
{
    std::vector<GUID> types(270, kEegType);
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("wide", StudyShape::Uniform(types, 150)));
    ComRef<INvFileSource> info;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
    LONG count = 0;
    ASSERT_EQ(S_OK, info->get_ChannelCount(&count));
    EXPECT_EQ(264, count);
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_COMPLETE, r.completion);
    EXPECT_EQ(264, collector->Format().channelCount);
    const std::vector<Row> rows = collector->Rows();
    ASSERT_EQ(150u, rows.size());
    for (LONG j : {0L, 99L, 149L}) {
        ASSERT_EQ(264u, rows[j].values.size());
        EXPECT_EQ(static_cast<double>(ValueAt(0, j)), rows[j].values[0]);
        EXPECT_EQ(static_cast<double>(ValueAt(263, j)), rows[j].values[263]);
    }
}

// The study's facts after Load, with and without a lights-off note.
TEST_F(SourceTest, TakesOverTheStudysFacts)
{
    for (LONG lightsOff : {-1L, 120L}) {
        SCOPED_TRACE(lightsOff);
        StudyShape shape = StudyShape::Uniform({kDcType, kPulseType}, 300, 50.0);
        shape.lightsOffStamp = lightsOff;
        if (m_pSource)
            m_pSource->Release();
        m_pSource = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeAndLoad(lightsOff < 0 ? "plain" : "noted", shape));
        EXPECT_EQ(0, Get(&INvFilter::get_StartStamp, m_pStamps));
        EXPECT_EQ(299, Get(&INvFilter::get_EndStamp, m_pStamps));
        EXPECT_EQ(lightsOff < 0 ? 0 : lightsOff, Get(&INvFilter::get_ZeroStamp, m_pStamps));

        ComRef<INvFileSource> info;
        ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
        LONG n = 0;
        EXPECT_EQ(S_OK, info->get_ChannelCount(&n));
        EXPECT_EQ(2, n);
        EXPECT_EQ(S_OK, info->get_SampleCount(&n));
        EXPECT_EQ(300, n);
        GUID box = GUID_NULL;
        EXPECT_EQ(S_OK, info->get_BoxType(&box));
        EXPECT_EQ(kBoxType, box);
        GUID type = GUID_NULL;
        BSTR label = nullptr;
        EXPECT_EQ(S_OK, info->GetChannelInfo(1, &label, &type));
        EXPECT_EQ(kPulseType, type);
        SysFreeString(label);
        EXPECT_EQ(E_FAIL, info->GetChannelInfo(2, &label, &type));
        EXPECT_EQ(E_FAIL, info->GetChannelInfo(0, &label, nullptr));
    }
}

// GetCurFile: null before a Load, the name Load was given after it, and the
// media type left alone; null again once a Load has failed.
TEST_F(SourceTest, GetCurFileReturnsTheLoadedName)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("Night1"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    HRESULT hr = E_FAIL;
    EXPECT_EQ("(null)", GetCurFileText(m_pSource, &hr));
    EXPECT_EQ(S_OK, hr);

    ASSERT_EQ(S_OK, Load(m_pSource, Path("Night1.erd")));
    EXPECT_EQ(Path("Night1.erd"), GetCurFileText(m_pSource, &hr));
    EXPECT_EQ(S_OK, hr);

    ComRef<IFileSourceFilter> load;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_IFileSourceFilter, load.Out()));
    EXPECT_EQ(E_POINTER, load->GetCurFile(nullptr, nullptr));
    AM_MEDIA_TYPE mt;
    std::memset(&mt, 0xAB, sizeof mt);
    LPOLESTR name = nullptr;
    EXPECT_EQ(S_OK, load->GetCurFile(&name, &mt));
    CoTaskMemFree(name);
    for (size_t i = 0; i < sizeof mt; ++i)
        ASSERT_EQ(0xAB, reinterpret_cast<const unsigned char *>(&mt)[i]) << "byte " << i;

    EXPECT_TRUE(FAILED(Load(m_pSource, Path("Absent"))));
    EXPECT_EQ("(null)", GetCurFileText(m_pSource, &hr));
}

// Any extension names the same study: the reader is given the ".eeg" name.
TEST_F(SourceTest, LoadOpensTheEegFileOfTheNamedStudy)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("Night1"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    for (const std::string &name : {Path("Night1.erd"), Path("Night1"), Path("Night1.anything"), Path("Night1.eeg")})
        EXPECT_EQ(S_OK, Load(m_pSource, name)) << name;

    // No folder and no extension: the study in the current folder.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(Dir().c_str()));
    const HRESULT hr = Load(m_pSource, "Night1");
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(S_OK, hr);
}

// Names Load refuses, and studies that cannot be opened: Load fails with
// the cause, and a study that was loaded before stays loaded only when the
// name itself was refused.
TEST_F(SourceTest, LoadFailsForNamesAndStudiesThatCannotBeOpened)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Good", StudyShape::Uniform({kEegType}, 10)));
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("NoErd"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    ASSERT_EQ(0, unlink(Path("NoErd.erd").c_str()));
    ASSERT_EQ(S_OK, WriteStudy(Path("NoEtc"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    ASSERT_EQ(0, unlink(Path("NoEtc.etc").c_str()));
    ASSERT_EQ(S_OK, WriteStudy(Path("BadEeg"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    {
        std::FILE *f = std::fopen(Path("BadEeg.eeg").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fputs("not a study file at all", f);
        std::fclose(f);
    }
    const std::string longPart(256, 'x');
    struct Case {
        std::string name;
        HRESULT expected; // S_FALSE: any failure
        bool keepsStudy;
    } cases[] = {
        {Path(longPart + ".eeg"), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), true},
        {Path("Night1." + longPart), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), true},
        {std::string("/").append(300, 'd').append("/Night1.eeg"), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), true},
        {Path("NoErd.eeg"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
        {Path("NoEtc.eeg"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
        {Path("BadEeg.eeg"), S_FALSE, false},
        {Path("Missing/Night1.eeg"), S_FALSE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 80));
        ASSERT_EQ(S_OK, Load(m_pSource, Path("Good.eeg")));
        const HRESULT hr = Load(m_pSource, c.name);
        if (c.expected == S_FALSE) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(c.expected, hr) << std::hex << hr;
        }
        HRESULT hrName = E_FAIL;
        EXPECT_EQ(c.keepsStudy ? Path("Good.eeg") : "(null)", GetCurFileText(m_pSource, &hrName));
        // Without a study nothing streams, and the format block carries no
        // calibration of the study that went.
        CollectorRef collector;
        Run(m_pSource, collector.p);
        EXPECT_EQ(c.keepsStudy ? 10 : 0, collector->RowCount());
        EXPECT_EQ(c.keepsStudy, collector->Format().calibration != 0);
    }

    // A null name changes nothing.
    ASSERT_EQ(S_OK, Load(m_pSource, Path("Good.eeg")));
    ComRef<IFileSourceFilter> load;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_IFileSourceFilter, load.Out()));
    EXPECT_EQ(E_POINTER, load->Load(nullptr, nullptr));
    EXPECT_EQ(9, Get(&INvFilter::get_EndStamp, m_pStamps));
    HRESULT hrName = E_FAIL;
    EXPECT_EQ(Path("Good.eeg"), GetCurFileText(m_pSource, &hrName));
}

// The temporary copy of a study's header is preferred unless the source is
// told otherwise: here the copy has no calibration, so the study streams
// only from its own header.
TEST_F(SourceTest, PrefersTheTemporaryCopyOfTheHeaderUnlessToldNot)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("Copy"), StudyShape::Uniform({kEegType}, 10), &why)) << why;
    const std::string tempDir = Path("tmp");
    ASSERT_EQ(0, mkdir(tempDir.c_str(), 0700));
    StudyShape bare = StudyShape::Uniform({kEegType}, 10);
    bare.calibration = false;
    ASSERT_EQ(S_OK, WriteStudy(tempDir + "/Copy", bare, &why)) << why;
    const char *oldTmp = getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", tempDir.c_str(), 1);

    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    ASSERT_EQ(S_OK, Load(m_pSource, Path("Copy.eeg")));
    LONG preferredRows = -1;
    {
        CollectorRef collector;
        Run(m_pSource, collector.p);
        preferredRows = collector->RowCount();
    }
    ComRef<INvFileSource> info;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
    EXPECT_EQ(S_OK, info->put_PreferTempCopy(0));
    ASSERT_EQ(S_OK, Load(m_pSource, Path("Copy.eeg")));
    LONG ownRows = -1;
    {
        CollectorRef collector;
        Run(m_pSource, collector.p);
        ownRows = collector->RowCount();
    }
    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(0, preferredRows) << "the copy's header (no calibration) is the one read by default";
    EXPECT_EQ(10, ownRows);
}

// A long name whose parts each fit is not refused for its length.
TEST_F(SourceTest, LoadAcceptsALongNameWhosePartsFit)
{
    const std::string name(250, 'n');
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad(name, StudyShape::Uniform({kEegType}, 10)));
    EXPECT_GT(Path(name + ".eeg").size(), 260u);
    EXPECT_EQ(9, Get(&INvFilter::get_EndStamp, m_pStamps));
}

// A study that opens but has nothing to stream still loads.
TEST_F(SourceTest, AStudyWithoutAcceptedChannelsStillLoads)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("co2", StudyShape::Uniform({kCo2Type}, 50)));
    ComRef<INvFileSource> info;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
    LONG n = -1;
    EXPECT_EQ(S_OK, info->get_ChannelCount(&n));
    EXPECT_EQ(0, n);
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_COMPLETE, r.completion);
    EXPECT_EQ(0, collector->RowCount());
}

// The pin offers one type, accepts a type by the wave data major type alone
// and refuses the summary data type.
TEST_F(SourceTest, ThePinOffersAndAcceptsTheWaveDataTypeOnly)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 10)));
    ComRef<IPin> pin;
    pin.p = SourcePin(m_pSource);
    ASSERT_NE(nullptr, pin.p);
    PIN_INFO pinInfo = {};
    ASSERT_EQ(S_OK, pin->QueryPinInfo(&pinInfo));
    pinInfo.pFilter->Release();
    EXPECT_EQ(std::u16string(u"WaveDataOut"), std::u16string(pinInfo.achName));
    EXPECT_EQ(PINDIR_OUTPUT, pinInfo.dir);

    ComRef<IEnumMediaTypes> types;
    ASSERT_EQ(S_OK, pin->EnumMediaTypes(reinterpret_cast<IEnumMediaTypes **>(types.Out())));
    AM_MEDIA_TYPE *offered[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, types->Next(2, offered, &fetched)) << "a second type";
    ASSERT_EQ(1u, fetched);
    EXPECT_EQ(MEDIATYPE_NvWaveData, offered[0]->majortype);
    EXPECT_EQ(GUID_NULL, offered[0]->subtype);
    EXPECT_EQ(GUID_NULL, offered[0]->formattype);
    EXPECT_EQ(TRUE, offered[0]->bFixedSizeSamples);
    EXPECT_EQ(1u, offered[0]->lSampleSize);
    ASSERT_EQ(sizeof(NvWaveFormat), offered[0]->cbFormat);
    NvWaveFormat f;
    std::memcpy(&f, offered[0]->pbFormat, sizeof f);
    EXPECT_EQ(1, f.channelCount);
    EXPECT_EQ(9, f.endStamp);
    DeleteMediaType(offered[0]);

    AM_MEDIA_TYPE mt = {};
    mt.majortype = MEDIATYPE_NvWaveData;
    EXPECT_EQ(S_OK, pin->QueryAccept(&mt)) << "no format needed";
    mt.majortype = MEDIATYPE_NvSummaryData;
    EXPECT_EQ(S_FALSE, pin->QueryAccept(&mt));

    // Connecting with the summary type is refused and leaves the pin free.
    CollectorRef collector;
    ComRef<IGraphBuilder> graph;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out()));
    ASSERT_EQ(S_OK, graph->AddFilter(m_pSource, u"source"));
    ASSERT_EQ(S_OK, graph->AddFilter(collector.p, u"collector"));
    const HRESULT hr = pin->Connect(static_cast<IPin *>(collector->GetPin(0)), &mt);
    EXPECT_TRUE(hr == VFW_E_TYPE_NOT_ACCEPTED || hr == VFW_E_NO_ACCEPTABLE_TYPES) << std::hex << hr;
    IPin *pConnected = nullptr;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, pin->ConnectedTo(&pConnected));
    graph->RemoveFilter(collector.p);
    graph->RemoveFilter(m_pSource);
}

// A moved start stamp sets where the current stamp starts; it does not move
// the reader, and a pin that connects later sees the moved stamps.
TEST_F(SourceTest, MovedStampsReachTheFormatBlockAndTheStart)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 250)));
    ASSERT_EQ(S_OK, m_pStamps->put_StartStamp(150));
    ASSERT_EQ(S_OK, m_pStamps->put_ZeroStamp(7));
    CollectorRef collector;
    RunResult r = Run(m_pSource, collector.p);
    EXPECT_EQ(EC_COMPLETE, r.completion);
    EXPECT_EQ(150, collector->Format().startStamp);
    EXPECT_EQ(7, collector->Format().zeroStamp);
    // The reader still reads from the study's start until the end stamp.
    EXPECT_EQ((std::vector<LONG>{100, 100, 50}), collector->Blocks());
    EXPECT_EQ(0, collector->Rows().front().stamp);
}

// Getters refuse null pointers rather than write through them.
TEST_F(SourceTest, GettersRefuseNullPointers)
{
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    INvFilter *pStamps = Stamps(m_pSource);
    ASSERT_NE(nullptr, pStamps);
    for (auto get : {&INvFilter::get_StartStamp, &INvFilter::get_CurrentStamp, &INvFilter::get_EndStamp,
                     &INvFilter::get_ZeroStamp})
        EXPECT_EQ(E_POINTER, (pStamps->*get)(nullptr));
    ComRef<INvFileSource> info;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_INvFileSource, info.Out()));
    EXPECT_EQ(E_POINTER, info->get_ChannelCount(nullptr));
    EXPECT_EQ(E_POINTER, info->get_SampleCount(nullptr));
    EXPECT_EQ(E_POINTER, info->get_BoxType(nullptr));
}
