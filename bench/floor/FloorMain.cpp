// nvfloor STUDY: the floor of streaming STUDY, for the benchmarks. Reads
// the streamed channels' values from the ".erd" into wave records, block by
// block in one buffer, on one thread, and prints the rows, the blocks and
// the time the loop took. nvfloor --summaries STUDY [--epoch SECONDS] also
// summarises every block as the average filter does (the floor of nvstudy
// analyze) and prints the epochs as well.
#include "FloorStudy.h"
#include "FloorSummaries.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    bool summaries = false;
    int epochSeconds = 30;
    const char *name = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--summaries") == 0)
            summaries = true;
        else if (std::strcmp(argv[i], "--epoch") == 0 && i + 1 < argc)
            epochSeconds = std::atoi(argv[++i]);
        else if (!name && argv[i][0] != '-')
            name = argv[i];
        else
            name = nullptr, argc = 0;
    }
    if (!name || epochSeconds < 1 || epochSeconds > NV_SUMMARY_MAX_SECONDS) {
        std::fprintf(stderr, "usage: nvfloor [--summaries [--epoch SECONDS]] STUDY\n");
        return 2;
    }
    std::string base = name;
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
    std::vector<GUID> types;
    for (int c = 0; c < study.Channels(); ++c)
        types.push_back(study.WaveType(c));
    const auto start = std::chrono::steady_clock::now();
    CFloorSummaries summary(types, study.Channels() ? study.Rate(0) : 0.0, epochSeconds, study.Rows());
    const int64_t rows = StreamFloor(study, sample.get(), [&](const NvWaveSample &s) {
        if (summaries)
            summary.OnBlock(s);
        sink = sink + s.records[s.recordCount - 1].values[0];
        ++blocks;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("Channels:   %d\nRows:       %lld\nBlocks:     %lld\n", study.Channels(),
                static_cast<long long>(rows), static_cast<long long>(blocks));
    if (summaries)
        std::printf("Epochs:     %lld of %d s, %d summary channels (checksum %.6g)\n",
                    static_cast<long long>(summary.Epochs()), epochSeconds, summary.Channels(), summary.Checksum());
    std::printf("Time:       %.3f s\n", seconds);
    return 0;
}
