// The data store's reading cost and memory.
//
// BM_ReadStampedValues reads a whole 8-hour night (one 256 Hz channel) in
// reads of 100 values; BM_PlainCopy copies the same bytes of the mapped
// ".erd" file in pieces of 100 floats. Both count values per second.
// BM_PeakMemory reads a whole 8-hour and 24-hour study and reports the peak
// resident set during the read (VmHWM, reset first) and its growth over the
// resident set before opening: it must not grow with the study's length.
//
// The store is loaded straight through the module's DllGetClassObject, so
// nothing is registered.
#include "NvDataStore.h"
#include "StudyWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kRate = 256.0;
constexpr LONGLONG kStart = 133485408000000000LL;
constexpr GUID kEegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};

class CStudies
{
public:
    CStudies()
    {
        char tmpl[] = "/tmp/nvds-bench-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        m_module = dlopen(NV_DATASTORE_MODULE, RTLD_NOW);
        if (m_module)
            m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(dlsym(m_module, "DllGetClassObject"));
    }
    ~CStudies()
    {
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The study of hours hours in one range, written once.
    std::string Study(int hours)
    {
        std::string base = m_dir + "/night" + std::to_string(hours);
        struct stat st;
        if (stat((base + ".erd").c_str(), &st) == 0)
            return base;
        CStudyWriter w;
        w.AddWaveChannel("C3-A2", kEegType, kRate, w.AddBox(GUID_NULL, "Box"));
        w.Begin(base);
        w.BeginRange(kStart);
        std::vector<float> chunk(65536);
        int64_t total = (int64_t)(hours * 3600 * kRate);
        for (int64_t done = 0; done < total;) {
            size_t n = (size_t)std::min<int64_t>((int64_t)chunk.size(), total - done);
            for (size_t i = 0; i < n; ++i)
                chunk[i] = (float)((done + (int64_t)i) % 1000) * 0.5f;
            w.AppendValues(0, chunk.data(), n);
            done += (int64_t)n;
        }
        w.EndRange();
        if (FAILED(w.Finish()))
            std::fprintf(stderr, "writing %s failed: %s\n", base.c_str(), w.LastError().c_str());
        return base;
    }
    INvDataStore *Store()
    {
        if (!m_getClassObject)
            return nullptr;
        IClassFactory *pFactory = nullptr;
        if (FAILED(m_getClassObject(CLSID_NvDataStore, IID_IClassFactory, reinterpret_cast<void **>(&pFactory))))
            return nullptr;
        INvDataStore *pStore = nullptr;
        pFactory->CreateInstance(nullptr, IID_INvDataStore, reinterpret_cast<void **>(&pStore));
        pFactory->Release();
        return pStore;
    }

private:
    std::string m_dir;
    void *m_module = nullptr;
    HRESULT (*m_getClassObject)(REFCLSID, REFIID, void **) = nullptr;
};

CStudies &Studies()
{
    static CStudies studies;
    return studies;
}

// The store opened on a study, and its first channel's reader.
struct COpenStudy {
    INvDataStorePtr store;
    IReadNvLegacyChannelPtr channel;

    explicit COpenStudy(const std::string &base)
    {
        store.Attach(Studies().Store());
        if (!store)
            return;
        BSTR paths[4];
        const char *exts[4] = {".eeg", ".erd", ".etc", ".snc"};
        for (int i = 0; i < 4; ++i) {
            std::string p = base + exts[i];
            std::u16string w(p.begin(), p.end());
            paths[i] = SysAllocString(w.c_str());
        }
        HRESULT hr = store->raw_OpenDataStore(4, paths, 0);
        for (BSTR b : paths)
            SysFreeString(b);
        if (FAILED(hr))
            return;
        IUnknown *p = nullptr;
        store->raw_CreateDataClass(IID_INvChannelDirectory, &p);
        INvChannelDirectoryPtr dir(p);
        p->Release();
        IEnumNvChannels *pEnum = nullptr;
        dir->raw_EnumAllChannels(&pEnum);
        INvChannel *pChannel = nullptr;
        pEnum->raw_Next(1, &pChannel, nullptr);
        pEnum->Release();
        channel = pChannel;
        pChannel->Release();
    }
};

// Reads the channel from stamp 0 to its end; the number of values.
int64_t ReadAll(IReadNvLegacyChannel *pChannel, StampedValue *buffer, LONG chunk)
{
    pChannel->raw_SeekToReadStamp(0);
    int64_t total = 0;
    LONG read = 0;
    while (pChannel->raw_ReadStampedValues(chunk, buffer, &read) == S_OK)
        total += read;
    return total + read;
}

void BM_ReadStampedValues(benchmark::State &state)
{
    COpenStudy study(Studies().Study(8));
    if (!study.channel) {
        state.SkipWithError("cannot open the study");
        return;
    }
    std::vector<StampedValue> buffer(1000);
    int64_t values = 0;
    for (auto _ : state) {
        values += ReadAll(study.channel, buffer.data(), (LONG)state.range(0));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(values);
}
BENCHMARK(BM_ReadStampedValues)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State &state)
{
    std::string path = Studies().Study(8) + ".erd";
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    // The values follow the 32-byte header; the index is at the end.
    const float *values = reinterpret_cast<const float *>(static_cast<const char *>(map) + 32);
    int64_t count = (int64_t)(8 * 3600 * kRate);
    std::vector<float> buffer(1000);
    size_t chunk = (size_t)state.range(0);
    for (auto _ : state) {
        for (int64_t at = 0; at < count; at += (int64_t)chunk) {
            size_t n = (size_t)std::min<int64_t>((int64_t)chunk, count - at);
            std::memcpy(buffer.data(), values + at, n * sizeof(float));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    munmap(map, (size_t)st.st_size);
}
BENCHMARK(BM_PlainCopy)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

long StatusKb(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return -1;
}

void BM_PeakMemory(benchmark::State &state)
{
    std::string base = Studies().Study((int)state.range(0));
    std::vector<StampedValue> buffer(100);
    long before = 0, peak = 0;
    for (auto _ : state) {
        {
            // Drop every page of the file from this process and reset the peak.
            std::ofstream("/proc/self/clear_refs") << "5";
            before = StatusKb("VmRSS:");
            COpenStudy study(base);
            if (!study.channel) {
                state.SkipWithError("cannot open the study");
                return;
            }
            benchmark::DoNotOptimize(ReadAll(study.channel, buffer.data(), 100));
        }
        peak = StatusKb("VmHWM:");
    }
    state.counters["peak_rss_MB"] = (double)peak / 1024.0;
    state.counters["growth_MB"] = (double)(peak - before) / 1024.0;
    state.counters["study_MB"] = (double)(state.range(0) * 3600 * kRate * 4) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PeakMemory)->Arg(8)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
