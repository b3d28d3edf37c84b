// Helpers of the study source tests.
#include "SourceTestSupport.h"

#include <NvDataStore.h>
#include <NvLogManager.h>
#include <StudyWriter.h>

#include <objbase.h>
#include <winreg.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

// The filter kit's module catalogue: this program serves no class.
CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace srctest {

namespace {

// {9C1D5E2A-4B7F-4E21-8A3C-6D5E7F809A1B}
constexpr CLSID kCollectorClsid = {0x9C1D5E2A, 0x4B7F, 0x4E21, {0x8A, 0x3C, 0x6D, 0x5E, 0x7F, 0x80, 0x9A, 0x1B}};

// Loads a COM module once per process and registers it in the current hive.
HRESULT RegisterModule(const char *path)
{
    static std::map<std::string, void *> s_loaded;
    void *&h = s_loaded[path];
    if (!h)
        h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        return E_FAIL;
    }
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    return reg ? reg() : E_FAIL;
}

template <class T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

} // namespace

StudyShape StudyShape::Uniform(std::vector<GUID> types, LONG rows, double rate)
{
    StudyShape shape;
    for (const GUID &t : types)
        shape.channels.push_back({t, rate, rows});
    return shape;
}

HRESULT WriteStudy(const std::string &base, const StudyShape &shape, std::string *pWhy)
{
    CStudyWriter w;
    const int box = w.AddBox(kBoxType, "test headbox");
    std::vector<int> index;
    std::string calibration = "{ ";
    for (size_t c = 0; c < shape.channels.size(); ++c) {
        const std::string label = "Ch" + std::to_string(c);
        index.push_back(w.AddWaveChannel(label, shape.channels[c].waveType, shape.channels[c].rate, box));
        if (index.back() < 0) {
            *pWhy = w.LastError();
            return E_INVALIDARG;
        }
        calibration += (c ? ", \"" : "\"") + label + "\" = { \"Gain\" = 1.0, \"Offset\" = 0.0 }";
    }
    calibration += " }";
    HRESULT hr = shape.calibration ? w.SetCalibrationText(calibration) : S_OK;
    if (SUCCEEDED(hr) && shape.lightsOffStamp >= 0)
        hr = w.AddLightsOffNote(shape.lightsOffStamp);
    if (SUCCEEDED(hr))
        hr = w.Begin(base);
    if (SUCCEEDED(hr))
        hr = w.BeginRange(kStartMTime);
    for (size_t c = 0; c < shape.channels.size() && SUCCEEDED(hr); ++c) {
        std::vector<float> values(static_cast<size_t>(shape.channels[c].values));
        for (LONG r = 0; r < shape.channels[c].values; ++r)
            values[static_cast<size_t>(r)] = ValueAt(static_cast<int>(c), r);
        hr = w.AppendValues(index[c], values.data(), values.size());
    }
    if (SUCCEEDED(hr))
        hr = w.EndRange();
    if (SUCCEEDED(hr))
        hr = w.Finish();
    if (FAILED(hr))
        *pWhy = w.LastError();
    return hr;
}

std::u16string Wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// ---- CWaveCollector ----

CWaveCollector::CWaveCollector(bool keepRows, HRESULT *phr)
    : CBaseRenderer(kCollectorClsid, NAME("wave collector"), nullptr, phr), m_keepRows(keepRows)
{
}

HRESULT CWaveCollector::CheckMediaType(const CMediaType *pmt)
{
    return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvWaveData) ? S_OK : E_FAIL;
}

HRESULT CWaveCollector::SetMediaType(const CMediaType *pmt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_format = NvWaveFormat{};
    if (pmt->FormatLength() >= sizeof(NvWaveFormat))
        std::memcpy(&m_format, pmt->Format(), sizeof m_format);
    return S_OK;
}

HRESULT CWaveCollector::DoRenderSample(IMediaSample *pSample)
{
    if (onBlock)
        onBlock(m_blockCount);
    ++m_blockCount;
    BYTE *p = nullptr;
    if (FAILED(pSample->GetPointer(&p)) || !p)
        return E_POINTER;
    int32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rowCount += n;
    if (!m_keepRows)
        return S_OK;
    m_blocks.push_back(n);
    const int channels = std::min(m_format.channelCount, NV_WAVE_MAX_CHANNELS);
    for (int32_t j = 0; j < n && j < NV_WAVE_MAX_RECORDS; ++j) {
        const BYTE *rec = p + offsetof(NvWaveSample, records) + static_cast<size_t>(j) * NV_WAVE_RECORD_SIZE;
        Row row;
        std::memcpy(&row.stamp, rec + offsetof(NvWaveRecord, sampleStamp), sizeof row.stamp);
        row.values.resize(static_cast<size_t>(std::max(channels, 0)));
        if (channels > 0)
            std::memcpy(row.values.data(), rec + offsetof(NvWaveRecord, values), row.values.size() * sizeof(double));
        m_rows.push_back(std::move(row));
    }
    return S_OK;
}

HRESULT CWaveCollector::EndOfStream()
{
    if (onEnd)
        onEnd();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bEndOfStream = true;
    }
    return CBaseRenderer::EndOfStream();
}

NvWaveFormat CWaveCollector::Format()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_format;
}

std::vector<LONG> CWaveCollector::Blocks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocks;
}

std::vector<Row> CWaveCollector::Rows()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rows;
}

LONG CWaveCollector::RowCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rowCount;
}

bool CWaveCollector::EndOfStreamSeen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bEndOfStream;
}

// ---- RunResult ----

bool RunResult::Has(LONG code) const
{
    for (const GraphEvent &e : events)
        if (e.code == code)
            return true;
    return false;
}

LONG_PTR RunResult::Param(LONG code) const
{
    for (const GraphEvent &e : events)
        if (e.code == code)
            return e.param1;
    return 0;
}

// ---- SourceTest ----

void SourceTest::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvsource-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    m_dir = tmpl;
    std::string hive = m_dir + "/hive-XXXXXX";
    const int fd = mkstemp(hive.data());
    ASSERT_GE(fd, 0);
    close(fd);
    m_hive = hive;
    setenv("NV_REGISTRY", m_hive.c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterModule(NV_TEST_DATASTORE_MODULE));
    ASSERT_EQ(S_OK, RegisterModule(NV_TEST_FILTERS_MODULE));
}

void SourceTest::TearDown()
{
    for (IUnknown *p : m_borrowed)
        p->Release();
    m_borrowed.clear();
    if (m_pSource)
        m_pSource->Release();
    m_pSource = nullptr;
    m_pStamps = nullptr;
    if (!m_trace.empty())
        CNvLogManager::Configure(nullptr);
    CoUninitialize();
    if (!m_dir.empty())
        std::system(("rm -rf '" + m_dir + "'").c_str());
}

IBaseFilter *SourceTest::CreateSource()
{
    IBaseFilter *p = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_NvLegacyFileSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                        reinterpret_cast<void **>(&p));
    EXPECT_EQ(S_OK, hr) << "the source filter from the registered nvfilters.so";
    return p;
}

HRESULT SourceTest::Load(IBaseFilter *pSource, const std::string &name)
{
    IFileSourceFilter *pLoad = Query<IFileSourceFilter>(pSource, IID_IFileSourceFilter);
    if (!pLoad)
        return E_NOINTERFACE;
    const std::u16string wide = Wide(name);
    const HRESULT hr = pLoad->Load(wide.c_str(), nullptr);
    pLoad->Release();
    return hr;
}

INvFilter *SourceTest::Stamps(IBaseFilter *pSource)
{
    INvFilter *p = Query<INvFilter>(pSource, IID_INvFilter);
    if (p)
        m_borrowed.push_back(p);
    return p;
}

void SourceTest::MakeAndLoad(const std::string &name, const StudyShape &shape)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path(name), shape, &why)) << why;
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    ASSERT_EQ(S_OK, Load(m_pSource, Path(name + ".eeg")));
    m_pStamps = Stamps(m_pSource);
    ASSERT_NE(nullptr, m_pStamps);
}

RunResult SourceTest::Run(IBaseFilter *pSource, CWaveCollector *pCollector)
{
    RunResult r;
    IGraphBuilder *pGraph = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void **>(&pGraph)))) {
        ADD_FAILURE() << "no filter graph";
        return r;
    }
    IBaseFilter *pRenderer = static_cast<IBaseFilter *>(pCollector);
    IPin *pOut = SourcePin(pSource);
    IPin *pIn = static_cast<IPin *>(pCollector->GetPin(0));
    IMediaControl *pControl = Query<IMediaControl>(pGraph, IID_IMediaControl);
    IMediaEvent *pEvents = Query<IMediaEvent>(pGraph, IID_IMediaEvent);
    if (pOut && pIn && pControl && pEvents && pGraph->AddFilter(pSource, u"source") == S_OK &&
        pGraph->AddFilter(pRenderer, u"collector") == S_OK) {
        const HRESULT hrConnect = pGraph->ConnectDirect(pOut, pIn, nullptr);
        EXPECT_EQ(S_OK, hrConnect) << "connecting WaveDataOut";
        if (SUCCEEDED(hrConnect)) {
            r.hrRun = pControl->Run();
            EXPECT_TRUE(SUCCEEDED(r.hrRun));
            EXPECT_EQ(S_OK, pEvents->WaitForCompletion(10000, &r.completion)) << "the stream did not end";
            // An aborted stream is reported before its end-of-stream goes
            // downstream; give the collector the moment it takes to see it.
            for (int i = 0; r.completion == EC_ERRORABORT && !pCollector->EndOfStreamSeen() && i < 2000; ++i)
                Sleep(1);
            pControl->Stop();
            LONG code = 0;
            LONG_PTR p1 = 0, p2 = 0;
            while (pEvents->GetEvent(&code, &p1, &p2, 0) == S_OK) {
                r.events.push_back({code, p1});
                pEvents->FreeEventParams(code, p1, p2);
            }
        }
        pGraph->RemoveFilter(pRenderer);
        pGraph->RemoveFilter(pSource);
    } else {
        ADD_FAILURE() << "cannot build the graph";
    }
    if (pOut)
        pOut->Release();
    if (pControl)
        pControl->Release();
    if (pEvents)
        pEvents->Release();
    pGraph->Release();
    return r;
}

void SourceTest::RegisterStoreModule(const char *path)
{
    OLECHAR clsid[40];
    ASSERT_GT(StringFromGUID2(CLSID_NvDataStore, clsid, 40), 0);
    std::string key = "CLSID\\";
    for (int i = 0; clsid[i]; ++i)
        key += static_cast<char>(clsid[i]);
    key += "\\InprocServer32";
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, realpath(path, resolved)) << path;
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_WRITE, nullptr, &h, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(resolved),
                                            static_cast<DWORD>(std::strlen(resolved) + 1)));
    RegCloseKey(h);
}

void SourceTest::CaptureTrace()
{
    static int s_capture = 0;
    m_trace = m_dir + "/trace" + std::to_string(++s_capture) + ".log";
    ASSERT_TRUE(CNvLogManager::Configure(m_trace.c_str()));
}

std::string SourceTest::TraceText() const
{
    std::ifstream in(m_trace, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

IPin *SourcePin(IBaseFilter *pSource)
{
    IEnumPins *pEnum = nullptr;
    if (!pSource || FAILED(pSource->EnumPins(&pEnum)) || !pEnum)
        return nullptr;
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    if (pEnum->Next(1, &pPin, &fetched) != S_OK)
        pPin = nullptr;
    pEnum->Release();
    return pPin;
}

} // namespace srctest
