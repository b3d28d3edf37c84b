// The EDF import's speed and memory.
//
// The night: a plain EDF of 1-second records with 14 signals (four EEG at
// 128/s, two EOG, chin EMG and ECG at 64/s, flow at 32/s, two belts at
// 16/s, SpO2, pulse and position at 1/s): 835 samples a second, 48 MB for
// 8 hours. BM_ReadOnce reads its bytes once in 1 MB reads;
// BM_ReadAndWriteFloor also writes as many bytes as its study and flushes
// them to disk; BM_Import
// imports it whole (the seven mapped signals at 128/s, 103 MB of study) and
// with only the oximetry types (1/s). All report the EDF's bytes per
// second of wall time. BM_PeakMemory imports an 8-hour and a 24-hour night in a child
// process and reports its peak resident set (VmHWM) and the growth over
// its resident set at the start: it must not grow with the night.
// BM_PeakMemoryWide and BM_PeakMemoryAnnotations do the same for a file
// whose signals expand far at the study rate and one with 500 000
// annotations.
#include <EdfImport.h>

#include <algorithm>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct BenchSignal {
    const char *label, *dimension;
    int rate;
};
const BenchSignal kSignals[] = {
    {"C3-A2", "uV", 128}, {"C4-A1", "uV", 128},   {"O1-A2", "uV", 128},  {"O2-A1", "uV", 128},
    {"EOG L", "uV", 64},  {"EOG R", "uV", 64},    {"EMG chin", "uV", 64}, {"ECG", "mV", 64},
    {"Flow", "l/min", 32}, {"Thorax", "uV", 16}, {"Abdomen", "uV", 16}, {"SpO2", "%", 1},
    {"Pulse", "bpm", 1},  {"Position", "", 1},
};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

std::string Field(const std::string &text, size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    return f;
}

class CNights
{
public:
    CNights()
    {
        char tmpl[] = "/tmp/nvedf-bench-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
    }
    ~CNights()
    {
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string Dir() const { return m_dir; }
    // The EDF of hours hours, written once, record by record.
    std::string Night(int hours)
    {
        std::string path = m_dir + "/night" + std::to_string(hours) + ".edf";
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return path;
        const int records = hours * 3600;
        std::string h = Field("0", 8) + Field("X X X X", 80) + Field("Startdate X X X X", 80) + "15.01.26" +
                        "22.30.00" + Field(std::to_string(256 * (kSignalCount + 1)), 8) + Field("", 44) +
                        Field(std::to_string(records), 8) + Field("1", 8) + Field(std::to_string(kSignalCount), 4);
        for (const BenchSignal &s : kSignals) h += Field(s.label, 16);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("", 80);
        for (const BenchSignal &s : kSignals) h += Field(s.dimension, 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("-3200", 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("3200", 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("-32768", 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("32767", 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("", 80);
        for (const BenchSignal &s : kSignals) h += Field(std::to_string(s.rate), 8);
        for (size_t i = 0; i < kSignalCount; ++i) h += Field("", 32);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return path;
        std::fwrite(h.data(), 1, h.size(), f);
        std::vector<int16_t> record;
        for (int r = 0; r < records; ++r) {
            record.clear();
            for (size_t s = 0; s < kSignalCount; ++s)
                for (int i = 0; i < kSignals[s].rate; ++i)
                    record.push_back((int16_t)(10000 * std::sin((r * kSignals[s].rate + i) * 0.01 + (double)s)));
            std::fwrite(record.data(), sizeof(int16_t), record.size(), f); // little-endian host
        }
        std::fclose(f);
        return path;
    }

    // Expansion: one signal of 10^6 samples per 1-second record beside 64
    // one-sample saturation signals; 2 records (4 MB), 520 MB of study.
    std::string Wide()
    {
        std::string path = m_dir + "/wide.edf";
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return path;
        const int n = 65, records = 2;
        std::string h = Field("0", 8) + Field("X X X X", 80) + Field("Startdate X X X X", 80) + "15.01.26" +
                        "22.30.00" + Field(std::to_string(256 * (n + 1)), 8) + Field("", 44) +
                        Field(std::to_string(records), 8) + Field("1", 8) + Field(std::to_string(n), 4);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "C3-A2" : "SpO2 " + std::to_string(i), 16);
        for (int i = 0; i < n; ++i) h += Field("", 80);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "uV" : "%", 8);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "-3200" : "0", 8);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "3200" : "100", 8);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "-32768" : "0", 8);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "32767" : "1000", 8);
        for (int i = 0; i < n; ++i) h += Field("", 80);
        for (int i = 0; i < n; ++i) h += Field(i == 0 ? "1000000" : "1", 8);
        for (int i = 0; i < n; ++i) h += Field("", 32);
        std::vector<int16_t> record(1000000 + 64, 950);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return path;
        std::fwrite(h.data(), 1, h.size(), f);
        for (int r = 0; r < records; ++r)
            std::fwrite(record.data(), sizeof(int16_t), record.size(), f);
        std::fclose(f);
        return path;
    }
    // Annotations: an EDF+C of 100 one-second records with 5000 annotations
    // of 30 bytes of text each, 500 000 in all (the import's bound).
    std::string Annotated()
    {
        std::string path = m_dir + "/annotated.edf";
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return path;
        const int records = 100, perRecord = 5000;
        std::vector<std::string> tals;
        size_t longest = 0;
        for (int r = 0; r < records; ++r) {
            std::string onset(1, '+');
            onset += std::to_string(r);
            std::string a = onset;
            a.append("\x14\x14").push_back('\0');
            for (int i = 0; i < perRecord; ++i)
                a.append(onset).append("\x14" "Desaturation event number 1234\x14").push_back('\0');
            longest = std::max(longest, a.size());
            tals.push_back(a);
        }
        const size_t samples = (longest + 1) / 2;
        std::string h = Field("0", 8) + Field("X X X X", 80) + Field("Startdate X X X X", 80) + "15.01.26" +
                        "22.30.00" + Field(std::to_string(256 * 3), 8) + Field("EDF+C", 44) +
                        Field(std::to_string(records), 8) + Field("1", 8) + Field("2", 4);
        h += Field("SpO2", 16) + Field("EDF Annotations", 16) + Field("", 160) + Field("%", 8) + Field("", 8) +
             Field("0", 8) + Field("-1", 8) + Field("100", 8) + Field("1", 8) + Field("0", 8) + Field("-32768", 8) +
             Field("1000", 8) + Field("32767", 8) + Field("", 160) + Field("1", 8) +
             Field(std::to_string(samples), 8) + Field("", 64);
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return path;
        std::fwrite(h.data(), 1, h.size(), f);
        for (std::string &t : tals) {
            const int16_t v = 950;
            std::fwrite(&v, sizeof v, 1, f);
            t.resize(2 * samples, '\0');
            std::fwrite(t.data(), 1, t.size(), f);
        }
        std::fclose(f);
        return path;
    }

private:
    std::string m_dir;
};

CNights &Nights()
{
    static CNights nights;
    return nights;
}

int64_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : 0;
}

void BM_ReadOnce(benchmark::State &state)
{
    const std::string path = Nights().Night(8);
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buffer.data(), buffer.size()) > 0)
            benchmark::ClobberMemory();
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_ReadOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of a whole import: read the EDF once and write as many bytes as
// its study holds (the seven channels at 128/s as floats), 256 KB at a time,
// flushed to disk as the study writer flushes its files.
void BM_ReadAndWriteFloor(benchmark::State &state)
{
    const std::string path = Nights().Night(8), out = Nights().Dir() + "/floor.bin";
    const int64_t studyBytes = (int64_t)7 * 128 * 8 * 3600 * 4;
    std::vector<char> in(1 << 20), block(256 << 10, 1);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, in.data(), in.size()) > 0)
            benchmark::ClobberMemory();
        close(fd);
        std::FILE *f = std::fopen(out.c_str(), "wb");
        for (int64_t done = 0; f != nullptr && done < studyBytes; done += (int64_t)block.size())
            std::fwrite(block.data(), 1, block.size(), f);
        if (f != nullptr) { // the study writer flushes its files to disk too
            std::fflush(f);
            fsync(fileno(f));
            std::fclose(f);
        }
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
}
BENCHMARK(BM_ReadAndWriteFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Import(benchmark::State &state)
{
    const std::string path = Nights().Night(8);
    NvEdfImportOptions options;
    options.replaceExisting = true; // each iteration writes the study again
    if (state.range(0) == 1) // oximetry only
        options.only = {{0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}},
                        {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}}};
    NvEdfImportResult result;
    for (auto _ : state) {
        if (FAILED(NvImportEdf(path, Nights().Dir() + "/study", options, &result))) {
            state.SkipWithError(result.error.c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * FileSize(path));
    state.counters["channels"] = (double)result.channels.size();
    state.counters["study_MB"] = (double)FileSize(Nights().Dir() + "/study.erd") / (1024.0 * 1024.0);
}
BENCHMARK(BM_Import)->Arg(0)->Arg(1)->ArgName("oximetry_only")->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The import in a child process: the child's peak resident set (VmHWM)
// and its resident set at the start, so nothing the benchmark process did
// before counts.
void PeakMemory(benchmark::State &state, const std::string &path)
{
    long kb[2] = {0, 0};
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            long out[2] = {StatusKb("VmRSS:"), 0};
            NvEdfImportResult result;
            NvEdfImportOptions options;
            options.replaceExisting = true;
            HRESULT hr = NvImportEdf(path, Nights().Dir() + "/peak", options, &result);
            out[1] = SUCCEEDED(hr) ? StatusKb("VmHWM:") : -1;
            ssize_t written = write(fds[1], out, sizeof out);
            _exit(written == (ssize_t)sizeof out ? 0 : 1);
        }
        close(fds[1]);
        ssize_t got = read(fds[0], kb, sizeof kb);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (got != (ssize_t)sizeof kb || kb[1] < 0) {
            state.SkipWithError("the import failed");
            return;
        }
    }
    state.counters["peak_rss_MB"] = (double)kb[1] / 1024.0;
    state.counters["growth_MB"] = (double)(kb[1] - kb[0]) / 1024.0;
    state.counters["edf_MB"] = (double)FileSize(path) / (1024.0 * 1024.0);
}
void BM_PeakMemory(benchmark::State &state) { PeakMemory(state, Nights().Night((int)state.range(0))); }
BENCHMARK(BM_PeakMemory)->Arg(8)->Arg(24)->ArgName("hours")->Iterations(1)->Unit(benchmark::kMillisecond);

// Neither a signal's expansion to the study rate nor the notes may cost
// memory beyond their bounds (docs/edf-import.md): the wide file's growth
// stays a few MB per channel, the annotated one's within about 200 MB.
void BM_PeakMemoryWide(benchmark::State &state) { PeakMemory(state, Nights().Wide()); }
BENCHMARK(BM_PeakMemoryWide)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_PeakMemoryAnnotations(benchmark::State &state) { PeakMemory(state, Nights().Annotated()); }
BENCHMARK(BM_PeakMemoryAnnotations)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
