// nvstudy analyze: nights analysed into their epoch files through the host's
// analysis (nvhost::AnalyzeStudy), one graph per night, N nights at once on
// N worker threads (CBatchRunner). A night is a study, or an EDF imported
// first (EdfIntake); the nights come from the arguments (files and folders)
// or from a sample list. After its analysis a night can be staged from its
// hypnogram, drawn as a report and summarised into the cohort table, which
// is written once, at the end. The options are read in one place
// (ParseAnalyzeOptions) and one night is done in three steps: AnalyzeNight
// and CompleteNight (staging, report and figures) on a worker thread and,
// between them, PublishNight (a new epoch file made durable and named, which
// waits for the disk) on a flushing thread while the worker goes on to the
// next night; the main thread prints each night's line in the order the
// nights were named.
#include "Analysis.h"
#include "Args.h"
#include "BatchInputs.h"
#include "BatchRunner.h"
#include "CohortTable.h"
#include "Commands.h"
#include "EdfIntake.h"
#include "EpochFileAccess.h"
#include "NightColumns.h"
#include "NightLoad.h"
#include "NightPicture.h"
#include "NightReport.h"
#include "OutputFile.h"
#include "Staging.h"
#include "StudyGraph.h"

#include <EpochFileReader.h>

#include <objbase.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nvstudy {

namespace {

const char kAnalyzeHelp[] =
    "usage: nvstudy analyze NIGHT... [options]\n"
    "       nvstudy analyze --list NIGHTS.tsv [options]\n"
    "\n"
    "Analyses each night into its epoch file: the study source, the average filter\n"
    "and the epoch file writer of nvfilters.so in one filter graph per night. The\n"
    "average filter summarises one channel of each kind it knows (oxygen\n"
    "saturation, pulse rate, body position, CO2, pH) per epoch, the study's first\n"
    "of each kind unless --channel chooses; every other channel of those kinds is\n"
    "named on stderr as left out. The writer stores the values in the epoch file\n"
    "(the study's name with \".epo\") through the epoch file component and saves\n"
    "it when the stream ends. A night that is analysed already gets its values\n"
    "rewritten; its staging and marks stay.\n"
    "\n"
    "A NIGHT is a study, an EDF or EDF+ file, or a folder: every study and EDF in\n"
    "it, by name. An EDF is imported first, only its oxygen saturation, pulse rate\n"
    "and body position signals at the highest of their rates, into the study\n"
    "NAME.edf beside it (or in --out DIR); a later run reuses that import while\n"
    "the EDF is unchanged (same size, time and header).\n"
    "\n"
    "For each night done, one line on stdout: the night, its epochs, its summary\n"
    "channels, the time taken and the epoch file. On a terminal a progress bar\n"
    "runs on stderr meanwhile, naming every night in flight. A night that fails\n"
    "gets one line on stderr and does not stop the others; the exit code is 0\n"
    "only when every night succeeded. Ctrl-C stops the batch: the nights in\n"
    "flight finish and keep their files, no other night starts, no cohort table\n"
    "is written, and the exit code is 130.\n"
    "\n"
    "Options:\n"
    "  --epoch SECONDS    epoch length, 1 to 300 (default 30)\n"
    "  --channel LABEL    summarise the channel labelled LABEL for its kind (say,\n"
    "                     the second oximeter); repeat for further kinds\n"
    "  --out DIR          write the epoch files (and the studies imported from\n"
    "                     EDFs) into the folder DIR (it must exist), each under its\n"
    "                     night's base name, instead of beside the nights\n"
    "  -j N, --jobs N     analyse N nights at once, each in its own graph on its\n"
    "                     own thread (default 1); the files are the same as one at\n"
    "                     a time\n"
    "  -r, --recursive    a folder's subfolders too\n"
    "  --list NIGHTS.tsv  the nights of a sample list (tab-separated: id,\n"
    "                     recording, and optionally hypnogram, lights_off,\n"
    "                     lights_on; paths from the list's folder; see\n"
    "                     docs/cohorts.md)\n"
    "  --figures FILE.csv the cohort table: one row per night (id, study, the\n"
    "                     figures of report --csv, error), written at the end\n"
    "  --report           draw each night's report beside its epoch file, as a\n"
    "                     page to print (NAME.pdf)\n"
    "  --stages HYPNOGRAM stage the epoch file from this hypnogram (EDF+, scored-\n"
    "                     events XML or text; see nvstudy stages) as a staging\n"
    "                     set named after it, and select it; one NIGHT only.\n"
    "                     Without it, a study whose notes carry sleep stages (an\n"
    "                     EDF+ import's annotations) is staged from them as the\n"
    "                     set \"Study notes\", unless another set has been\n"
    "                     selected since\n"
    "  --slice K/N        only the K-th of N equal slices of the nights, in\n"
    "                     order (one task of a job array)\n"
    "  --quiet            no progress bar and no line per night; errors only\n";

struct AnalyzeSettings {
    nvhost::AnalysisOptions analysis;
    size_t jobs = 1;
    bool quiet = false;
    bool recursive = false;
    bool report = false;
    std::string list;    // a sample list, or ""
    std::string figures; // the cohort table to write, or ""
    std::string stages;  // the one night's hypnogram, or ""
    size_t sliceIndex = 0, sliceCount = 0; // from 1; 0 of 0: every night
    std::vector<std::string> inputs;       // the NIGHT arguments
};

// What one night gave.
struct NightOutcome {
    bool ok = false;
    std::string error;   // when not ok: one line naming the night and the cause
    void Fail(const std::string &why)
    {
        ok = false;
        error = why;
    }
    std::string study;   // the study analysed, once known
    nvhost::AnalysisResult analysis;
    bool imported = false, reused = false;
    std::string report;  // the picture written, or ""
    std::vector<nvnight::FigureColumn> figures;
    std::vector<std::string> notes;
    bool skipped = false; // not analysed: the modules are not ready
    // The analysis's last step, when it is left to PublishNight: the new
    // epoch file, sealed, to be made durable and named.
    std::unique_ptr<nvhost::CPendingPublish> publish;
};

// Sets the epoch file component to finish its statements while SIGINT or
// SIGTERM waits for the process (IEpochStoreFile2::put_StopOnSignals).
HRESULT LetEpochFilesGoOnWhenInterrupted(std::string *pWhy)
{
    IEpochStoreFile2 *store = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_EpochStore, nullptr, CLSCTX_INPROC_SERVER, IID_IEpochStoreFile2,
                                  reinterpret_cast<void **>(&store));
    if (SUCCEEDED(hr)) {
        hr = store->put_StopOnSignals(0);
        store->Release();
    }
    if (FAILED(hr))
        *pWhy = std::string("cannot set up the epoch file component: ") + NvEpochFileErrorText(hr);
    return hr;
}

// The check (and registration) of the modules the graph needs, made on a
// thread of its own while the first nights are imported: an import needs
// no module, a graph waits for the check. Once it has failed, no night
// starts; the imports already under way finish, and stay for a later run.
class CModuleCheck {
public:
    CModuleCheck()
    {
        // The stop signals go to the batch's listener, never to this thread.
        sigset_t stops, previous;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, &previous);
        struct Restore {
            sigset_t mask;
            ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } restore{previous};
        m_thread = std::thread([this] {
            std::string note, why;
            HRESULT hr = CoInitialize(nullptr);
            if (FAILED(hr)) {
                why = "cannot initialise COM";
            } else {
                hr = nvhost::PrepareModules(nvhost::kNeedStudySource | nvhost::kNeedAverage | nvhost::kNeedWriter,
                                            &note, &why);
                // The batch takes Ctrl-C itself and lets the nights in flight
                // end: the epoch files' work goes on while the signal waits
                // for the batch's listener.
                if (SUCCEEDED(hr))
                    hr = LetEpochFilesGoOnWhenInterrupted(&why);
                CoUninitialize();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_hr = hr;
            m_note = note;
            m_why = why;
            m_done = true;
            m_cv.notify_all();
        });
    }
    ~CModuleCheck() { Join(); }
    CModuleCheck(const CModuleCheck &) = delete;
    CModuleCheck &operator=(const CModuleCheck &) = delete;

    // Waits for the check; true when the modules are ready.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done; });
        return SUCCEEDED(m_hr);
    }
    // True once the check is over and has failed; does not wait.
    bool Failed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done && FAILED(m_hr);
    }
    // After Wait: what the check registered ("" if nothing), once; and why it failed.
    std::string TakeNote()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_note, std::string());
    }
    const std::string &Why() const { return m_why; }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    HRESULT m_hr = E_FAIL;
    std::string m_note, m_why;
};

AnalyzeSettings ParseAnalyzeOptions(const std::vector<std::string> &argv, bool *pHelp)
{
    CArgs args(argv, {"epoch", "out", "jobs", "list", "figures", "slice", "channel", "stages"}, {"quiet", "recursive", "report"},
               {{'j', "jobs"}, {'r', "recursive"}});
    AnalyzeSettings s;
    *pHelp = args.Has("help");
    if (*pHelp)
        return s;
    s.analysis.epochSeconds = static_cast<LONG>(args.GetInteger("epoch", 30, 1, 300));
    s.analysis.outDir = args.Get("out", "");
    s.analysis.channels = args.GetAll("channel");
    if (args.Has("out") && s.analysis.outDir.empty())
        throw CUsageError("option --out needs a folder");
    s.jobs = static_cast<size_t>(args.GetInteger("jobs", 1, 1, 256));
    s.quiet = args.Has("quiet");
    s.recursive = args.Has("recursive");
    s.report = args.Has("report");
    s.list = args.Get("list", "");
    if (args.Has("list") && s.list.empty())
        throw CUsageError("option --list needs a sample list");
    s.figures = args.Get("figures", "");
    if (args.Has("figures") && s.figures.empty())
        throw CUsageError("option --figures needs a file");
    if (args.Has("slice")) {
        const std::string slice = args.Get("slice", "");
        unsigned long k = 0, n = 0;
        int used = 0;
        if (std::sscanf(slice.c_str(), "%lu/%lu%n", &k, &n, &used) != 2 || static_cast<size_t>(used) != slice.size() ||
            k < 1 || n < 1 || k > n || n > 1000000)
            throw CUsageError("--slice \"" + slice + "\" is not K/N with 1 <= K <= N");
        s.sliceIndex = k;
        s.sliceCount = n;
    }
    s.stages = args.Get("stages", "");
    if (args.Has("stages") && s.stages.empty())
        throw CUsageError("option --stages needs a hypnogram");
    if (!s.stages.empty() && !s.list.empty())
        throw CUsageError("--stages names one night's hypnogram; a sample list gives each night's in its column");
    s.inputs = args.Positional();
    if (!s.list.empty() && !s.inputs.empty())
        throw CUsageError("give the nights either as arguments or as --list, not both");
    if (s.list.empty() && s.inputs.empty())
        throw CUsageError("missing NIGHT (a study, an EDF or a folder) or --list");
    return s;
}

// Stages the night's epoch file from its hypnogram, else from the stage
// annotations in the study's own notes, when it has them.
std::string StageNight(const NightInput &night, const std::string &epochFile, const std::string &study,
                       std::vector<std::string> *pNotes)
{
    if (night.hypnogram.empty()) {
        bool staged = false;
        return StageEpochFileFromNotes(epochFile, study, &staged, pNotes);
    }
    return StageEpochFile(epochFile, study, night.hypnogram, StageImportOptions(), pNotes);
}

// The epoch file read back for the night's report and figures.
std::string DescribeNight(const NightInput &night, const AnalyzeSettings &s, NightOutcome &out)
{
    nvnight::EpochTable table;
    std::string note;
    std::string why = ReadEpochTable(out.analysis.epochFile, StudyBase(out.study), table, &note);
    if (!why.empty())
        return why;
    if (!note.empty())
        out.notes.push_back(note);
    // The study's own lights-on note ends the window unless the list gives lights on.
    if (night.lightsOn.empty() && table.HasClock())
        if (const std::string unread = ReadLightsOnNote(table.study, table); !unread.empty())
            out.notes.push_back(unread);
    why = ApplyLightsWindow(table, night.lightsOff, night.lightsOn);
    if (!why.empty())
        return why;
    const nvnight::NightSummary summary = nvnight::SummariseNight(table);
    if (s.report) {
        const std::string &epo = out.analysis.epochFile;
        out.report = epo.substr(0, epo.size() - 4) + ".pdf";
        std::string page;
        why = nvnight::DrawNightPicture(table, summary, nvnight::PictureFormat::Pdf, &page);
        if (why.empty())
            why = WriteOutput(out.report, page);
        if (!why.empty()) {
            out.report.clear();
            return why;
        }
    }
    if (!s.figures.empty())
        out.figures = nvnight::NightFigureColumns(table, summary);
    return std::string();
}

// One night, from its recording to its analysis; a new epoch file is left
// for PublishNight (out.publish). On a worker thread.
void AnalyzeNight(const NightInput &night, const AnalyzeSettings &s, const nvhost::ProgressFn &progress,
                  CModuleCheck &modules, NightOutcome &out)
{
    if (modules.Failed()) {
        out.skipped = true;
        return;
    }
    try {
        out.study = night.edf ? std::string() : night.recording;
        if (night.edf) {
            EdfIntake intake;
            const std::string why = TakeInEdf(night.recording, s.analysis.outDir, &intake);
            out.notes = intake.notes;
            if (!why.empty())
                return out.Fail(why);
            out.study = intake.study;
            out.imported = !intake.reused;
            out.reused = intake.reused;
        }
        // As for stream: a header or notes file that is there but
        // unreadable is an error, not a study without calibration.
        const std::string unreadable = CheckStudyFiles(StudyBase(out.study));
        if (!unreadable.empty())
            return out.Fail(night.recording + ": cannot open the study: " + unreadable);
        if (!modules.Wait()) {
            out.skipped = true;
            return;
        }
        out.analysis = nvhost::AnalyzeStudy(out.study, s.analysis, progress, &out.publish);
        if (!out.analysis.ok)
            return out.Fail(out.analysis.error);
        out.ok = true;
    } catch (const std::exception &e) {
        out.Fail(night.id + ": " + e.what());
    }
}

// A new epoch file left to be published: made durable and given its name.
// On a flushing or a worker thread.
void PublishNight(const NightInput &night, NightOutcome &out)
{
    if (!out.publish)
        return;
    try {
        out.analysis = out.publish->Publish();
        if (!out.analysis.ok)
            out.Fail(out.analysis.error);
    } catch (const std::exception &e) {
        out.Fail(night.id + ": " + e.what());
    }
    out.publish.reset(); // unpublished, the hidden file goes with it
}

// The rest of an analysed night, its epoch file published: staged, and
// read back for its report and figures. On a worker thread.
void CompleteNight(const NightInput &night, const AnalyzeSettings &s, NightOutcome &out)
{
    if (!out.ok)
        return;
    try {
        const std::string base = StudyBase(out.study);
        // Staging's lines name the file at fault themselves.
        if (const std::string why = StageNight(night, out.analysis.epochFile, base, &out.notes); !why.empty())
            return out.Fail(why);
        if (s.report || !s.figures.empty())
            if (const std::string why = DescribeNight(night, s, out); !why.empty())
                return out.Fail(night.id + ": " + why);
    } catch (const std::exception &e) {
        out.Fail(night.id + ": " + e.what());
    }
}

// The epoch file a night writes, for the check that no two share one.
std::string EpochFileOf(const NightInput &night, const AnalyzeSettings &s)
{
    const std::string study = night.edf ? StudyForEdf(night.recording, s.analysis.outDir) : night.recording;
    return nvhost::EpochFileFor(study, s.analysis.outDir);
}

std::string NightLine(const NightInput &night, const NightOutcome &o, const AnalyzeSettings &s)
{
    const nvhost::AnalysisResult &r = o.analysis;
    char text[160];
    std::snprintf(text, sizeof text, ": %ld epoch%s of %ld s, %ld summary channels, %.2f s -> ",
                  static_cast<long>(r.epochs), r.epochs == 1 ? "" : "s", static_cast<long>(s.analysis.epochSeconds),
                  static_cast<long>(r.summaryChannels), r.seconds);
    std::string line = night.id + text + r.epochFile;
    if (o.imported)
        line += " (imported from the EDF into " + o.study + ")";
    else if (o.reused)
        line += " (the earlier import " + o.study + " reused)";
    if (!o.report.empty())
        line += ", report " + o.report;
    return PrintableText(line);
}

} // namespace

int RunAnalyze(const std::vector<std::string> &argv)
{
    try {
        bool help = false;
        const AnalyzeSettings s = ParseAnalyzeOptions(argv, &help);
        if (help) {
            std::fputs(kAnalyzeHelp, stdout);
            return 0;
        }
        // One night at a time: the batch's threads take turns, so they can
        // share one heap without waiting for each other, and what the list
        // of nights leaves free serves the nights. (With heaps of their own
        // each thread keeps spare memory of its own, and over a long batch
        // that grows.) Set before the first thread starts.
        if (s.jobs == 1)
            mallopt(M_ARENA_MAX, 1);

        std::error_code ec;
        if (!s.analysis.outDir.empty() && !std::filesystem::is_directory(s.analysis.outDir, ec))
            return Fail(s.analysis.outDir + ": no such folder for the epoch files");
        std::vector<NightInput> nights;
        const std::string bad =
            s.list.empty() ? CollectNights(s.inputs, s.recursive, &nights) : NightsFromList(s.list, &nights);
        if (!bad.empty())
            return Fail(bad);
        if (!s.stages.empty()) {
            if (nights.size() != 1)
                throw CUsageError("option --stages takes one night (" + std::to_string(nights.size()) + " given)");
            nights[0].hypnogram = s.stages;
        }
        // Two nights that would write one epoch file: the later is refused.
        // This is checked over the whole list before a slice is cut, so that
        // each slice refuses what one run of the whole list refuses.
        std::vector<std::string> refusals(nights.size()); // empty: not refused
        {
            std::map<std::string, size_t> targets; // epoch file -> the night that writes it
            for (size_t i = 0; i < nights.size(); ++i) {
                const std::string file = EpochFileOf(nights[i], s);
                const std::string key = std::filesystem::weakly_canonical(file, ec).string();
                auto [it, fresh] = targets.emplace(ec ? file : key, i);
                if (!fresh)
                    refusals[i] = nights[i].id + ": its epoch file " + file + " is also that of " +
                                  nights[it->second].id + ", named before it";
            }
        }
        if (s.sliceCount > 0) {
            const size_t m = nights.size();
            const auto from = static_cast<long>((s.sliceIndex - 1) * m / s.sliceCount),
                       to = static_cast<long>(s.sliceIndex * m / s.sliceCount);
            nights = std::vector<NightInput>(nights.begin() + from, nights.begin() + to);
            refusals = std::vector<std::string>(refusals.begin() + from, refusals.begin() + to);
        }

        CModuleCheck modules;
        auto printNote = [&modules] {
            if (const std::string note = modules.TakeNote(); !note.empty())
                std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
        };

        // A night's outcome is kept from its end until it is reported, then
        // only its row of the cohort table: memory does not grow with the
        // nights of the batch but by what the table holds.
        std::vector<std::unique_ptr<NightOutcome>> outcomes(nights.size());
        std::vector<CohortRow> rows;
        std::vector<std::string> names;
        names.reserve(nights.size());
        for (size_t i = 0; i < nights.size(); ++i)
            names.push_back(nights[i].id);

        size_t failed = 0;
        CBatchRunner runner;
        const bool finished = runner.Run(
            names, s.jobs, !s.quiet && isatty(STDERR_FILENO),
            [&](size_t i, const std::function<void(double)> &progress) {
                outcomes[i] = std::make_unique<NightOutcome>();
                AnalyzeNight(nights[i], s, progress, modules, *outcomes[i]);
                return outcomes[i]->publish != nullptr;
            },
            [&](size_t i) { PublishNight(nights[i], *outcomes[i]); },
            [&](size_t i) { CompleteNight(nights[i], s, *outcomes[i]); },
            [&](size_t i) {
                std::unique_ptr<NightOutcome> outcome = std::move(outcomes[i]);
                if (!outcome) { // refused before the batch
                    outcome = std::make_unique<NightOutcome>();
                    outcome->error = refusals[i];
                }
                const NightOutcome &o = *outcome;
                if (o.skipped)
                    return;
                if (!s.figures.empty())
                    rows.push_back({nights[i].id, o.study.empty() ? std::string() : StudyBase(o.study),
                                    o.ok ? o.figures : std::vector<nvnight::FigureColumn>(), o.ok ? "" : o.error});
                printNote();
                for (const std::string &line : o.analysis.notices)
                    std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
                for (const std::string &line : o.notes)
                    std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
                if (!o.ok) {
                    ++failed;
                    Fail(o.error);
                } else if (!s.quiet) {
                    std::printf("%s\n", NightLine(nights[i], o, s).c_str());
                    std::fflush(stdout);
                }
            },
            [&](size_t i) { return !refusals[i].empty(); });
        const bool ready = modules.Wait();
        modules.Join();
        printNote();
        if (!ready)
            return Fail(modules.Why());
        if (!finished) {
            Fail("interrupted: " + std::to_string(runner.Reported()) + " of " + std::to_string(nights.size()) +
                 " nights done and kept, the others not started" +
                 (s.figures.empty() ? std::string() : "; the cohort table " + s.figures + " is not written"));
            return 130;
        }

        if (!s.figures.empty()) {
            const nvnight::EpochTable none;
            const std::string written =
                WriteOutput(s.figures, CohortCsv(rows, nvnight::NightFigureColumns(none, nvnight::SummariseNight(none))));
            if (!written.empty())
                return Fail(written);
        }
        return failed == 0 ? 0 : 1;
    } catch (const CUsageError &e) {
        return UsageFail("analyze", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("analyze: ") + e.what());
    }
}

} // namespace nvstudy
