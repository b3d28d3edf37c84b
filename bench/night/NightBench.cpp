// The night's figures over an 8-hour night of 30-second epochs: the
// figures from the trace, stages and positions alone (ComputeNightFigures),
// the whole summary of an epoch table (SummariseNight) with its JSON
// document and event list, and the same table with an absurd pulse value
// and out-of-range saturation seconds in every epoch, which must cost no
// more than a plain night.
#include "NightOutput.h"
#include "NightReport.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using namespace nvnight;

constexpr size_t kEpochs = 960;
constexpr size_t kSeconds = kEpochs * 30;

// A trace at 96 % with a 5-point dip of 20 s every 5 minutes, stages cycling
// through a night's pattern, positions changing every hour.
NightInput Input()
{
    NightInput in;
    in.epochs = kEpochs;
    in.trace.assign(kSeconds, 9600);
    for (size_t at = 300; at + 30 < kSeconds; at += 300)
        for (size_t i = 0; i < 20; ++i)
            in.trace[at + i] = static_cast<int16_t>(i == 0 || i == 19 ? 9350 : 9100);
    static const uint8_t kCycle[] = {0, 1, 2, 2, 3, 3, 2, 5, 5, 2};
    for (size_t e = 0; e < kEpochs; ++e) {
        in.stages.push_back(e < 40 ? static_cast<uint8_t>(kStageWake) : kCycle[(e / 18) % 10]);
        in.positions.push_back(static_cast<int>(1 + (e / 120) % 5));
    }
    return in;
}

EpochChannel Values(const char *name, LONG parameter, LONG calculation, double v)
{
    return EpochChannel::OfValues(name, parameter, calculation, std::vector<double>(kEpochs, v));
}

EpochTable Table(bool hostile)
{
    const NightInput in = Input();
    EpochTable t;
    t.path = "night.epo";
    t.epochSeconds = 30;
    t.zeroEpoch = 10;
    t.stages = in.stages;
    EpochChannel osat;
    osat.name = "OSat";
    osat.kind = kKindPerSecond;
    osat.parameter = kParamSaturation;
    osat.rowLength = 30;
    osat.seconds = in.trace;
    t.channels.push_back(osat);
    t.channels.push_back(Values("Minimum Pulse Rate", kParamPulse, kCalcMinimum, 55));
    t.channels.push_back(Values("Maximum Pulse Rate", kParamPulse, kCalcMaximum, hostile ? 1e20 : 70));
    t.channels.push_back(Values("Average Pulse Rate", kParamPulse, kCalcAverage, hostile ? 8.47e155 : 62));
    t.channels.push_back(Values("Body Position", kParamPosition, kCalcPosition, 1));
    if (hostile)
        for (size_t e = 0; e < kEpochs; ++e)
            t.channels[0].seconds[e * 30 + 7] = 32000;
    return t;
}

void BM_NightFigures(benchmark::State &state)
{
    const NightInput in = Input();
    for (auto _ : state)
        benchmark::DoNotOptimize(ComputeNightFigures(in).odi3Events);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSeconds));
}
BENCHMARK(BM_NightFigures)->Unit(benchmark::kMillisecond);

void BM_NightSummaryAndDocuments(benchmark::State &state)
{
    const EpochTable t = Table(state.range(0) != 0);
    for (auto _ : state) {
        const NightSummary n = SummariseNight(t);
        benchmark::DoNotOptimize(NightFiguresJson(t, n).size() + NightEventsCsv(t, n).size());
    }
    state.SetLabel(state.range(0) != 0 ? "out-of-range values in every epoch" : "plain night");
}
BENCHMARK(BM_NightSummaryAndDocuments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
