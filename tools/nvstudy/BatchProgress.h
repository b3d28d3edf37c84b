// The progress display of a batch of nights: the lines the bar is drawn as,
// from how far the batch and each night in flight are. A pure function, so
// that what the terminal shows is decided in one place; the batch runner
// draws its lines on stderr. Any thread.
#ifndef NVSTUDY_BATCH_PROGRESS_H
#define NVSTUDY_BATCH_PROGRESS_H

#include <cstddef>
#include <string>
#include <vector>

namespace nvstudy {

struct NightProgress {
    std::string name; // the night as its line names it
    double fraction;  // 0 to 1
};

// The bar as lines of at most width characters: one line when the bar and
// every night in flight fit in it, else the bar with the count in flight
// and one line per night in flight. Every night in flight is named, its
// name as PrintableText shows it (an id or a path holds no control
// character on the terminal).
std::vector<std::string> ProgressLines(double total, size_t done, size_t count,
                                       const std::vector<NightProgress> &running, size_t width);

} // namespace nvstudy

#endif
