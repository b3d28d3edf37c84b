// One study analysed into its epoch file: the study lock, the checks before
// anything is written, the graph of the three filters and what is left when
// the analysis fails.
#include "Analysis.h"
#include "StudyGraph.h"

#include <EpochFileReader.h>

#include "NvGuids.h"

#include <objbase.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace nvhost {

namespace {

// An advisory lock on the study's ".eeg" file for the time of the analysis.
class CStudyLock
{
public:
    ~CStudyLock()
    {
        if (m_fd >= 0)
            close(m_fd); // drops the lock
    }
    // False only when another analysis holds the lock. A study file that
    // cannot be opened is left for the source to report.
    bool Take(const std::string &file)
    {
        m_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return true;
        struct stat st;
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
            return true;
        while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            return errno != EWOULDBLOCK;
        }
        return true;
    }

private:
    int m_fd = -1;
};

std::string BaseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What stands in the way of writing an existing epoch file, or "": another
// analysis holding it, a file that is not a readable epoch file, or a grid
// of another epoch length (the file keeps its night's staging, so it is not
// replaced).
std::string ExistingFileProblem(const std::string &epochFile, LONG epochSeconds)
{
    CEpochFileTable table;
    const HRESULT hr = NvReadEpochFile(epochFile, table);
    if (hr == STG_E_FILENOTFOUND)
        return "";
    if (hr == STG_E_LOCKVIOLATION)
        return epochFile + " is being written by another analysis; it is left to it";
    if (FAILED(hr)) {
        TraceFailure(epochFile + ": " + NvEpochFileErrorText(hr), hr);
        return "cannot open the epoch file " + epochFile + ": " + NvEpochFileErrorText(hr);
    }
    if (table.valid && table.epochSeconds != epochSeconds)
        return epochFile + " holds epochs of " + std::to_string(table.epochSeconds) + " seconds, not " +
               std::to_string(epochSeconds) + "; analyse with --epoch " + std::to_string(table.epochSeconds) +
               " or remove the file";
    return "";
}

AnalysisResult Failed(AnalysisResult r, const std::string &error)
{
    r.ok = false;
    r.error = error;
    return r;
}

AnalysisResult Analyze(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress)
{
    const auto t0 = std::chrono::steady_clock::now();
    AnalysisResult r;
    r.epochFile = EpochFileFor(study, options.outDir);
    const std::string base = StudyBasePath(study);
    std::string why;
    if (FAILED(PrepareModules(kNeedStudySource | kNeedAverage | kNeedWriter, &r.note, &why)))
        return Failed(r, study + ": " + why);

    if (!options.outDir.empty()) {
        struct stat st;
        if (stat(options.outDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Failed(r, study + ": " + options.outDir + ": no such folder for the epoch file");
    }
    CStudyLock lock;
    if (!lock.Take(base + ".eeg"))
        return Failed(r, study + ": the study is being analysed by another nvstudy analyze; its epoch file " +
                             r.epochFile + " is left to it");

    struct stat st;
    const bool existed = lstat(r.epochFile.c_str(), &st) == 0;
    if (existed) {
        const std::string problem = ExistingFileProblem(r.epochFile, options.epochSeconds);
        if (!problem.empty())
            return Failed(r, study + ": " + problem);
    }

    // The file this analysis made, once the writer holds it: only that one
    // is removed when the analysis fails.
    bool made = false;
    struct stat madeStat = {};
    {
        CStudyGraph graph;
        const bool set =
            SUCCEEDED(graph.Open(study)) && SUCCEEDED(graph.AddAverage(options.epochSeconds, options.channels));
        r.notices = graph.Notes();
        if (!set || FAILED(graph.CheckSummaries()))
            return Failed(r, graph.Error());
        const StudyFacts &facts = graph.Facts();
        const NvSummaryFormat &format = graph.SummaryFormat();
        r.summaryChannels = format.recordCount;
        r.epochs = static_cast<LONG>((static_cast<long long>(facts.endStamp) - facts.startStamp) /
                                         format.samplesPerEpoch +
                                     1);

        // The writer names its file after the study file it is given.
        HRESULT hr = graph.AddWriter(r.epochFile.substr(0, r.epochFile.size() - 4) + ".eeg");
        if (SUCCEEDED(hr)) {
            made = !existed && lstat(r.epochFile.c_str(), &madeStat) == 0;
            const double span = static_cast<double>(facts.endStamp) - facts.startStamp;
            std::function<void(LONG)> onProgress;
            if (progress)
                onProgress = [&](LONG current) {
                    progress(std::clamp((static_cast<double>(current) - facts.startStamp) / span, 0.0, 1.0));
                };
            hr = graph.Run(onProgress, options.progressMs);
        }
        if (FAILED(hr))
            r.error = graph.Error();
    }
    if (!r.error.empty()) {
        // A file this analysis began is not left half written; one that was
        // there before keeps what the component saved of it.
        struct stat now;
        if (made && lstat(r.epochFile.c_str(), &now) == 0 && now.st_ino == madeStat.st_ino &&
            now.st_dev == madeStat.st_dev)
            unlink(r.epochFile.c_str());
        else if (existed)
            r.error += "; " + r.epochFile + " may hold part of this analysis";
        return Failed(r, r.error);
    }
    if (progress)
        progress(1.0);
    r.ok = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

} // namespace

std::string EpochFileFor(const std::string &study, const std::string &outDir)
{
    const std::string base = StudyBasePath(study);
    if (outDir.empty())
        return base + ".epo";
    return (outDir.back() == '/' ? outDir : outDir + "/") + BaseName(base) + ".epo";
}

AnalysisResult AnalyzeStudy(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress)
{
    AnalysisResult r;
    if (options.epochSeconds < 1 || options.epochSeconds > NV_SUMMARY_MAX_SECONDS)
        return Failed(r, study + ": an epoch of " + std::to_string(options.epochSeconds) +
                             " seconds is outside 1 to 300");
    if (FAILED(CoInitialize(nullptr)))
        return Failed(r, study + ": cannot initialise COM");
    try {
        r = Analyze(study, options, progress);
    } catch (const std::exception &e) {
        r = Failed(r, study + ": " + e.what());
    }
    CoUninitialize();
    return r;
}

} // namespace nvhost
