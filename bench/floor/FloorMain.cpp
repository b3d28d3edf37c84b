// nvfloor STUDY: the floor of streaming STUDY, for the benchmarks. Reads
// the streamed channels' values from the ".erd" into wave records, block by
// block in one buffer, on one thread, and prints the rows, the blocks and
// the time the loop took.
#include "FloorStudy.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: nvfloor STUDY\n");
        return 2;
    }
    std::string base = argv[1];
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"})
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ext) == 0)
            base.resize(base.size() - 4);
    CFloorStudy study;
    std::string error;
    if (!study.Open(base, &error)) {
        std::fprintf(stderr, "nvfloor: %s\n", error.c_str());
        return 1;
    }
    auto sample = std::make_unique<NvWaveSample>();
    volatile double sink = 0; // keeps the records from being optimised away
    int64_t blocks = 0;
    const auto start = std::chrono::steady_clock::now();
    const int64_t rows = StreamFloor(study, sample.get(), [&](const NvWaveSample &s) {
        sink = sink + s.records[s.recordCount - 1].values[0];
        ++blocks;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Channels:   %d\nRows:       %lld\nBlocks:     %lld\nTime:       %.3f s\n", study.Channels(),
                static_cast<long long>(rows), static_cast<long long>(blocks), seconds);
    return 0;
}
