// CBatchRunner: runs the nights of a batch on N worker threads and reports
// each, in the order given, on the calling thread as soon as it and those
// before it are done. A night has up to three steps: its work, a step that
// mostly waits for the disk (Flush: making its epoch file durable), and its
// last step (Complete). Work and Complete run on the workers; the flushes
// on up to N flushing threads, started as they are needed, while the
// workers go on to the next nights (a worker completes the nights flushed
// before it takes a new one; when no night is left to start, N wait to be
// flushed or no thread is to be had, the worker flushes its own). So at
// most N threads work.
// The calling thread sleeps on a condition variable that
// a worker signals when a night finishes; on a terminal it also wakes on the
// progress bar's own timer and draws every night in flight on stderr.
// SIGINT and SIGTERM stop the batch cleanly: no further night starts, the
// nights in flight finish and are reported, Run returns false. (A second
// signal ends the process as the signal would.) The runner owns its threads
// and joins them before Run returns; one Run at a time.
#ifndef NVSTUDY_BATCH_RUNNER_H
#define NVSTUDY_BATCH_RUNNER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace nvstudy {

class CBatchRunner
{
public:
    // Called on a worker thread: does night index, calling progress (0 to 1)
    // as it goes; true when the night is to be flushed before its last step.
    using Work = std::function<bool(size_t index, const std::function<void(double)> &progress)>;
    // Called on a flushing thread (or a worker's): night index's step that
    // waits for the disk.
    using Flush = std::function<void(size_t index)>;
    // Called on a worker thread: night index's last step.
    using Complete = std::function<void(size_t index)>;
    // Called on the thread of Run, in index order, for each night done.
    using Done = std::function<void(size_t index)>;

    // names: each night as the bar names it. bar: draw the progress bar.
    // skip(i) true: night i needs no work (it is reported as done); asked
    // once for each night, on the calling thread, before any worker starts.
    bool Run(const std::vector<std::string> &names, size_t jobs, bool bar, const Work &work, const Flush &flush,
             const Complete &complete, const Done &done, const std::function<bool(size_t)> &skip);
    // The nights that were reported.
    size_t Reported() const { return m_reported; }

private:
    size_t m_reported = 0;
};

} // namespace nvstudy

#endif
