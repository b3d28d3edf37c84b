// Runs a program as a user runs it, for the benchmarks that time whole
// processes: standard output and error to /dev/null, the wall time from its
// start to its reaping, its peak resident set (the kernel's account) and,
// when asked, the largest anonymous resident memory seen. That one is read
// from /proc every 5 ms by a thread of its own, so the wall time is the
// program's to the reaping, not rounded to the sampling. One call at a time
// per thread; the child inherits the environment.
//
// The kernel keeps a process's resident count per processor and adds the
// parts up only from time to time: a process whose threads run on many
// processors is counted up to about 128 KiB per processor (and kind of
// page) above what it holds, and the peak keeps the excess. Runs whose peak
// is the figure therefore run on one processor (oneCpu), where the count
// is exact to that one processor's part.
#ifndef NV_BENCH_RUN_H
#define NV_BENCH_RUN_H

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace nvbench {

struct CRun {
    bool ok = false;    // started, and exited with 0
    double seconds = 0; // wall time
    long maxRssKb = 0;  // maximum resident set (includes pages of mapped files)
    long maxAnonKb = 0; // largest anonymous resident memory seen, when sampled
};

inline long AnonKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 8, "RssAnon:") == 0)
            return std::atol(line.c_str() + 8);
    return 0;
}

inline CRun RunProgram(const std::vector<std::string> &args, bool sampleAnon = false, bool oneCpu = false)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    CRun r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // The child takes the calling thread's processors; they are given back
    // before anything else starts here.
    cpu_set_t previous, one;
    const bool pinned = oneCpu && sched_getaffinity(0, sizeof previous, &previous) == 0 && sched_getcpu() >= 0;
    if (pinned) {
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (pinned)
        sched_setaffinity(0, sizeof previous, &previous);
    if (spawned == 0) {
        std::atomic<bool> done{false};
        std::atomic<long> maxAnonKb{0};
        std::thread watcher;
        if (sampleAnon)
            watcher = std::thread([&] {
                while (!done.load()) {
                    maxAnonKb = std::max(maxAnonKb.load(), AnonKb(pid));
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        int status = 0;
        struct rusage usage = {};
        const pid_t reaped = wait4(pid, &status, 0, &usage);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done = true;
        if (watcher.joinable())
            watcher.join();
        if (reaped == pid) {
            r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            r.maxRssKb = usage.ru_maxrss;
        }
        r.maxAnonKb = maxAnonKb;
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

} // namespace nvbench

#endif
