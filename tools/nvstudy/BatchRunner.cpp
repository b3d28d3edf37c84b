// The batch's threads, its wake-ups and its clean stop.
#include "BatchRunner.h"

#include "BatchProgress.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace nvstudy {

namespace {

struct CSlot {
    std::atomic<double> fraction{0.0};
    bool started = false; // under the runner's mutex
    bool done = false;
};

size_t TerminalWidth()
{
    struct winsize ws {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        return ws.ws_col - 1u;
    return 79;
}

} // namespace

bool CBatchRunner::Run(const std::vector<std::string> &names, size_t jobs, bool bar, const Work &work,
                       const Flush &flush, const Complete &complete, const Done &done,
                       const std::function<bool(size_t)> &skip)
{
    jobs = std::max<size_t>(jobs, 1);
    const size_t count = names.size();
    std::vector<std::unique_ptr<CSlot>> slots;
    for (size_t i = 0; i < count; ++i)
        slots.push_back(std::make_unique<CSlot>());
    std::mutex mutex;
    std::condition_variable wake;       // the calling thread's
    std::condition_variable flushReady; // idle flushing threads': a night to flush, or no worker left
    std::condition_variable workReady;  // idle workers': a flushed night to complete
    bool interrupted = false;
    size_t next = 0, inFlight = 0;
    std::deque<size_t> toFlush;    // nights waiting for a flushing thread
    std::deque<size_t> toComplete; // nights flushed, waiting for a worker
    size_t flushing = 0;           // nights from their queuing for a flush to their queuing to complete
    std::vector<std::thread> flushers;
    size_t idleFlushers = 0, workersLeft = 0;
    // The nights that need no work are done before any thread starts, so
    // that no wake-up is owed for them.
    size_t toDo = 0;
    for (size_t i = 0; i < count; ++i) {
        if (skip(i))
            slots[i]->done = true;
        else
            ++toDo;
    }

    // The signals go to one thread that waits for them; every other thread
    // of the batch (and what they start) has them blocked.
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGUSR2); // the runner's own: the batch is over
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    std::atomic<bool> over{false};
    std::thread listener([&] {
        int signals = 0;
        for (;;) {
            int sig = 0;
            if (sigwait(&stops, &sig) != 0)
                continue;
            if (sig == SIGUSR2) {
                if (over)
                    return;
                continue;
            }
            if (++signals > 1) {
                // A second stop: as the signal would, with whatever handler
                // the process has (a study writer's removes its files).
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                pthread_kill(pthread_self(), sig);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            interrupted = true;
            wake.notify_all();
        }
    });

    // Under the lock: night i is over.
    auto nightDone = [&](size_t i) {
        slots[i]->done = true;
        --inFlight;
        wake.notify_all();
    };
    // With the lock held: the first night of a queue, taken from it, has
    // its step run without the lock.
    auto runFirst = [](std::deque<size_t> &queue, const std::function<void(size_t)> &step,
                       std::unique_lock<std::mutex> &lock) {
        const size_t i = queue.front();
        queue.pop_front();
        lock.unlock();
        step(i);
        lock.lock();
        return i;
    };
    auto flusher = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!toFlush.empty()) {
                const size_t i = runFirst(toFlush, flush, lock);
                --flushing;
                toComplete.push_back(i);
                workReady.notify_all();
            } else if (workersLeft == 0) {
                return;
            } else {
                ++idleFlushers;
                flushReady.wait(lock);
                --idleFlushers;
            }
        }
    };
    // With the lock held: queues night i for a flushing thread, starting
    // one when none is idle and fewer than jobs run; false when none is to
    // be had or jobs nights wait already.
    auto queueFlush = [&](size_t i) {
        if (toFlush.size() >= jobs)
            return false;
        if (idleFlushers == 0 && flushers.size() < jobs) {
            try {
                flushers.emplace_back(flusher);
            } catch (const std::system_error &) {
                if (flushers.empty())
                    return false;
            }
        }
        toFlush.push_back(i);
        ++flushing;
        flushReady.notify_one();
        return true;
    };
    auto worker = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!toComplete.empty()) {
                nightDone(runFirst(toComplete, complete, lock));
                continue;
            }
            while (next < count && slots[next]->done)
                ++next;
            if (!interrupted && next < count) {
                const size_t i = next++;
                slots[i]->started = true;
                ++inFlight;
                CSlot &slot = *slots[i];
                lock.unlock();
                const bool flushes = work(i, [&slot](double f) { slot.fraction = f; });
                lock.lock();
                // Handed over only when there is a next night to go on to.
                while (next < count && slots[next]->done)
                    ++next;
                if (flushes && !interrupted && next < count && queueFlush(i))
                    continue;
                lock.unlock();
                if (flushes)
                    flush(i);
                complete(i);
                lock.lock();
                nightDone(i);
                continue;
            }
            if (flushing > 0) {
                workReady.wait(lock); // a night being flushed comes back to be completed
                continue;
            }
            if (--workersLeft == 0)
                flushReady.notify_all();
            return;
        }
    };
    std::vector<std::thread> threads;
    workersLeft = std::min(jobs, toDo);
    for (size_t t = 0; t < workersLeft; ++t)
        threads.emplace_back(worker);

    const auto started = std::chrono::steady_clock::now();
    const auto firstDraw = started + std::chrono::milliseconds(200);
    const auto interval = std::chrono::milliseconds(100);
    size_t drawn = 0; // lines of the bar on the terminal
    auto clearBar = [&] {
        if (drawn == 0)
            return;
        std::string erase = "\r\033[K";
        for (size_t k = 1; k < drawn; ++k)
            erase += "\033[A\033[K";
        std::fputs(erase.c_str(), stderr);
        std::fflush(stderr);
        drawn = 0;
    };
    // Under the lock: what is done and in flight now.
    auto drawBar = [&] {
        double sum = 0;
        size_t finished = 0;
        std::vector<NightProgress> running;
        for (size_t i = 0; i < count; ++i) {
            const CSlot &s = *slots[i];
            const double f = s.done ? 1.0 : s.fraction.load();
            sum += f;
            finished += s.done ? 1 : 0;
            if (s.started && !s.done)
                running.push_back({names[i], f});
        }
        const std::vector<std::string> lines =
            ProgressLines(count ? sum / static_cast<double>(count) : 1.0, finished, count, running, TerminalWidth());
        std::string text;
        for (size_t k = 0; k < lines.size(); ++k)
            text += (k ? "\n" : "") + lines[k];
        clearBar();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        drawn = lines.size();
    };

    m_reported = 0;
    auto nextDraw = firstDraw;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        // Report what is done, in order, without the lock.
        while (m_reported < count && slots[m_reported]->done) {
            const size_t i = m_reported++;
            lock.unlock();
            clearBar();
            done(i);
            lock.lock();
        }
        if (m_reported == count || (interrupted && inFlight == 0 && !slots[m_reported]->started))
            break;
        auto ready = [&] {
            return slots[m_reported]->done || (interrupted && inFlight == 0 && !slots[m_reported]->started);
        };
        if (!bar) {
            wake.wait(lock, ready);
            continue;
        }
        if (!wake.wait_until(lock, nextDraw, ready)) {
            drawBar();
            nextDraw = std::chrono::steady_clock::now() + interval;
        }
    }
    const bool stopped = interrupted && m_reported < count;
    lock.unlock();
    clearBar();
    for (std::thread &t : threads)
        t.join();
    // Only workers start flushing threads: the list is complete now.
    for (std::thread &t : flushers)
        t.join();
    over = true;
    pthread_kill(listener.native_handle(), SIGUSR2);
    listener.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !stopped;
}

} // namespace nvstudy
