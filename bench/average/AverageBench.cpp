// The average filter's transform over an 8-hour night at 256 records per
// second, nine summary channels from three inputs (oxygen saturation, pulse
// rate, body position) under an identity calibration, next to a plain loop
// that does the same arithmetic over the same records: convert each value,
// keep minimum, maximum, sum, position counts and the per-second slots, and
// write the nine records at the end of each epoch.
//
// Both read the records from the same 64 wave data samples in memory, whose
// stamps are moved on block by block. NV_BENCH_AVERAGE_HOURS sets another
// length (fractions allowed).
#include "AverageFilter.h"
#include "CalibrationRef.h"

#include <Item.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace {

constexpr double kRate = 256.0;
constexpr int kInputs = 3;
constexpr int kBlocks = 64;
constexpr int kEpochSeconds = 30;

const GUID kO2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
const GUID kPulse = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
const GUID kPosition = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};

LONG NightRows()
{
    const char *hours = std::getenv("NV_BENCH_AVERAGE_HOURS");
    const double h = hours && *hours ? std::atof(hours) : 8.0;
    return static_cast<LONG>(std::llround(h * 3600 * kRate));
}

// The 64 samples the night is read from, each 100 records of three values.
struct Records {
    std::vector<std::unique_ptr<BYTE[]>> blocks;
    Records()
    {
        for (int b = 0; b < kBlocks; ++b) {
            blocks.emplace_back(new BYTE[NV_WAVE_SAMPLE_SIZE]());
            BYTE *p = blocks.back().get();
            const int32_t n = NV_WAVE_MAX_RECORDS;
            std::memcpy(p, &n, sizeof n);
            for (int j = 0; j < n; ++j) {
                const int r = b * n + j;
                const double values[kInputs] = {90.0 + (r * 7 % 100) / 10.0, 55.0 + r % 30, 1.0 + (r / 700) % 5};
                std::memcpy(Record(p, j) + offsetof(NvWaveRecord, values), values, sizeof values);
            }
        }
    }
    static BYTE *Record(BYTE *p, int j)
    {
        return p + offsetof(NvWaveSample, records) + static_cast<size_t>(j) * NV_WAVE_RECORD_SIZE;
    }
    // Block k of the night: one of the 64, with the stamps of block k.
    BYTE *Block(LONG k, LONG rows, int32_t *pCount)
    {
        BYTE *p = blocks[static_cast<size_t>(k % kBlocks)].get();
        const LONG first = k * NV_WAVE_MAX_RECORDS;
        const int32_t n = std::min<LONG>(NV_WAVE_MAX_RECORDS, rows - first);
        std::memcpy(p, &n, sizeof n);
        for (int32_t j = 0; j < n; ++j) {
            const int32_t stamp = first + j;
            std::memcpy(Record(p, j) + offsetof(NvWaveRecord, sampleStamp), &stamp, sizeof stamp);
        }
        *pCount = n;
        return p;
    }
};

Records &TheRecords()
{
    static Records s_records;
    return s_records;
}

void BM_AverageFilter(benchmark::State &state)
{
    const LONG rows = NightRows();
    Records &records = TheRecords();
    CKeyTree calibration;
    calibration.FromString("{ \"SpO2\" = { \"WaveType\" = \"8546FD95-A82C-41FE-BD52-136222C2AE00\", \"Gain\" = 1.0 },"
                           "  \"Pulse\" = { \"WaveType\" = \"8896FE86-6717-48CE-93F0-5BE77320FAC5\", \"Gain\" = 1.0 },"
                           "  \"Position\" = { \"WaveType\" = \"0750C545-E965-42E4-A01E-E83074F4ABB9\" } }",
                           -1);
    NvWaveFormat format = {};
    format.channelCount = kInputs;
    format.sampleCount = rows;
    format.samplingRate = kRate;
    format.endStamp = rows - 1;
    format.calibration = CCalibrationRef::Register(&calibration);
    CMediaType mt;
    mt.SetType(&MEDIATYPE_NvWaveData);
    mt.SetFormat(reinterpret_cast<BYTE *>(&format), sizeof format);

    HRESULT hr = S_OK;
    auto *pFilter = new CAverageFilter(nullptr, nullptr, &hr);
    pFilter->NonDelegatingAddRef();
    pFilter->AddChannel(0, kO2);
    pFilter->AddChannel(1, kPulse);
    pFilter->AddChannel(2, kPosition);
    pFilter->SetMediaType(PINDIR_INPUT, &mt);
    std::vector<BYTE> out(NvSummarySampleSize(pFilter->ChannelCount()));
    CMediaSample outSample(NAME("out"), nullptr, &hr, out.data(), static_cast<LONG>(out.size()));
    LONG emitted = 0;
    for (auto _ : state) {
        pFilter->StartStreaming();
        for (LONG k = 0; k * NV_WAVE_MAX_RECORDS < rows; ++k) {
            int32_t n = 0;
            BYTE *p = records.Block(k, rows, &n);
            CMediaSample in(NAME("in"), nullptr, &hr, p, static_cast<LONG>(NV_WAVE_SAMPLE_SIZE));
            if (pFilter->Transform(&in, &outSample) == S_OK)
                ++emitted;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.counters["epochs"] = static_cast<double>(emitted) / state.iterations();
    pFilter->NonDelegatingRelease();
    CCalibrationRef::Unregister(format.calibration);
}
BENCHMARK(BM_AverageFilter)->Unit(benchmark::kMillisecond);

// The same summary arithmetic written out as one loop.
struct Plain {
    int input;
    int calculation;
    double minimum, maximum, sum;
    LONG count;
    double positions[5];
    double perSecond[NV_SUMMARY_MAX_SECONDS];
    LONG perSecondCount;
};

void BM_PlainLoop(benchmark::State &state)
{
    const LONG rows = NightRows();
    Records &records = TheRecords();
    const int calculations[9] = {4, 5, 3, 4, 4, 5, 3, 6, 6};
    const int inputs[9] = {0, 0, 0, 0, 1, 1, 1, 2, 2};
    const LONG perSecondCounts[9] = {1, 1, 1, kEpochSeconds, 1, 1, 1, 1, 1};
    const double gain[kInputs] = {1.0, 1.0, 1.0}, offset[kInputs] = {0.0, 0.0, 0.0};
    std::vector<Plain> channels(9);
    std::vector<BYTE> out(NvSummarySampleSize(9));
    const LONG perEpoch = static_cast<LONG>(std::ceil(kEpochSeconds * kRate));
    for (auto _ : state) {
        for (int c = 0; c < 9; ++c) {
            channels[c] = Plain{inputs[c], calculations[c], NV_NO_VALUE, -NV_NO_VALUE, 0, 0, {}, {}, perSecondCounts[c]};
            for (double &v : channels[c].perSecond)
                v = NV_NO_VALUE;
        }
        LONG epoch = 1;
        auto emit = [&] {
            for (int c = 0; c < 9; ++c) {
                Plain &p = channels[c];
                NvSummaryRecord *r = NvSummaryRecordAt(out.data(), c);
                double value = 0;
                if (p.calculation == 3) {
                    value = p.count > 0 ? p.sum / p.count : NV_NO_VALUE;
                    p.sum = 0;
                    p.count = 0;
                } else if (p.calculation == 4) {
                    value = p.minimum;
                    p.minimum = NV_NO_VALUE;
                    r->valueCount = p.perSecondCount;
                    for (LONG j = 0; j < p.perSecondCount; ++j) {
                        const double v = p.perSecond[j];
                        r->perSecond[j] = v > 0 && v <= 100 ? static_cast<int16_t>(std::trunc(v * 100 + 0.5))
                                                            : NV_NO_VALUE_SHORT;
                        p.perSecond[j] = NV_NO_VALUE;
                    }
                } else if (p.calculation == 5) {
                    value = p.maximum;
                    p.maximum = -NV_NO_VALUE;
                } else {
                    double best = 0;
                    for (int k = 0; k < 5; ++k) {
                        if (p.positions[k] > best) {
                            best = p.positions[k];
                            value = k + 1;
                        }
                        p.positions[k] = 0;
                    }
                }
                r->epochNumber = epoch;
                r->epochValue = value;
            }
        };
        for (LONG k = 0; k * NV_WAVE_MAX_RECORDS < rows; ++k) {
            int32_t n = 0;
            const BYTE *p = records.Block(k, rows, &n);
            for (int32_t j = 0; j < n; ++j) {
                const BYTE *rec = Records::Record(const_cast<BYTE *>(p), j);
                int32_t stamp;
                std::memcpy(&stamp, rec, sizeof stamp);
                const LONG e = stamp / perEpoch + 1;
                if (e > epoch) {
                    emit();
                    epoch = e;
                }
                const int second = static_cast<int>((stamp - (e - 1) * perEpoch) / kRate);
                double values[kInputs];
                std::memcpy(values, rec + offsetof(NvWaveRecord, values), sizeof values);
                for (int c = 0; c < 9; ++c) {
                    Plain &ch = channels[c];
                    const double v = values[ch.input] * gain[ch.input] + offset[ch.input];
                    ++ch.count;
                    if (ch.calculation == 3) {
                        ch.sum += v;
                    } else if (ch.calculation == 4) {
                        if (second < NV_SUMMARY_MAX_SECONDS)
                            ch.perSecond[second] = v;
                        ch.minimum = v < ch.minimum ? v : ch.minimum;
                    }
                    else if (ch.calculation == 5)
                        ch.maximum = v > ch.maximum ? v : ch.maximum;
                    else if (v >= 1.0 && v < 6.0)
                        ch.positions[static_cast<int>(v) - 1] += 1;
                }
                if (stamp >= rows - 1)
                    emit();
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
