// nvedffloor IN.edf OUT [--epoch SECONDS]: the floor of `nvstudy analyze
// IN.edf`, for the benchmarks. Reads the EDF once, front to back, 64 data
// records at a time, takes the oxygen saturation, pulse rate and body
// position signals (by label) as physical values, summarises them per epoch
// as the average filter does (CFloorSummaries: the nine channels of the
// three) and writes as many bytes as the summaries hold (the epoch values
// and the per-second trace) to OUT, synced to disk as the epoch file is.
// Prints the epochs and the time taken.
#include "FloorSummaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const GUID kO2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
const GUID kPulse = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
const GUID kPosition = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};

std::string Text(const std::string &h, size_t at, size_t width)
{
    std::string s = h.substr(at, width);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool ReadAll(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: nvedffloor IN.edf OUT [--epoch SECONDS]\n");
        return 2;
    }
    const int epochSeconds = argc >= 5 && !std::strcmp(argv[3], "--epoch") ? std::atoi(argv[4]) : 30;
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(argv[1], O_RDONLY);
    std::string head(256, '\0');
    if (fd < 0 || !ReadAll(fd, head.data(), 256)) {
        std::fprintf(stderr, "nvedffloor: cannot read %s\n", argv[1]);
        return 1;
    }
    const size_t ns = static_cast<size_t>(std::atoi(Text(head, 252, 4).c_str()));
    const long records = std::atol(Text(head, 236, 8).c_str());
    const double duration = std::atof(Text(head, 244, 8).c_str());
    std::string h(256 * ns, '\0');
    ReadAll(fd, h.data(), h.size());
    auto field = [&](size_t offset, size_t width, size_t s) { return Text(h, offset * ns + width * s, width); };
    // Field offsets per signal, in units of ns: label 0, transducer 16,
    // dimension 96, physMin 104, physMax 112, digMin 120, digMax 128,
    // prefilter 136, samples 216.
    std::vector<size_t> offsetOf(ns), samples(ns);
    size_t recordValues = 0;
    for (size_t s = 0; s < ns; ++s) {
        offsetOf[s] = recordValues;
        samples[s] = static_cast<size_t>(std::atoi(field(216, 8, s).c_str()));
        recordValues += samples[s];
    }
    struct Wanted {
        const char *label;
        GUID type;
        size_t signal = SIZE_MAX;
        double gain = 1, offset = 0;
    } wanted[] = {{"SpO2", kO2}, {"Pulse", kPulse}, {"Position", kPosition}};
    std::vector<GUID> types;
    for (Wanted &w : wanted)
        for (size_t s = 0; s < ns; ++s)
            if (field(0, 16, s) == w.label) {
                w.signal = s;
                const double pmin = std::atof(field(104, 8, s).c_str()), pmax = std::atof(field(112, 8, s).c_str());
                const double dmin = std::atof(field(120, 8, s).c_str()), dmax = std::atof(field(128, 8, s).c_str());
                w.gain = (pmax - pmin) / (dmax - dmin);
                w.offset = pmin - dmin * w.gain;
                types.push_back(w.type);
            }
    const double rate = samples[wanted[0].signal] / duration;
    CFloorSummaries summary(types, rate, epochSeconds, records);
    auto sample = std::make_unique<NvWaveSample>();
    constexpr long kBlock = 64;
    std::vector<int16_t> block(recordValues * kBlock);
    for (long r = 0; r < records; r += kBlock) {
        const long n = std::min(kBlock, records - r);
        if (!ReadAll(fd, reinterpret_cast<char *>(block.data()), static_cast<size_t>(n) * recordValues * 2))
            return 1;
        sample->recordCount = 0;
        for (long k = 0; k < n; ++k) {
            const int16_t *rec = block.data() + k * static_cast<long>(recordValues);
            NvWaveRecord &out = sample->records[sample->recordCount++];
            out.sampleStamp = static_cast<int32_t>(r + k);
            size_t c = 0;
            for (const Wanted &w : wanted)
                if (w.signal != SIZE_MAX)
                    out.values[c++] = rec[offsetOf[w.signal]] * w.gain + w.offset;
            if (sample->recordCount == NV_WAVE_MAX_RECORDS) {
                summary.OnBlock(*sample);
                sample->recordCount = 0;
            }
        }
        if (sample->recordCount > 0)
            summary.OnBlock(*sample);
    }
    close(fd);
    std::vector<char> bytes(static_cast<size_t>(summary.Epochs() * summary.Channels() * 8 + records * 2));
    std::memcpy(bytes.data(), &summary, std::min(bytes.size(), sizeof summary));
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(out) != 0) {
        std::fprintf(stderr, "nvedffloor: cannot write %s\n", argv[2]);
        return 1;
    }
    close(out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Epochs:     %lld of %d s, %d summary channels (checksum %.6g)\nTime:       %.3f s\n",
                static_cast<long long>(summary.Epochs()), epochSeconds, summary.Channels(), summary.Checksum(), seconds);
    return 0;
}
