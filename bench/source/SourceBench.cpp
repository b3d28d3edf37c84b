// The study source streaming an 8-hour night at 256 samples per second
// (five streamed channels) through a filter graph into a renderer that only
// counts, next to the floor (the same values read from the study's ".erd"
// into wave records block by block on one thread, with no store, no reader
// and no graph), the study reader alone (store and reader, no graph) and a
// plain copy of the values from memory. Four graphs streaming at once in
// four threads show what one process with several graphs costs, four floor
// loops at once what the machine itself allows. After the runs the stream's
// and the reader's times are printed as ratios to the floor's, the four
// graphs' to one graph's and the four floor loops' to one loop's.
//
// The study is written once into a temporary folder; nvdatastore.so and
// nvfilters.so are registered in a temporary hive of the benchmark's own.
// NV_BENCH_SOURCE_HOURS sets another length (fractions allowed).
#include <dshow.h>
#include <streams.h>

#include <NvDataStore.h>
#include <StudyWriter.h>

#include "FloorStudy.h"
#include "LegacyFileReader.h"
#include "NvGuids.h"
#include "NvMediaFormats.h"

#include <benchmark/benchmark.h>

#include <objbase.h>
#include <winbase.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace {

constexpr double kRate = 256.0;
constexpr int kChannels = 5;
constexpr LONGLONG kStartMTime = 134129898000000000LL; // 2026-01-15 22:30 UTC

const GUID kTypes[kChannels] = {
    {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}}, // EEG
    {0x4D667ADA, 0x6EE4, 0x4B66, {0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86}}, // DC
    {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}}, // O2
    {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}}, // PulseRate
    {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}}, // Position
};

float ValueAt(int c, int64_t r)
{
    return static_cast<float>(std::sin(0.001 * static_cast<double>(r) * (c + 1)) * 100.0 + c);
}

// The night, written once per process.
struct Night {
    std::string dir;
    std::string study;
    int64_t rows = 0;
    std::vector<std::vector<float>> values; // for the plain copy
    bool ok = false;
};

HRESULT RegisterModule(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto reg = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer")) : nullptr;
    return reg ? reg() : E_FAIL;
}

const Night &TheNight()
{
    static Night night = [] {
        Night n;
        const char *hours = getenv("NV_BENCH_SOURCE_HOURS");
        const double h = hours && *hours ? std::atof(hours) : 8.0;
        n.rows = static_cast<int64_t>(std::llround(std::max(h, 0.001) * 3600 * kRate));
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvbench-source-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return n;
        n.dir = tmpl;
        std::string hive = n.dir + "/hive-XXXXXX";
        const int fd = mkstemp(hive.data());
        if (fd < 0)
            return n;
        close(fd);
        setenv("NV_REGISTRY", hive.c_str(), 1);
        CoInitialize(nullptr);
        if (FAILED(RegisterModule(NV_BENCH_DATASTORE_MODULE)) || FAILED(RegisterModule(NV_BENCH_FILTERS_MODULE))) {
            std::fprintf(stderr, "bench_source: cannot register the modules\n");
            return n;
        }

        n.values.assign(kChannels, std::vector<float>(static_cast<size_t>(n.rows)));
        for (int c = 0; c < kChannels; ++c)
            for (int64_t r = 0; r < n.rows; ++r)
                n.values[c][static_cast<size_t>(r)] = ValueAt(c, r);
        CStudyWriter w;
        const int box = w.AddBox(GUID_NULL, "bench headbox");
        std::string calibration = "{ ";
        int index[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            index[c] = w.AddWaveChannel("Ch" + std::to_string(c), kTypes[c], kRate, box);
            calibration += (c ? ", \"Ch" : "\"Ch") + std::to_string(c) + "\" = { \"Gain\" = 1.0 }";
        }
        calibration += " }";
        n.study = n.dir + "/night";
        HRESULT hr = w.SetCalibrationText(calibration);
        if (SUCCEEDED(hr))
            hr = w.Begin(n.study);
        if (SUCCEEDED(hr))
            hr = w.BeginRange(kStartMTime);
        for (int c = 0; c < kChannels && SUCCEEDED(hr); ++c)
            hr = w.AppendValues(index[c], n.values[c].data(), n.values[c].size());
        if (SUCCEEDED(hr))
            hr = w.EndRange();
        if (SUCCEEDED(hr))
            hr = w.Finish();
        if (FAILED(hr)) {
            std::fprintf(stderr, "bench_source: cannot write the study: %s\n", w.LastError().c_str());
            return n;
        }
        n.ok = true;
        // The folder goes at exit; its name outlives the night object.
        static char s_rm[4200];
        std::snprintf(s_rm, sizeof s_rm, "rm -rf '%s'", n.dir.c_str());
        std::atexit([] { std::system(s_rm); });
        return n;
    }();
    return night;
}

// {6F2A9B13-0C4D-4E8F-A1B2-C3D4E5F60718}
constexpr CLSID kNullRendererClsid = {0x6F2A9B13, 0x0C4D, 0x4E8F, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};

class CNullRenderer : public CBaseRenderer
{
public:
    explicit CNullRenderer(HRESULT *phr) : CBaseRenderer(kNullRendererClsid, NAME("null"), nullptr, phr) {}
    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvWaveData) ? S_OK : E_FAIL;
    }
    HRESULT DoRenderSample(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        pSample->GetPointer(&p);
        int32_t n = 0;
        std::memcpy(&n, p, sizeof n);
        m_rows += n;
        return S_OK;
    }
    std::atomic<int64_t> m_rows{0};
};

template <class T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

// One stream of the whole night: rows delivered, or -1 on failure.
int64_t StreamOnce(const Night &night)
{
    IBaseFilter *pSource = nullptr;
    if (FAILED(CoCreateInstance(CLSID_NvLegacyFileSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void **>(&pSource))))
        return -1;
    IFileSourceFilter *pLoad = Query<IFileSourceFilter>(pSource, IID_IFileSourceFilter);
    const std::string name = night.study + ".eeg";
    const std::u16string wide(name.begin(), name.end());
    int64_t rows = -1;
    HRESULT hr = pLoad ? pLoad->Load(wide.c_str(), nullptr) : E_NOINTERFACE;
    IGraphBuilder *pGraph = nullptr;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void **>(&pGraph));
    if (SUCCEEDED(hr)) {
        HRESULT hrRenderer = S_OK;
        auto *pRenderer = new CNullRenderer(&hrRenderer);
        pRenderer->NonDelegatingAddRef();
        IEnumPins *pPins = nullptr;
        IPin *pOut = nullptr;
        ULONG fetched = 0;
        if (SUCCEEDED(pSource->EnumPins(&pPins))) {
            pPins->Next(1, &pOut, &fetched);
            pPins->Release();
        }
        IMediaControl *pControl = Query<IMediaControl>(pGraph, IID_IMediaControl);
        IMediaEvent *pEvents = Query<IMediaEvent>(pGraph, IID_IMediaEvent);
        if (pOut && pControl && pEvents && SUCCEEDED(pGraph->AddFilter(pSource, u"source")) &&
            SUCCEEDED(pGraph->AddFilter(pRenderer, u"null")) &&
            SUCCEEDED(pGraph->ConnectDirect(pOut, static_cast<IPin *>(pRenderer->GetPin(0)), nullptr)) &&
            SUCCEEDED(pControl->Run())) {
            LONG code = 0;
            pEvents->WaitForCompletion(-1, &code);
            pControl->Stop();
            if (code == EC_COMPLETE)
                rows = pRenderer->m_rows;
        }
        pGraph->RemoveFilter(pRenderer);
        pGraph->RemoveFilter(pSource);
        if (pOut)
            pOut->Release();
        if (pControl)
            pControl->Release();
        if (pEvents)
            pEvents->Release();
        pGraph->Release();
        pRenderer->NonDelegatingRelease();
    }
    if (pLoad)
        pLoad->Release();
    pSource->Release();
    return rows;
}

// Wall seconds per iteration of each benchmark of this run, for the ratios.
struct CRunTimes {
    double stream = 0, reader = 0, floor = 0, oneGraph = 0, fourGraphs = 0, oneFloor = 0, fourFloors = 0;
};
CRunTimes g_times;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_StreamNight(benchmark::State &state)
{
    const Night &night = TheNight();
    if (!night.ok) {
        state.SkipWithError("no study");
        return;
    }
    int64_t rows = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rows = StreamOnce(night);
        total += Seconds(start);
        if (rows != night.rows) {
            state.SkipWithError("the stream did not deliver every row");
            return;
        }
    }
    g_times.stream = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * static_cast<int64_t>(NV_WAVE_RECORD_SIZE));
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_StreamNight)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four graphs, each streaming its own load of the night, in four threads;
// every iteration also streams one graph alone just before, so that the two
// figures of the ratio see the same load of the machine.
void BM_StreamFourNights(benchmark::State &state)
{
    const Night &night = TheNight();
    if (!night.ok) {
        state.SkipWithError("no study");
        return;
    }
    constexpr int kGraphs = 4;
    double one = 0, four = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        const bool oneComplete = StreamOnce(night) == night.rows;
        one += Seconds(start);
        state.ResumeTiming();
        std::atomic<int> complete{0};
        start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int g = 0; g < kGraphs; ++g)
            threads.emplace_back([&] {
                CoInitialize(nullptr);
                if (StreamOnce(night) == night.rows)
                    ++complete;
                CoUninitialize();
            });
        for (std::thread &t : threads)
            t.join();
        four += Seconds(start);
        if (!oneComplete || complete != kGraphs) {
            state.SkipWithError("a stream did not deliver every row");
            return;
        }
    }
    g_times.oneGraph = one / static_cast<double>(state.iterations());
    g_times.fourGraphs = four / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kGraphs * night.rows);
}
BENCHMARK(BM_StreamFourNights)->Unit(benchmark::kMillisecond)->UseRealTime();

// The study reader alone: the night read through the data store into the
// same records, block by block on one thread, with no graph; between the
// stream and the floor, it shows what the reader and the store cost.
void BM_ReaderNight(benchmark::State &state)
{
    const Night &night = TheNight();
    if (!night.ok) {
        state.SkipWithError("no study");
        return;
    }
    auto sample = std::make_unique<NvWaveSample>();
    int64_t rows = 0;
    double total = 0;
    for (auto _ : state) {
        CLegacyFileReader reader;
        if (!reader.Init(CString((night.study + ".eeg").c_str()), 0, false)) {
            state.SkipWithError("the reader cannot open the study");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        rows = 0;
        LONG n = 0;
        while (reader.Read(NV_WAVE_MAX_RECORDS, sample->records, &n) && n > 0) {
            sample->recordCount = n;
            benchmark::DoNotOptimize(sample.get());
            benchmark::ClobberMemory();
            rows += n;
        }
        total += Seconds(start);
        reader.Close();
        if (rows != night.rows) {
            state.SkipWithError("the reader did not read every row");
            return;
        }
    }
    g_times.reader = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ReaderNight)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the study's ".erd" read into the same records on one thread.
void BM_Floor(benchmark::State &state)
{
    const Night &night = TheNight();
    CFloorStudy study;
    std::string error;
    if (!night.ok || !study.Open(night.study, &error)) {
        state.SkipWithError(night.ok ? error.c_str() : "no study");
        return;
    }
    auto sample = std::make_unique<NvWaveSample>();
    int64_t rows = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rows = StreamFloor(study, sample.get(), [](const NvWaveSample &s) {
            benchmark::DoNotOptimize(&s);
            benchmark::ClobberMemory();
        });
        total += Seconds(start);
        if (rows != night.rows) {
            state.SkipWithError("the floor did not read every row");
            return;
        }
    }
    g_times.floor = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * rows * static_cast<int64_t>(NV_WAVE_RECORD_SIZE));
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor four times at once in four threads, each on its own mapping
// and buffer, after one floor alone in the same iteration: how far this
// machine itself lets four streams of the night run side by side, the
// yardstick of the four graphs' ratio.
void BM_FloorFourAtOnce(benchmark::State &state)
{
    const Night &night = TheNight();
    if (!night.ok) {
        state.SkipWithError("no study");
        return;
    }
    constexpr int kLoops = 4;
    CFloorStudy studies[kLoops];
    std::unique_ptr<NvWaveSample> samples[kLoops];
    for (int g = 0; g < kLoops; ++g) {
        std::string error;
        if (!studies[g].Open(night.study, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        samples[g] = std::make_unique<NvWaveSample>();
    }
    auto stream = [&](int g) {
        return StreamFloor(studies[g], samples[g].get(), [](const NvWaveSample &s) {
            benchmark::DoNotOptimize(&s);
            benchmark::ClobberMemory();
        });
    };
    double one = 0, four = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        const bool oneComplete = stream(0) == night.rows;
        one += Seconds(start);
        state.ResumeTiming();
        std::atomic<int> complete{0};
        start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int g = 0; g < kLoops; ++g)
            threads.emplace_back([&, g] {
                if (stream(g) == night.rows)
                    ++complete;
            });
        for (std::thread &t : threads)
            t.join();
        four += Seconds(start);
        if (!oneComplete || complete != kLoops) {
            state.SkipWithError("a floor loop did not read every row");
            return;
        }
    }
    g_times.oneFloor = one / static_cast<double>(state.iterations());
    g_times.fourFloors = four / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kLoops * night.rows);
}
BENCHMARK(BM_FloorFourAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same records built from values in memory, block by block.
void BM_PlainCopy(benchmark::State &state)
{
    const Night &night = TheNight();
    if (!night.ok) {
        state.SkipWithError("no study");
        return;
    }
    std::vector<BYTE> buffer(NV_WAVE_SAMPLE_SIZE);
    TIME_ZONE_INFORMATION zone = {};
    for (auto _ : state) {
        for (int64_t first = 0; first < night.rows; first += NV_WAVE_MAX_RECORDS) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(NV_WAVE_MAX_RECORDS, night.rows - first));
            auto *pSample = reinterpret_cast<NvWaveSample *>(buffer.data());
            for (int32_t j = 0; j < n; ++j) {
                NvWaveRecord &rec = pSample->records[j];
                rec.sampleStamp = static_cast<int32_t>(first + j);
                rec.timeZone = zone;
                for (int c = 0; c < kChannels; ++c)
                    rec.values[c] = night.values[c][static_cast<size_t>(first + j)];
            }
            pSample->recordCount = n;
            benchmark::DoNotOptimize(buffer.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * night.rows);
    state.SetBytesProcessed(state.iterations() * night.rows * static_cast<int64_t>(NV_WAVE_RECORD_SIZE));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_times.stream > 0 && g_times.floor > 0)
        std::printf("stream %.1f ms, floor %.1f ms: the stream takes %.2fx the floor\n", g_times.stream * 1e3,
                    g_times.floor * 1e3, g_times.stream / g_times.floor);
    if (g_times.reader > 0 && g_times.floor > 0)
        std::printf("reader alone %.1f ms: %.2fx the floor\n", g_times.reader * 1e3, g_times.reader / g_times.floor);
    if (g_times.oneGraph > 0 && g_times.fourGraphs > 0)
        std::printf("4 graphs at once %.1f ms, one graph %.1f ms: %.2fx the wall time of one\n",
                    g_times.fourGraphs * 1e3, g_times.oneGraph * 1e3, g_times.fourGraphs / g_times.oneGraph);
    if (g_times.oneFloor > 0 && g_times.fourFloors > 0)
        std::printf("4 floor loops at once %.1f ms, one floor loop %.1f ms: %.2fx (this machine's own)\n",
                    g_times.fourFloors * 1e3, g_times.oneFloor * 1e3, g_times.fourFloors / g_times.oneFloor);
    return 0;
}
