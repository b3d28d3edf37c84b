// A trace statement with tracing off and with tracing to a file, and the
// parse of a study header of typical size.

#include <Item.h>
#include <NvTrace.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

NV_TRACE_UNIT("ServicesBench");

namespace {

void BM_TraceOff(benchmark::State &state)
{
    CNvLogManager::Configure("off");
    int n = 0;
    for (auto _ : state)
        NV_TRACE("CAverageFilter::Transform %d samples", ++n);
}
BENCHMARK(BM_TraceOff);

// The logging call alone, without the two slot stores of the statement.
void BM_TraceLegacyOff(benchmark::State &state)
{
    CNvLogManager::Configure("off");
    int n = 0;
    for (auto _ : state)
        CNvLogManager::TraceLegacy("CAverageFilter::Transform %d samples", ++n);
}
BENCHMARK(BM_TraceLegacyOff);

void BM_TraceToFile(benchmark::State &state)
{
    char path[] = "/tmp/nvtrace-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    CNvLogManager::Configure(path);
    int n = 0;
    for (auto _ : state)
        NV_TRACE("Source: Current sampleStamp:%d out of %d\n", ++n, 1000000);
    CNvLogManager::Configure("off");
    unlink(path);
}
BENCHMARK(BM_TraceToFile);

// A study header: a "Study" list whose head tree holds study facts and a
// "Calibration" tree of 64 channel entries.
std::string StudyHeaderText()
{
    CKeyTree header;
    CKeyTree *study = header.SetList("Study")->AddTree();
    study->SetString("Patient", "Night study, bed 3");
    study->SetString("Recorded", "2026-12-18 22:04:11");
    study->SetInteger("SamplingRate", 256);
    CKeyTree *cal = study->SetTree("Calibration");
    for (int i = 0; i < 64; ++i) {
        CKeyTree *ch = cal->SetTree(("Channel" + std::to_string(i)).c_str());
        ch->SetString("Label", "EEG C" + std::to_string(i) + "-A2");
        ch->SetString("Unit", "\xc2\xb5V");
        ch->SetReal("Gain", 0.0152587890625 * (i + 1));
        ch->SetReal("Offset", -3.25 + i);
        ch->SetInteger("DisplayType", i % 7);
        ch->SetInteger("Polarity", i % 2 ? 1 : -1);
    }
    return (LPCSTR)header.ToString();
}

void BM_ParseStudyHeader(benchmark::State &state)
{
    const std::string text = StudyHeaderText();
    for (auto _ : state) {
        CKeyTree tree;
        benchmark::DoNotOptimize(tree.FromString(text.c_str(), static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseStudyHeader);

void BM_WriteStudyHeader(benchmark::State &state)
{
    CKeyTree tree;
    const std::string text = StudyHeaderText();
    tree.FromString(text.c_str(), -1);
    for (auto _ : state)
        benchmark::DoNotOptimize(tree.ToString());
}
BENCHMARK(BM_WriteStudyHeader);

} // namespace

BENCHMARK_MAIN();
