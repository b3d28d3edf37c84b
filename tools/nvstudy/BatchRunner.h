// CBatchRunner: runs the nights of a batch on N worker threads and reports
// each, in the order given, on the calling thread as soon as it and those
// before it are done. A night's work may leave it a last step that mostly
// waits for the disk (making its epoch file durable): up to N finishing
// threads, started as they are needed, take those steps while the workers
// go on to the next nights (when N are waiting, the worker takes its own).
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
    // as it goes; true when the night has a last step left (Finish).
    using Work = std::function<bool(size_t index, const std::function<void(double)> &progress)>;
    // Called on a finishing thread (or the worker's): the last step of
    // night index.
    using Finish = std::function<void(size_t index)>;
    // Called on the thread of Run, in index order, for each night done.
    using Done = std::function<void(size_t index)>;

    // names: each night as the bar names it. bar: draw the progress bar.
    // skip(i) true: night i needs no work (it is reported as done); asked
    // once for each night, on the calling thread, before any worker starts.
    bool Run(const std::vector<std::string> &names, size_t jobs, bool bar, const Work &work, const Finish &finish,
             const Done &done, const std::function<bool(size_t)> &skip);
    // The nights that were reported.
    size_t Reported() const { return m_reported; }

private:
    size_t m_reported = 0;
};

} // namespace nvstudy

#endif
