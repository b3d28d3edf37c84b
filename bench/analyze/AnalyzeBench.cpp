// nvstudy analyze on made nights, run as a program as a user runs it:
//   - wall time of an 8-hour night at 256 samples per second, beside the
//     floor program that does the same work directly (reads the values,
//     builds the rows, accumulates the summaries), as a ratio;
//   - peak memory of a 1-hour and a 24-hour night, resident and anonymous:
//     what the process owns must not grow with the length;
//   - N nights of the same length at once with -j N against one night
//     alone: throughput ratio (goal: at least 0.8 N on N cores).
// The nights are made with nvstudy make in a temporary folder, with a
// registry hive of the benchmark's own; both go at the end.
// NV_BENCH_ANALYZE_HOURS sets the length of the timed night (default 8),
// NV_BENCH_ANALYZE_LONG that of the long one (default 24), and
// NV_BENCH_ANALYZE_JOBS the N (default: up to 4, never more than the cores).
#include "BenchRun.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Run = nvbench::CRun;

// Runs a program (nvbench::RunProgram), with the anonymous memory sampled.
Run Spawn(const std::vector<std::string> &args) { return nvbench::RunProgram(args, true); }

double EnvDouble(const char *name, double fallback)
{
    const char *v = getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// The best of a few runs (the machine may be busy).
Run Best(const std::vector<std::string> &args, int times)
{
    Run best;
    for (int i = 0; i < times; ++i) {
        const Run r = Spawn(args);
        if (!r.ok)
            return r;
        if (!best.ok || r.seconds < best.seconds)
            best = r;
    }
    return best;
}

} // namespace

int main()
{
    const std::string tool = NV_BENCH_NVSTUDY;
    const double hours = EnvDouble("NV_BENCH_ANALYZE_HOURS", 8.0);
    const double longHours = EnvDouble("NV_BENCH_ANALYZE_LONG", 24.0);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int jobs = static_cast<int>(EnvDouble("NV_BENCH_ANALYZE_JOBS", std::min(4u, cores)));

    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvbench-analyze-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("bench_analyze: mkdtemp");
        return 1;
    }
    setenv("NV_REGISTRY", (dir + "/hive.reg").c_str(), 1);
    int failed = 0;
    auto make = [&](const std::string &name, double h, int seed) {
        const Run r = Spawn({tool, "make", dir + "/" + name, "--hours", std::to_string(h), "--seed",
                             std::to_string(seed)});
        if (!r.ok) {
            std::fprintf(stderr, "bench_analyze: cannot make %s\n", name.c_str());
            ++failed;
        }
    };
    auto analyze = [&](const std::vector<std::string> &studies, int j, int times) {
        std::vector<std::string> args = {tool, "analyze", "--quiet", "--out", dir, "-j", std::to_string(j)};
        for (const std::string &s : studies)
            args.push_back(dir + "/" + s);
        const Run r = Best(args, times);
        if (!r.ok) {
            std::fprintf(stderr, "bench_analyze: nvstudy analyze failed\n");
            ++failed;
        }
        return r;
    };

    std::printf("nvstudy analyze, nights made by nvstudy make at 256/s (6 wave channels, 5 streamed)\n\n");
    make("night", hours, 7);
    if (failed == 0) {
        analyze({"night"}, 1, 1); // registers the modules; warms the page cache
        const Run a = analyze({"night"}, 1, 3);
        std::printf("%-44s %8.3f s\n", ("analyze, " + std::to_string(hours).substr(0, 4) + " h night").c_str(),
                    a.seconds);
#ifdef NV_BENCH_FLOOR
        const Run f = Best({NV_BENCH_FLOOR, "--summaries", dir + "/night"}, 3);
        if (f.ok)
            std::printf("%-44s %8.3f s\n%-44s %8.2f (goal at most 1.5)\n", "floor program (values, rows, summaries)",
                        f.seconds, "ratio analyze / floor", a.seconds / f.seconds);
        else
            std::printf("floor program failed\n");
#endif
    }

    std::printf("\npeak memory (maximum resident set of the process)\n");
    make("hour", 1.0, 8);
    make("long", longHours, 9);
    if (failed == 0) {
        // Streaming and summarising alone, then with the epoch file.
        const Run streamOne = Spawn({tool, "stream", "--summaries", dir + "/hour"});
        const Run streamDay = Spawn({tool, "stream", "--summaries", dir + "/long"});
        const Run one = analyze({"hour"}, 1, 1);
        const Run day = analyze({"long"}, 1, 1);
        const std::string longName = "analyze, " + std::to_string(longHours).substr(0, 4) + " h night";
        std::printf("%-44s %8s %12s\n", "", "resident", "anonymous");
        std::printf("%-44s %8.1f %8.1f MiB\n", "stream --summaries, 1 h night", streamOne.maxRssKb / 1024.0,
                    streamOne.maxAnonKb / 1024.0);
        std::printf("%-44s %8.1f %8.1f MiB\n",
                    ("stream --summaries, " + std::to_string(longHours).substr(0, 4) + " h night").c_str(),
                    streamDay.maxRssKb / 1024.0, streamDay.maxAnonKb / 1024.0);
        std::printf("%-44s %8.1f %8.1f MiB\n", "analyze, 1 h night", one.maxRssKb / 1024.0, one.maxAnonKb / 1024.0);
        std::printf("%-44s %8.1f %8.1f MiB\n", longName.c_str(), day.maxRssKb / 1024.0, day.maxAnonKb / 1024.0);
        std::printf("%-44s %8.2f %8.2f\n", "ratio long / 1 h", static_cast<double>(day.maxRssKb) / one.maxRssKb,
                    static_cast<double>(day.maxAnonKb) / std::max(1L, one.maxAnonKb));
        std::printf("(resident counts the pages of the study's value file that the data store has mapped;\n"
                    " the kernel takes them back at will. Anonymous memory is what the process owns; with\n"
                    " analyze it includes the epoch file, which the component holds in memory until saved.)\n");
    }

    std::printf("\n%d nights at once (-j %d) against one (%u cores)\n", jobs, jobs, cores);
    std::vector<std::string> nights;
    for (int i = 0; i < jobs; ++i) {
        nights.push_back(std::string("j").append(std::to_string(i)));
        make(nights.back(), hours, 20 + i);
    }
    if (failed == 0) {
        const Run alone = analyze({nights[0]}, 1, 2);
        const Run together = analyze(nights, jobs, 2);
        const double speedup = jobs * alone.seconds / together.seconds;
        std::printf("%-44s %8.3f s\n", "one night alone", alone.seconds);
        std::printf("%-44s %8.3f s\n", (std::to_string(jobs) + " nights with -j " + std::to_string(jobs)).c_str(),
                    together.seconds);
        std::printf("%-44s %8.2f (goal %.1f)\n", "throughput against one", speedup, 0.8 * jobs);
    }

    std::system(("rm -rf '" + dir + "'").c_str());
    return failed == 0 ? 0 : 1;
}
