// The host's analysis, as a C++ API: one study in, its epoch file out.
// AnalyzeStudy builds the graph of the study source, the average filter and
// the epoch file writer for the study (CStudyGraph), runs it to its end and
// reports what it wrote. It initialises COM on the calling thread for the
// time of the call; calls for different studies may run on different
// threads at once, each with a graph of its own. While a study is analysed
// it is locked (an advisory lock on its ".eeg" file), so a second analysis
// of it, in this process or another, fails at once and leaves the epoch
// file of the first alone. A new epoch file is made under a hidden name and
// gets its name only when whole; an epoch file that is a symbolic link is
// refused; the file records the study's path (IEpochStoreFile). The first
// call makes SIGXFSZ ignored when the program left its default action. A
// caller that has other work for the thread can take the last step of a new
// file, its publishing (CPendingPublish), to do on another thread.
#ifndef NVHOST_ANALYSIS_H
#define NVHOST_ANALYSIS_H

#include <windef.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nvhost {

struct AnalysisOptions {
    LONG epochSeconds = 30;  // 1 to 300
    std::string outDir;      // empty: the epoch file goes beside the study
    DWORD progressMs = 100;  // how often progress is called while streaming
    // Labels of the channels to summarise, at most one of each kind; of a
    // kind none names, the study's first channel (CStudyGraph::AddAverage).
    std::vector<std::string> channels;
};

struct AnalysisResult {
    bool ok = false;
    std::string error;        // when not ok: one line naming the study and the cause
    std::string epochFile;    // the epoch file's path
    LONG epochs = 0;          // epochs of the study, each written to the file
    LONG summaryChannels = 0; // summary channels, one element of the file each
    double seconds = 0.0;     // from loading the study to the saved file
    std::string note;         // what this call registered (PrepareModules), or empty
    // Lines for the user that are not errors, also when not ok: channels
    // left out of the summary, a lights-off note outside the recording.
    std::vector<std::string> notices;
};

// The fraction (0 to 1) of the study's stamps streamed so far; called on
// the analysing thread.
using ProgressFn = std::function<void(double fraction)>;

// The epoch file of a study: the study's base name with ".epo", beside the
// study or in outDir.
std::string EpochFileFor(const std::string &study, const std::string &outDir);

// Analyses one study. Registers the modules it needs when they are not
// registered yet (PrepareModules; the result's note says what it did).
AnalysisResult AnalyzeStudy(const std::string &study, const AnalysisOptions &options,
                            const ProgressFn &progress = {});

// The last step of an analysis whose new epoch file is saved whole and
// sealed (IEpochStoreFile2) but still under its hidden name: Publish makes
// the file durable, gives it its name (the part that waits for the disk)
// and returns the analysis's result. Until then it holds the study's lock
// and the sealed store (the night's values are gone already); dropped
// unpublished, it removes the hidden file. Publish once, on any thread.
class CPendingPublish
{
public:
    struct Impl;
    explicit CPendingPublish(std::unique_ptr<Impl> impl);
    ~CPendingPublish();
    CPendingPublish(const CPendingPublish &) = delete;
    CPendingPublish &operator=(const CPendingPublish &) = delete;
    AnalysisResult Publish();

private:
    std::unique_ptr<Impl> m_impl;
};

// As above; when the epoch file is new and the analysis got as far as its
// last step, *pPending takes that step and the result returned is the
// analysis's so far (ok): the final one is Publish's. Otherwise *pPending
// stays empty and the result is final.
AnalysisResult AnalyzeStudy(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress,
                            std::unique_ptr<CPendingPublish> *pPending);

} // namespace nvhost

#endif
