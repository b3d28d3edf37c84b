// nvstudy analyze: studies analysed into their epoch files through the
// host's analysis (nvhost::AnalyzeStudy), one graph per study, N studies at
// once on N worker threads. The main thread draws the progress bar on a
// terminal and prints each study's line, in the order the studies were
// named, as soon as it and those before it are done.
#include "Analysis.h"
#include "Args.h"
#include "Commands.h"
#include "Staging.h"
#include "StudyGraph.h"

#include <objbase.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nvstudy {

namespace {

const char kAnalyzeHelp[] =
    "usage: nvstudy analyze STUDY... [--epoch SECONDS] [--out DIR] [-j N] [--quiet]\n"
    "                               [--stages HYPNOGRAM]\n"
    "\n"
    "Analyses each STUDY into its epoch file: the study source, the average filter\n"
    "and the epoch file writer of nvfilters.so in one filter graph per study. The\n"
    "average filter summarises every channel of the study it knows (oxygen\n"
    "saturation, pulse rate, body position, CO2, pH) per epoch; the writer stores\n"
    "the values in STUDY.epo through the epoch file component and saves it when\n"
    "the stream ends. A study that is analysed already gets its values rewritten;\n"
    "its staging and marks stay.\n"
    "\n"
    "For each study done, one line on stdout: the study, its epochs, its summary\n"
    "channels, the time taken and the epoch file. On a terminal a progress bar\n"
    "runs on stderr meanwhile. A study that fails gets one line on stderr and\n"
    "does not stop the others; the exit code is 0 only when every study succeeded.\n"
    "\n"
    "Options:\n"
    "  --epoch SECONDS  epoch length, 1 to 300 (default 30)\n"
    "  --out DIR        write the epoch files into the folder DIR (it must exist),\n"
    "                   each under its study's base name, instead of beside the\n"
    "                   studies\n"
    "  -j N, --jobs N   analyse N studies at once, each in its own graph on its own\n"
    "                   thread (default 1); the files are the same as one at a time\n"
    "  --quiet          no progress bar and no line per study; errors only\n"
    "  --stages HYPNOGRAM  stage the epoch file from this hypnogram (EDF+, scored-\n"
    "                   events XML or text; see nvstudy stages) as a staging set\n"
    "                   named after it, and select it; one STUDY only. Without it,\n"
    "                   a study whose notes carry sleep stages (an EDF+ import's\n"
    "                   annotations) is staged from them as the set \"Study\n"
    "                   notes\", unless another set has been selected since\n";

struct CSlot {
    std::string study;
    nvhost::AnalysisResult result;
    std::atomic<double> fraction{0.0};
    std::atomic<bool> done{false};
    std::vector<std::string> stageNotes;
};

void DrawBar(const std::vector<std::unique_ptr<CSlot>> &slots, size_t finished)
{
    double sum = 0;
    std::string running;
    for (const auto &s : slots) {
        const double f = s->done ? 1.0 : s->fraction.load();
        sum += f;
        if (!s->done && f > 0 && running.empty())
            running = std::filesystem::path(s->study).filename().string();
    }
    const double total = slots.empty() ? 1.0 : sum / static_cast<double>(slots.size());
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(total * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r\033[K[%s] %3d%%  %zu of %zu done  %s", bar.c_str(), static_cast<int>(total * 100),
                 finished, slots.size(), running.c_str());
    std::fflush(stderr);
}

} // namespace

int RunAnalyze(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"epoch", "out", "jobs", "stages"}, {"quiet"}, {{'j', "jobs"}});
        if (args.Has("help")) {
            std::fputs(kAnalyzeHelp, stdout);
            return 0;
        }
        if (args.Positional().empty())
            throw CUsageError("missing STUDY");
        nvhost::AnalysisOptions options;
        options.epochSeconds = static_cast<LONG>(args.GetInteger("epoch", 30, 1, 300));
        options.outDir = args.Get("out", "");
        if (args.Has("out") && options.outDir.empty())
            throw CUsageError("option --out needs a folder");
        const size_t jobs = static_cast<size_t>(args.GetInteger("jobs", 1, 1, 256));
        const bool quiet = args.Has("quiet");
        const std::string stages = args.Get("stages", "");
        if (args.Has("stages") && (stages.empty() || args.Positional().size() != 1))
            throw CUsageError(stages.empty() ? "option --stages needs a hypnogram" : "option --stages takes one STUDY");

        std::error_code ec;
        if (!options.outDir.empty() && !std::filesystem::is_directory(options.outDir, ec))
            return Fail(options.outDir + ": no such folder for the epoch files");
        if (FAILED(CoInitialize(nullptr)))
            return Fail("cannot initialise COM");
        std::string note, why;
        const HRESULT hrModules =
            nvhost::PrepareModules(nvhost::kNeedStudySource | nvhost::kNeedAverage | nvhost::kNeedWriter, &note, &why);
        CoUninitialize();
        if (!note.empty())
            std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
        if (FAILED(hrModules))
            return Fail(why);

        std::vector<std::unique_ptr<CSlot>> slots;
        std::map<std::string, std::string> targets; // epoch file -> the study that writes it
        for (const std::string &study : args.Positional()) {
            auto slot = std::make_unique<CSlot>();
            slot->study = study;
            const std::string file = nvhost::EpochFileFor(study, options.outDir);
            const std::string key = std::filesystem::weakly_canonical(file, ec).string();
            auto [it, fresh] = targets.emplace(ec ? file : key, study);
            if (!fresh) {
                slot->result.error = study + ": its epoch file " + file + " is also that of " + it->second +
                                     ", named before it";
                slot->done = true;
            }
            slots.push_back(std::move(slot));
        }

        std::atomic<size_t> next{0};
        auto worker = [&]() {
            for (size_t i = next++; i < slots.size(); i = next++) {
                CSlot &s = *slots[i];
                if (s.done)
                    continue;
                try {
                    // As for stream: a header or notes file that is there but
                    // unreadable is an error, not a study without calibration.
                    const std::string unreadable = CheckStudyFiles(StudyBase(s.study));
                    if (!unreadable.empty())
                        s.result.error = s.study + ": cannot open the study: " + unreadable;
                    else
                        s.result = nvhost::AnalyzeStudy(s.study, options, [&s](double f) { s.fraction = f; });
                    // Staged from the hypnogram named, else from the study's stage notes.
                    bool staged = false;
                    std::string why;
                    if (s.result.ok && !stages.empty())
                        why = StageEpochFile(s.result.epochFile, StudyBase(s.study), stages, {}, &s.stageNotes);
                    else if (s.result.ok)
                        why = StageEpochFileFromNotes(s.result.epochFile, StudyBase(s.study), &staged, &s.stageNotes);
                    if (!why.empty())
                        s.result.ok = false, s.result.error = why;
                } catch (const std::exception &e) {
                    s.result.ok = false;
                    s.result.error = s.study + ": " + e.what();
                }
                s.done = true;
            }
        };
        // The workers are joined on every way out of this block.
        struct CWorkers {
            std::vector<std::thread> threads;
            ~CWorkers()
            {
                for (std::thread &t : threads)
                    t.join();
            }
        } workers;
        for (size_t t = 0; t < std::min(jobs, slots.size()); ++t)
            workers.threads.emplace_back(worker);

        const bool bar = !quiet && isatty(STDERR_FILENO);
        bool barShown = false;
        size_t printed = 0, failed = 0;
        const auto started = std::chrono::steady_clock::now();
        while (printed < slots.size()) {
            bool cleared = false;
            while (printed < slots.size() && slots[printed]->done) {
                if (barShown && !cleared)
                    std::fputs("\r\033[K", stderr);
                cleared = true;
                const nvhost::AnalysisResult &r = slots[printed]->result;
                if (!r.ok) {
                    ++failed;
                    Fail(r.error);
                } else if (!quiet) {
                    std::printf("%s: %ld epoch%s of %ld s, %ld summary channels, %.2f s -> %s\n",
                                slots[printed]->study.c_str(), static_cast<long>(r.epochs), r.epochs == 1 ? "" : "s",
                                static_cast<long>(options.epochSeconds), static_cast<long>(r.summaryChannels),
                                r.seconds, r.epochFile.c_str());
                    std::fflush(stdout);
                }
                for (const std::string &line : slots[printed]->stageNotes)
                    if (!quiet)
                        std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
                ++printed;
            }
            if (printed == slots.size())
                break;
            if (bar && (barShown || std::chrono::steady_clock::now() - started > std::chrono::milliseconds(200))) {
                DrawBar(slots, printed);
                barShown = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (barShown)
            std::fputs("\r\033[K", stderr);
        return failed == 0 ? 0 : 1;
    } catch (const CUsageError &e) {
        return UsageFail("analyze", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("analyze: ") + e.what());
    }
}

} // namespace nvstudy
