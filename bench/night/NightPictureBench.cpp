// The night picture's cost. BM_Layout lays out a night of N 30-second
// epochs (960: 8 hours; 40320: two weeks) into the page's marks;
// BM_Draw/F draws the 8-hour night as SVG (0), PDF (1) and PNG (2). The
// layout gathers every trace into the page's columns, so the marks (and
// the drawing) stay the same size however long the night: the two-week
// night costs its per-second pass and no more. Each reports the marks' points.
#include "NightPicture.h"
#include "NightScene.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace nvnight;

namespace {

// A night at about 95 % with a desaturation every 20 minutes.
EpochTable Night(size_t epochs)
{
    EpochTable t;
    t.path = "bench.epo";
    t.epochSeconds = 30;
    std::vector<int16_t> trace(epochs * 30);
    for (size_t s = 0; s < trace.size(); ++s)
        trace[s] = static_cast<int16_t>(9500 + 80 * std::sin(static_cast<double>(s) / 300) - (s % 1200 < 20 ? 450 : 0));
    std::vector<double> pulse(epochs), position(epochs);
    std::vector<BYTE> stages(epochs);
    for (size_t e = 0; e < epochs; ++e) {
        pulse[e] = 60 + 5 * std::sin(static_cast<double>(e) / 40);
        position[e] = static_cast<double>(1 + (e / 60) % 5);
        stages[e] = static_cast<BYTE>((e / 20) % 6);
    }
    EpochChannel osat;
    osat.name = "OSat";
    osat.kind = kKindPerSecond;
    osat.parameter = kParamSaturation;
    osat.rowLength = 30;
    osat.seconds = std::move(trace);
    t.channels.push_back(std::move(osat));
    t.channels.push_back(EpochChannel::OfValues("Minimum Pulse Rate", kParamPulse, kCalcMinimum, pulse));
    t.channels.push_back(EpochChannel::OfValues("Maximum Pulse Rate", kParamPulse, kCalcMaximum, pulse));
    t.channels.push_back(EpochChannel::OfValues("Average Pulse Rate", kParamPulse, kCalcAverage, pulse));
    t.channels.push_back(EpochChannel::OfValues("Body Position", kParamPosition, kCalcPosition, position));
    t.stages = std::move(stages);
    return t;
}

void BM_Layout(benchmark::State &state)
{
    const EpochTable t = Night(static_cast<size_t>(state.range(0)));
    const NightSummary n = SummariseNight(t);
    size_t points = 0;
    for (auto _ : state) {
        const scene::Scene s = scene::NightScene(t, n);
        points = 0;
        for (const scene::Mark &m : s.marks)
            points += m.points.size() + 1;
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Layout)->Arg(960)->Arg(40320)->Unit(benchmark::kMillisecond);

void BM_Draw(benchmark::State &state)
{
    const EpochTable t = Night(960);
    const NightSummary n = SummariseNight(t);
    const PictureFormat format = static_cast<PictureFormat>(state.range(0));
    std::string bytes;
    for (auto _ : state) {
        DrawNightPicture(t, n, format, &bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Draw)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
