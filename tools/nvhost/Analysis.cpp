// One study analysed into its epoch file: the study lock, the checks before
// anything is written, the epoch file opened (or made under a hidden name)
// for the writer, the graph of the three filters, the last save that
// records the study and names a new file, and what is left when the
// analysis fails.
#include "Analysis.h"
#include "StudyGraph.h"

#include <EpochFileReader.h>

#include "NvGuids.h"

#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace nvhost {

namespace {

// An advisory lock on the study's ".eeg" file for the time of the analysis.
class CStudyLock
{
public:
    CStudyLock() = default;
    CStudyLock(const CStudyLock &) = delete;
    CStudyLock &operator=(const CStudyLock &) = delete;
    ~CStudyLock()
    {
        if (m_fd >= 0)
            close(m_fd); // drops the lock
    }
    void Swap(CStudyLock &other) { std::swap(m_fd, other.m_fd); }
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

// The component's sentence for a result, as words inside a line.
std::string Words(HRESULT hr)
{
    std::string text = NvEpochFileErrorText(hr);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && text.compare(0, 3, "COM") != 0)
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// Why the epoch file cannot be opened or made for writing, for people.
std::string OpenProblem(const std::string &epochFile, HRESULT hr)
{
    switch (hr) {
    case STG_E_LOCKVIOLATION:
        return epochFile + " is being written by another analysis; it is left to it";
    case NV_EPOCH_E_BUSY:
        return epochFile + " stayed in use by another program reading it for " +
               std::to_string(NV_EPOCH_WRITER_WAIT_MS / 1000) +
               " s, so the analysis gave up waiting; the file is unchanged";
    case NV_EPOCH_E_NOTAFILE:
        return NvEpochNotAFileText(epochFile);
    default:
        TraceFailure(epochFile + ": " + Words(hr), hr);
        return "cannot open the epoch file " + epochFile + ": " + Words(hr) + "; it is unchanged";
    }
}

// What stands in the way of writing an existing epoch file, or "": a grid
// of another epoch length (the file keeps its night's staging, so it is
// not replaced) or a channel marked read-only, which would keep its old
// values.
// Only the root and the elements' marks are asked for: the values stay in
// the store.
std::string ExistingFileProblem(const std::string &epochFile, IEpochStore *store, LONG epochSeconds)
{
    IUnknown *rootObject = nullptr;
    IEpochFileRoot *root = nullptr;
    IEpochElementList *list = nullptr;
    LONG valid = 0, seconds = 0, count = 0;
    HRESULT hr = store->get_Root(&rootObject);
    if (SUCCEEDED(hr)) {
        hr = rootObject->QueryInterface(IID_IEpochFileRoot, reinterpret_cast<void **>(&root));
        rootObject->Release();
    }
    if (SUCCEEDED(hr) && SUCCEEDED(hr = root->get_Valid(&valid)))
        hr = root->get_EpochSeconds(&seconds);
    if (root)
        root->Release();
    if (FAILED(hr))
        return OpenProblem(epochFile, hr);
    if (valid && seconds != epochSeconds)
        return epochFile + " holds epochs of " + std::to_string(seconds) + " seconds, not " +
               std::to_string(epochSeconds) + "; analyse with --epoch " + std::to_string(seconds) +
               " or remove the file";
    hr = store->QueryInterface(IID_IEpochElementList, reinterpret_cast<void **>(&list));
    if (SUCCEEDED(hr))
        hr = list->get_Count(&count);
    std::string problem;
    for (LONG i = 0; SUCCEEDED(hr) && problem.empty() && i < count; ++i) {
        LONG kind = 0, readOnly = 0;
        BSTR name = nullptr;
        IEpochElement *element = nullptr;
        hr = list->GetElement(i, &kind, &name);
        if (SUCCEEDED(hr) && kind != NV_EPOCH_ELEMENT_STAGING_SET && kind != NV_EPOCH_ELEMENT_MARK_LIST &&
            SUCCEEDED(hr = store->OpenElement(kind, name, NV_EPOCH_MODE_READ, &element)) &&
            SUCCEEDED(hr = element->get_ReadOnly(&readOnly)) && readOnly != 0) {
            std::string text;
            const int length = SysStringLen(name);
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, length, nullptr, 0, nullptr, nullptr);
            if (bytes > 0) {
                text.resize(static_cast<size_t>(bytes));
                WideCharToMultiByte(CP_UTF8, 0, name, length, text.data(), bytes, nullptr, nullptr);
            }
            problem = epochFile + ": the channel \"" + text +
                      "\" is marked read-only, so this analysis cannot write its values; clear the mark or "
                      "remove the file (it is unchanged)";
        }
        if (element)
            element->Release();
        SysFreeString(name);
    }
    if (list)
        list->Release();
    return FAILED(hr) ? OpenProblem(epochFile, hr) : problem;
}

// Why the finished analysis could not be saved under its name.
std::string SaveProblem(const std::string &epochFile, HRESULT hr)
{
    if (hr == STG_E_FILEALREADYEXISTS)
        return epochFile + " was made by another program while this analysis ran; it is left as it is and this "
                           "analysis is not kept";
    return "cannot save the epoch file " + epochFile + ": " + Words(hr);
}

// The study's base path from the root, for the epoch file to record.
std::string AbsoluteBase(const std::string &base)
{
    const size_t slash = base.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : base.substr(0, slash));
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr)
        return base;
    const std::string folder = resolved;
    return (folder == "/" ? "" : folder) + "/" + BaseName(base);
}

// Owns the host's reference to the epoch store.
struct CStoreRef {
    IEpochStore *p = nullptr;
    IEpochStoreFile *file = nullptr;
    void Swap(CStoreRef &other)
    {
        std::swap(p, other.p);
        std::swap(file, other.file);
    }
    ~CStoreRef()
    {
        if (file)
            file->Release();
        if (p) {
            p->Close();
            p->Release();
        }
    }
};

} // namespace

struct CPendingPublish::Impl {
    CStoreRef store;
    CStudyLock lock;
    std::string study;
    AnalysisResult result;
    std::chrono::steady_clock::time_point t0;
};

namespace {

AnalysisResult Failed(AnalysisResult r, const std::string &error)
{
    r.ok = false;
    r.error = error;
    return r;
}

AnalysisResult Analyze(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress,
                       std::unique_ptr<CPendingPublish> *pPending)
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

    // An epoch file is never written through a link.
    struct stat st;
    const bool existed = lstat(r.epochFile.c_str(), &st) == 0;
    if (existed && S_ISLNK(st.st_mode))
        return Failed(r, study + ": " + r.epochFile + " is a symbolic link; an epoch file is never written through "
                                                      "a link: remove the link, or analyse into another folder with --out");
    // The epoch file, opened once the study is known to give it something.
    CStoreRef store;
    HRESULT hr = S_OK;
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

        // The host opens the epoch file for the writer: an existing one in
        // place, a new one under a hidden name that gets the file's name
        // only once it is whole (IEpochStoreFile::Publish).
        hr = CoCreateInstance(CLSID_EpochStore, nullptr, CLSCTX_INPROC_SERVER, IID_IEpochStore,
                              reinterpret_cast<void **>(&store.p));
        if (SUCCEEDED(hr))
            hr = store.p->QueryInterface(IID_IEpochStoreFile, reinterpret_cast<void **>(&store.file));
        if (FAILED(hr))
            return Failed(r, study + ": cannot create the epoch file component: " + Words(hr));
        {
            BSTR name = NvUtf8ToBstr(r.epochFile);
            if (name == nullptr)
                return Failed(r, study + ": out of memory");
            hr = existed ? store.p->Open(name, NV_EPOCH_MODE) : store.file->CreateHidden(name);
            SysFreeString(name);
        }
        if (FAILED(hr))
            return Failed(r, study + ": " + OpenProblem(r.epochFile, hr));
        if (existed) {
            const std::string problem = ExistingFileProblem(r.epochFile, store.p, options.epochSeconds);
            if (!problem.empty())
                return Failed(r, study + ": " + problem);
        }

        // The writer names its file after the study file it is given.
        hr = graph.AddWriter(r.epochFile.substr(0, r.epochFile.size() - 4) + ".eeg", store.p);
        if (SUCCEEDED(hr)) {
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
    if (r.error.empty()) {
        // The file records where its study is, then is saved a last time
        // (and, when new, gets its name).
        BSTR where = NvUtf8ToBstr(AbsoluteBase(base));
        hr = where ? store.file->put_StudyPath(where) : E_OUTOFMEMORY;
        SysFreeString(where);
        if (SUCCEEDED(hr) && !existed && pPending != nullptr) {
            // Saved whole under its hidden name and closed here (the
            // night's values go); made durable and named by the caller's
            // Publish.
            IEpochStoreFile2 *two = nullptr;
            hr = store.p->QueryInterface(IID_IEpochStoreFile2, reinterpret_cast<void **>(&two));
            if (SUCCEEDED(hr)) {
                hr = two->Seal();
                two->Release();
            }
            if (SUCCEEDED(hr)) {
                auto impl = std::make_unique<CPendingPublish::Impl>();
                impl->store.Swap(store);
                impl->lock.Swap(lock);
                impl->study = study;
                impl->result = r;
                impl->result.ok = true;
                impl->t0 = t0;
                r = impl->result;
                *pPending = std::make_unique<CPendingPublish>(std::move(impl));
                return r;
            }
        } else if (SUCCEEDED(hr)) {
            hr = existed ? store.p->Save() : store.file->Publish();
        }
        if (FAILED(hr))
            r.error = study + ": " + SaveProblem(r.epochFile, hr);
    }
    if (!r.error.empty()) {
        // A new file was never under its name and goes with the store; one
        // that was there keeps what the component saved of it.
        LONG saves = 0;
        if (existed && SUCCEEDED(store.file->get_SaveCount(&saves)))
            r.error += saves > 0 ? "; " + r.epochFile + " may hold part of this analysis"
                                 : "; " + r.epochFile + " is unchanged";
        return Failed(r, r.error);
    }
    if (progress)
        progress(1.0);
    r.ok = true;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

} // namespace

CPendingPublish::CPendingPublish(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

CPendingPublish::~CPendingPublish() = default;

AnalysisResult CPendingPublish::Publish()
{
    AnalysisResult r = m_impl->result;
    if (!m_impl->store.file)
        return Failed(r, m_impl->study + ": the epoch file was published already");
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    // Sealed before: Publish flushes the file and names it.
    const HRESULT hr = m_impl->store.file->Publish();
    {
        CStoreRef done;
        done.Swap(m_impl->store);
    }
    if (com)
        CoUninitialize();
    if (FAILED(hr))
        return Failed(r, m_impl->study + ": " + SaveProblem(r.epochFile, hr));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_impl->t0).count();
    return r;
}

std::string EpochFileFor(const std::string &study, const std::string &outDir)
{
    const std::string base = StudyBasePath(study);
    if (outDir.empty())
        return base + ".epo";
    return (outDir.back() == '/' ? outDir : outDir + "/") + BaseName(base) + ".epo";
}

AnalysisResult AnalyzeStudy(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress)
{
    return AnalyzeStudy(study, options, progress, nullptr);
}

AnalysisResult AnalyzeStudy(const std::string &study, const AnalysisOptions &options, const ProgressFn &progress,
                            std::unique_ptr<CPendingPublish> *pPending)
{
    if (pPending != nullptr)
        pPending->reset();
    AnalysisResult r;
    if (options.epochSeconds < 1 || options.epochSeconds > NV_SUMMARY_MAX_SECONDS)
        return Failed(r, study + ": an epoch of " + std::to_string(options.epochSeconds) +
                             " seconds is outside 1 to 300");
    // A write past the process's file size limit is then an error that the
    // analysis reports ("file too large"), not a silent death by SIGXFSZ.
    // A program that handles the signal itself keeps its handler.
    static std::once_flag ignoreFileSizeSignal;
    std::call_once(ignoreFileSizeSignal, [] {
        struct sigaction current {};
        if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0)
            signal(SIGXFSZ, SIG_IGN);
    });
    if (FAILED(CoInitialize(nullptr)))
        return Failed(r, study + ": cannot initialise COM");
    try {
        r = Analyze(study, options, progress, pPending);
    } catch (const std::exception &e) {
        r = Failed(r, study + ": " + e.what());
    }
    CoUninitialize();
    return r;
}

} // namespace nvhost
