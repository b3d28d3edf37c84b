// The average filter's summaries as a plain loop.
#include "FloorSummaries.h"

#include <cmath>
#include <cstring>

namespace {

const GUID kO2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
const GUID kPulse = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
const GUID kPosition = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};

bool Same(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

CFloorSummaries::CFloorSummaries(const std::vector<GUID> &types, double rate, int epochSeconds, int64_t rows)
    : m_rate(rate), m_perEpoch(static_cast<int32_t>(std::ceil(epochSeconds * rate))),
      m_lastStamp(static_cast<int32_t>(rows - 1))
{
    // The channels the average filter makes of each type, in its order.
    for (size_t k = 0; k < types.size(); ++k) {
        const int input = static_cast<int>(k);
        if (Same(types[k], kO2)) {
            Add(input, 4, 1);
            Add(input, 5, 1);
            Add(input, 3, 1);
            Add(input, 4, epochSeconds); // the per-second trace
        } else if (Same(types[k], kPulse)) {
            Add(input, 4, 1);
            Add(input, 5, 1);
            Add(input, 3, 1);
        } else if (Same(types[k], kPosition)) {
            Add(input, 6, 1);
            Add(input, 6, 1); // the backup channel
        }
    }
}

void CFloorSummaries::Add(int input, int calculation, int seconds)
{
    CChannel c;
    c.input = input;
    c.calculation = calculation;
    c.seconds = seconds;
    Reset(c);
    m_channels.push_back(c);
}

void CFloorSummaries::Reset(CChannel &c)
{
    c.minimum = NV_NO_VALUE;
    c.maximum = -NV_NO_VALUE;
    c.sum = 0;
    c.count = 0;
    for (double &p : c.positions)
        p = 0;
    for (double &v : c.perSecond)
        v = NV_NO_VALUE;
}

void CFloorSummaries::OnBlock(const NvWaveSample &sample)
{
    if (m_perEpoch <= 0)
        return;
    for (int32_t j = 0; j < sample.recordCount; ++j) {
        const NvWaveRecord &record = sample.records[j];
        const int32_t stamp = record.sampleStamp;
        const int32_t epoch = stamp / m_perEpoch + 1;
        if (epoch > m_epoch) {
            Emit();
            m_epoch = epoch;
        }
        const int second = static_cast<int>((stamp - (epoch - 1) * m_perEpoch) / m_rate);
        for (CChannel &c : m_channels) {
            // The identity calibration of a made night, as the wave types apply it.
            const double value = record.values[c.input] * 1.0 + 0.0;
            ++c.count;
            if (second >= 0 && second < NV_SUMMARY_MAX_SECONDS)
                c.perSecond[second] = value;
            switch (c.calculation) {
            case 3:
                c.sum += value;
                break;
            case 4:
                if (value < c.minimum)
                    c.minimum = value;
                break;
            case 5:
                if (value > c.maximum)
                    c.maximum = value;
                break;
            case 6:
                if (value >= 1.0 && static_cast<int>(value) <= 5)
                    c.positions[static_cast<int>(value) - 1] += 1;
                break;
            }
        }
        if (stamp >= m_lastStamp)
            Emit();
    }
}

void CFloorSummaries::Emit()
{
    for (CChannel &c : m_channels) {
        double value = 0;
        switch (c.calculation) {
        case 3:
            value = c.count > 0 ? c.sum / c.count : NV_NO_VALUE;
            break;
        case 4:
            value = c.minimum;
            for (int s = 0; s < c.seconds; ++s) {
                const double v = c.perSecond[s];
                m_checksum += v > 0 && v <= 100 ? std::trunc(v * 100 + 0.5) : -32768;
            }
            break;
        case 5:
            value = c.maximum;
            break;
        case 6:
            for (int p = 0, best = 0; p < 5; ++p)
                if (c.positions[p] > best) {
                    best = static_cast<int>(c.positions[p]);
                    value = p + 1;
                }
            break;
        }
        m_checksum += value == NV_NO_VALUE || value == -NV_NO_VALUE ? 0 : value;
        Reset(c);
    }
    ++m_epochs;
}
