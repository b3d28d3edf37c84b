// Helpers of the epoch file writer's tests.
#include "WriterTestSupport.h"

#include <NvLogManager.h>

#include <objbase.h>
#include <winreg.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

// The filter kit's module catalogue: this program serves no class.
CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace writertest {

namespace {

// {7B3E1F42-8C5D-4A69-9E21-3F4A5B6C7D81}
constexpr CLSID kSourceClsid = {0x7B3E1F42, 0x8C5D, 0x4A69, {0x9E, 0x21, 0x3F, 0x4A, 0x5B, 0x6C, 0x7D, 0x81}};

void *LoadModule(const char *path)
{
    static std::map<std::string, void *> s_loaded;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return nullptr;
    void *&h = s_loaded[resolved];
    if (!h)
        h = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    return h;
}

template <class T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

// The summary source's pin: one media type, one sample per buffer.
class CSummaryStream : public CSourceStream
{
public:
    CSummaryStream(HRESULT *phr, CSummarySource *pSource)
        : CSourceStream(NAME("summary out"), phr, pSource, u"SummaryOut"), m_pOwner(pSource)
    {
    }

    HRESULT GetMediaType(CMediaType *pmt) override
    {
        pmt->InitMediaType();
        pmt->SetType(&m_pOwner->m_major);
        pmt->SetSubtype(&GUID_NULL);
        if (!m_pOwner->m_format.empty() &&
            !pmt->SetFormat(m_pOwner->m_format.data(), static_cast<ULONG>(m_pOwner->m_format.size())))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override
    {
        size_t largest = 8;
        for (const std::vector<BYTE> &s : m_pOwner->m_samples)
            largest = std::max(largest, s.size());
        pRequest->cBuffers = 1;
        pRequest->cbBuffer = static_cast<LONG>(largest);
        ALLOCATOR_PROPERTIES actual;
        const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
        if (FAILED(hr))
            return hr;
        return actual.cbBuffer < pRequest->cbBuffer ? E_FAIL : S_OK;
    }
    HRESULT OnThreadCreate() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT FillBuffer(IMediaSample *pSample) override
    {
        if (m_next >= m_pOwner->m_samples.size())
            return S_FALSE;
        const std::vector<BYTE> &bytes = m_pOwner->m_samples[m_next++];
        BYTE *p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || !p || pSample->GetSize() < static_cast<LONG>(bytes.size()))
            return E_FAIL;
        std::memcpy(p, bytes.data(), bytes.size());
        return pSample->SetActualDataLength(static_cast<LONG>(bytes.size()));
    }
    STDMETHODIMP Notify(IBaseFilter *, Quality) override { return S_OK; }

private:
    CSummarySource *m_pOwner;
    size_t m_next = 0;
};

} // namespace

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

std::vector<BYTE> SummarySample(int32_t epoch, const std::vector<Record> &records, int32_t recordCount, size_t bytes)
{
    std::vector<BYTE> sample(NvSummarySampleSize(records.size()), 0);
    NvSummaryHeader header = {recordCount == kRecords ? static_cast<int32_t>(records.size()) : recordCount, epoch};
    std::memcpy(sample.data(), &header, sizeof header);
    for (size_t k = 0; k < records.size(); ++k) {
        NvSummaryRecord r = {};
        r.elementKind = records[k].kind;
        r.parameter = records[k].parameter;
        r.calculation = records[k].calculation;
        std::strncpy(r.name, records[k].name.c_str(), sizeof r.name - 1);
        r.epochNumber = epoch;
        r.epochValue = records[k].value;
        r.valueCount = static_cast<int32_t>(records[k].perSecond.size());
        std::copy_n(records[k].perSecond.begin(), std::min<size_t>(records[k].perSecond.size(), 300), r.perSecond);
        r.backup = records[k].backup;
        std::memcpy(sample.data() + sizeof header + k * sizeof r, &r, sizeof r);
    }
    if (bytes > 0)
        sample.resize(bytes);
    return sample;
}

OwnWriter::OwnWriter()
{
    EXPECT_EQ(S_OK,
              CoCreateInstance(CLSID_NvEpochFileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.OutVoid()));
    if (filter) {
        EXPECT_EQ(S_OK, filter->QueryInterface(IID_IFileSinkFilter2, sink.OutVoid()));
        EXPECT_EQ(S_OK, filter->QueryInterface(IID_IEpochFileWriter, writer.OutVoid()));
    }
}

HRESULT OwnWriter::Name(const std::string &study)
{
    if (!sink)
        return E_NOINTERFACE;
    const std::u16string wide = Wide(study);
    return sink->SetFileName(wide.c_str(), nullptr);
}

NvSummaryFormat SummaryFormat(int32_t records, int32_t epochLength, int32_t samplesPerEpoch, int32_t start,
                              int32_t end, int32_t zero)
{
    NvSummaryFormat f = {};
    f.recordCount = records;
    f.epochLength = epochLength;
    f.samplesPerEpoch = samplesPerEpoch;
    f.samplingRate = epochLength > 0 ? static_cast<double>(samplesPerEpoch) / epochLength : 0.0;
    f.startStamp = start;
    f.endStamp = end;
    f.zeroStamp = zero;
    return f;
}

std::vector<BYTE> FormatBytes(const NvSummaryFormat &format, size_t bytes)
{
    std::vector<BYTE> out(sizeof format);
    std::memcpy(out.data(), &format, sizeof format);
    out.resize(bytes);
    return out;
}

// ---- CSummarySource ----

CSummarySource::CSummarySource(HRESULT *phr) : CSource(NAME("summary source"), nullptr, kSourceClsid)
{
    CAutoLock lock(&m_cStateLock);
    if (new (std::nothrow) CSummaryStream(phr, this) == nullptr)
        *phr = E_OUTOFMEMORY;
}

void CSummarySource::SetType(const GUID &major, const std::vector<BYTE> &format)
{
    m_major = major;
    m_format = format;
}

void CSummarySource::SetSamples(std::vector<std::vector<BYTE>> samples) { m_samples = std::move(samples); }

// ---- CWriterGraph ----

CWriterGraph::CWriterGraph(IBaseFilter *pWriter) : m_pWriter(pWriter)
{
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&m_pGraph)));
    HRESULT hr = S_OK;
    m_pSource = new CSummarySource(&hr);
    EXPECT_EQ(S_OK, hr);
    m_pSource->AddRef();
    if (!m_pGraph)
        return;
    m_pControl = Query<IMediaControl>(m_pGraph, IID_IMediaControl);
    m_pEvents = Query<IMediaEvent>(m_pGraph, IID_IMediaEvent);
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(m_pSource, u"source"));
    EXPECT_EQ(S_OK, m_pGraph->AddFilter(m_pWriter, u"writer"));
    m_pOut = static_cast<IPin *>(m_pSource->GetPin(0));
    m_pOut->AddRef();
    EXPECT_EQ(S_OK, m_pWriter->FindPin(u"In", &m_pIn));
}

CWriterGraph::~CWriterGraph()
{
    if (m_pControl)
        m_pControl->Stop();
    if (m_pGraph) {
        m_pGraph->RemoveFilter(m_pWriter);
        m_pGraph->RemoveFilter(m_pSource);
    }
    for (IUnknown *p : {static_cast<IUnknown *>(m_pIn), static_cast<IUnknown *>(m_pOut),
                        static_cast<IUnknown *>(m_pEvents), static_cast<IUnknown *>(m_pControl),
                        static_cast<IUnknown *>(m_pGraph)})
        if (p)
            p->Release();
    m_pSource->Release();
}

HRESULT CWriterGraph::Connect()
{
    if (!m_pGraph || !m_pIn)
        return E_UNEXPECTED;
    return m_pGraph->ConnectDirect(m_pOut, m_pIn, nullptr);
}

void CWriterGraph::Disconnect()
{
    ASSERT_NE(nullptr, m_pGraph);
    EXPECT_EQ(S_OK, m_pGraph->Disconnect(m_pOut));
    EXPECT_EQ(S_OK, m_pGraph->Disconnect(m_pIn));
}

void CWriterGraph::RunToEnd()
{
    ASSERT_NE(nullptr, m_pControl);
    ASSERT_TRUE(SUCCEEDED(m_pControl->Run()));
    LONG code = 0;
    EXPECT_EQ(S_OK, m_pEvents->WaitForCompletion(10000, &code)) << "the stream did not end";
    EXPECT_EQ(EC_COMPLETE, code);
    m_pControl->Stop();
    LONG_PTR p1 = 0, p2 = 0;
    while (m_pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK)
        m_pEvents->FreeEventParams(code, p1, p2);
}

// ---- WriterTest ----

void WriterTest::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvwriter-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    m_dir = tmpl;
    m_hive = m_dir + "/hive.reg";
    m_trace = m_dir + "/trace.log";
    setenv("NV_REGISTRY", m_hive.c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));

    void *filters = LoadModule(NV_TEST_FILTERS_MODULE);
    ASSERT_NE(nullptr, filters) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(filters, "DllRegisterServer"));
    ASSERT_NE(nullptr, reg);
    ASSERT_EQ(S_OK, reg());

    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(NV_TEST_FAKE_EPOCHSTORE_MODULE, resolved));
    OLECHAR clsid[40];
    ASSERT_GT(StringFromGUID2(CLSID_EpochStore, clsid, 40), 0);
    std::string key = "CLSID\\";
    for (int i = 0; clsid[i]; ++i)
        key += static_cast<char>(clsid[i]);
    key += "\\InprocServer32";
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_WRITE, nullptr, &h, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(resolved),
                                            static_cast<DWORD>(std::strlen(resolved) + 1)));
    RegCloseKey(h);

    void *fake = LoadModule(resolved);
    ASSERT_NE(nullptr, fake) << dlerror();
    auto getClass = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(fake, "DllGetClassObject"));
    ASSERT_NE(nullptr, getClass);
    ASSERT_EQ(S_OK, getClass(CLSID_FakeEpochProbe, IID_IFakeEpochProbe, reinterpret_cast<void **>(&m_pProbe)));
    Fake("");
    ASSERT_TRUE(CNvLogManager::Configure(m_trace.c_str()));
}

void WriterTest::TearDown()
{
    DropWriter();
    CNvLogManager::Configure(nullptr);
    CoUninitialize();
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

void WriterTest::Fake(const std::string &settings) { m_pProbe->Reset(settings.c_str()); }

std::vector<std::string> WriterTest::CallsWith(const std::string &text)
{
    std::vector<std::string> out;
    for (const std::string &c : Calls())
        if (c.find(text) != std::string::npos)
            out.push_back(c);
    return out;
}

size_t WriterTest::CountStarting(const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &c : Calls())
        n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

IBaseFilter *WriterTest::CreateWriter()
{
    if (m_pWriter)
        return m_pWriter;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_NvEpochFileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&m_pWriter)));
    return m_pWriter;
}

IFileSinkFilter2 *WriterTest::Sink()
{
    auto *p = Query<IFileSinkFilter2>(CreateWriter(), IID_IFileSinkFilter2);
    if (p)
        m_held.push_back(p);
    return p;
}

IEpochFileWriter *WriterTest::Writer()
{
    auto *p = Query<IEpochFileWriter>(CreateWriter(), IID_IEpochFileWriter);
    if (p)
        m_held.push_back(p);
    return p;
}

INvFilter *WriterTest::Stamps()
{
    auto *p = Query<INvFilter>(CreateWriter(), IID_INvFilter);
    if (p)
        m_held.push_back(p);
    return p;
}

HRESULT WriterTest::SetFileName(const std::string &name)
{
    IFileSinkFilter2 *pSink = Sink();
    if (!pSink)
        return E_NOINTERFACE;
    const std::u16string wide = Wide(name);
    return pSink->SetFileName(wide.c_str(), nullptr);
}

CWriterGraph &WriterTest::NamedWriterGraph(const std::string &settings)
{
    DropWriter();
    Fake(settings);
    EXPECT_EQ(S_OK, SetFileName("C:\\Studies\\A\\night1.eeg"));
    m_pProbe->ForgetCalls();
    m_pGraph = new CWriterGraph(CreateWriter());
    return *m_pGraph;
}

void WriterTest::DropWriter()
{
    delete m_pGraph;
    m_pGraph = nullptr;
    for (IUnknown *p : m_held)
        p->Release();
    m_held.clear();
    if (m_pWriter)
        m_pWriter->Release();
    m_pWriter = nullptr;
}

std::vector<std::string> WriterTest::TraceTexts() const
{
    static const std::string unit = "filters/EpochFileWriter.cpp:";
    std::vector<std::string> texts;
    std::ifstream in(m_trace);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(unit);
        if (at == std::string::npos)
            continue;
        const size_t blank = line.find(' ', at + unit.size());
        if (blank != std::string::npos)
            texts.push_back(line.substr(blank + 1));
    }
    return texts;
}

} // namespace writertest
