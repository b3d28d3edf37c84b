// nvstudy analyze of EDF nights and folders, run as a program as a user
// runs it, each figure printed beside its goal:
//   - an 8-hour EDF (SpO2, pulse, position at 1/s + EEG at 256/s) from file
//     to epoch file (the import included), beside the floor program
//     nvedffloor (the needed signals read once, the same summaries, written
//     and synced) in pairs, one after the other: goal at most 2x;
//   - a 5-second EDF, the whole process: goal at most 20 ms;
//   - a folder of 32 nights with -j N against one night alone, for N up to
//     the cores: goal a throughput of at least 0.8 N; on the benchmark's
//     disk (TMPDIR) and again in memory (/dev/shm), where the syncs of the
//     study and the epoch file wait for no disk;
//   - peak memory (maximum resident set) of a 1-hour and a 24-hour EDF, and
//     of a folder of 1 and of NV_BENCH_COHORT_NIGHTS (default 1000)
//     nights: goal flat.
// Every import is fresh (the studies are removed between runs, outside the
// timing). Nights are made with nvmakeedf in a temporary folder with a
// registry hive of the benchmark's own; both go at the end. The machine may
// be shared: the ratios are of runs side by side, and the best of a few.
#include "BenchRun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Run = nvbench::CRun;

Run Spawn(const std::vector<std::string> &args, bool oneCpu = false)
{
    return nvbench::RunProgram(args, false, oneCpu);
}

// Removes the studies, epoch files and reports made from the EDFs in dir.
void RemoveImports(const std::string &dir)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".edf.") != std::string::npos)
            fs::remove(e.path(), ec);
    }
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main()
{
    const std::string tool = NV_BENCH_NVSTUDY, maker = NV_BENCH_MAKEEDF, floor = NV_BENCH_EDFFLOOR;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const char *nightsEnv = getenv("NV_BENCH_COHORT_NIGHTS");
    const int manyNights = nightsEnv && *nightsEnv ? std::max(2, std::atoi(nightsEnv)) : 1000;
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvbench-cohort-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("bench_cohort: mkdtemp");
        return 1;
    }
    setenv("NV_REGISTRY", (dir + "/hive.reg").c_str(), 1);
    int failed = 0;
    auto check = [&](const Run &r, const char *what) {
        if (!r.ok) {
            std::fprintf(stderr, "bench_cohort: %s failed\n", what);
            ++failed;
        }
        return r;
    };
    auto make = [&](const std::string &folder, const std::string &name, double hours, int eeg, int seed) {
        fs::create_directories(folder);
        check(Spawn({maker, folder + "/" + name, "--hours", std::to_string(hours), "--eeg-rate", std::to_string(eeg),
                     "--seed", std::to_string(seed)}),
              "nvmakeedf");
    };
    // oneCpu for the runs whose peak memory is the figure (see BenchRun.h).
    auto analyze = [&](const std::vector<std::string> &nights, const std::string &folder, int jobs,
                       bool oneCpu = false) {
        RemoveImports(folder);
        std::vector<std::string> args = {tool, "analyze", "--quiet", "-j", std::to_string(jobs)};
        args.insert(args.end(), nights.begin(), nights.end());
        return check(Spawn(args, oneCpu), "nvstudy analyze");
    };
    auto best = [&](const std::vector<std::string> &nights, const std::string &folder, int jobs, int times) {
        Run b;
        for (int i = 0; i < times; ++i) {
            const Run r = analyze(nights, folder, jobs);
            if (!b.ok || r.seconds < b.seconds)
                b = r;
        }
        return b;
    };

    std::printf("nvstudy analyze of EDF nights (SpO2, pulse, position at 1/s; EEG at 256/s), fresh imports\n\n");
    const std::string one = dir + "/one";
    make(one, "night8.edf", 8, 256, 1);
    const std::string night8 = one + "/night8.edf";
    analyze({night8}, one, 1); // registers the modules; the EDF into the page cache
    std::vector<double> ratios, analyzeTimes, floorTimes;
    for (int i = 0; i < 7 && failed == 0; ++i) {
        analyzeTimes.push_back(analyze({night8}, one, 1).seconds);
        floorTimes.push_back(check(Spawn({floor, night8, dir + "/floor.out"}), "nvedffloor").seconds);
        ratios.push_back(analyzeTimes.back() / floorTimes.back());
    }
    std::printf("%-46s %8.3f s\n", "8-hour EDF to epoch file, analyze (median)", Median(analyzeTimes));
    std::printf("%-46s %8.3f s\n", "floor program nvedffloor (median)", Median(floorTimes));
    std::printf("%-46s %8.2f   (goal at most 2; lowest %.2f, highest %.2f, 7 pairs)\n", "ratio analyze / floor",
                Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));

    make(one, "short.edf", 5.0 / 3600, 256, 2);
    const Run shortRun = best({one + "/short.edf"}, one, 1, 9);
    std::printf("%-46s %8.1f ms (goal at most 20 ms, best of 9)\n", "5-second EDF, whole process",
                shortRun.seconds * 1000);

    // The folder on the benchmark's disk, then in memory (/dev/shm), where
    // no sync waits for the disk: what the processors give.
    auto folderRun = [&](const std::string &folder, const char *where) {
        std::printf("\n32 nights of 1 hour in a folder %s with -j N against one night alone (%u cores)\n", where,
                    cores);
        for (int i = 0; i < 32; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "n%02d.edf", i);
            make(folder, name, 1, 256, 10 + i);
        }
        if (failed != 0)
            return;
        analyze({folder}, folder, static_cast<int>(cores)); // the files into the page cache
        const double alone = best({folder + "/n00.edf"}, folder, 1, 5).seconds;
        std::printf("%-46s %8.3f s\n", "one night alone (best of 5)", alone);
        std::vector<unsigned> ns;
        for (unsigned n = 1; n < cores; n *= 2)
            ns.push_back(n);
        ns.push_back(cores);
        for (unsigned n : ns) {
            const double together = best({folder}, folder, static_cast<int>(n), 3).seconds;
            const double throughput = 32 * alone / together;
            std::printf("-j %-3u %8.3f s for 32: throughput %6.2f nights of one  (goal at least %.1f)%s\n", n,
                        together, throughput, 0.8 * n, throughput >= 0.8 * n ? "" : "  BELOW");
        }
    };
    folderRun(dir + "/folder", ("under " + dir).c_str());
    std::string shm = "/dev/shm/nvbench-cohort-XXXXXX";
    if (access("/dev/shm", W_OK) == 0 && mkdtemp(shm.data())) {
        folderRun(shm, "in memory (/dev/shm)");
        fs::remove_all(shm);
    }

    std::printf("\npeak memory (maximum resident set of the process, run on one processor)\n");
    make(one, "hour.edf", 1, 256, 3);
    make(one, "day.edf", 24, 256, 4);
    if (failed == 0) {
        const Run h = analyze({one + "/hour.edf"}, one, 1, true), d = analyze({one + "/day.edf"}, one, 1, true);
        std::printf("%-46s %8.1f MiB\n%-46s %8.1f MiB\n%-46s %8.2f   (goal flat: about 1)\n", "1-hour EDF",
                    h.maxRssKb / 1024.0, "24-hour EDF", d.maxRssKb / 1024.0, "ratio 24 h / 1 h",
                    static_cast<double>(d.maxRssKb) / h.maxRssKb);
    }
    const std::string many = dir + "/many";
    for (int i = 0; i < manyNights; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%04d.edf", i);
        make(many, name, 5.0 / 60, 0, i);
    }
    if (failed == 0) {
        const Run single = analyze({many + "/m0000.edf"}, many, 1, true);
        const Run all = analyze({many}, many, 1, true);
        char label[64];
        std::snprintf(label, sizeof label, "a folder of %d nights (5 minutes each)", manyNights);
        std::printf("%-46s %8.1f MiB\n%-46s %8.1f MiB (%.2f s)\n%-46s %8.2f   (goal flat: about 1)\n",
                    "one night of the folder", single.maxRssKb / 1024.0, label, all.maxRssKb / 1024.0, all.seconds,
                    "ratio", static_cast<double>(all.maxRssKb) / single.maxRssKb);
    }
    fs::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
