/* The summaries of the average filter as a plain loop over the floor's
 * blocks: per epoch of S = ceil(epoch seconds × rate) rows from the first
 * stamp, the nine summary channels the filter makes of a saturation, a pulse
 * rate and a body position channel (minimum, maximum and average of the
 * first two, the per-second saturation trace, the most frequent position
 * twice), every value through gain × raw + offset, every value kept for its
 * second. The benchmarks measure nvstudy analyze against it. Owns its
 * accumulators, allocates nothing per block; one thread. */
#ifndef NV_BENCH_FLOORSUMMARIES_H
#define NV_BENCH_FLOORSUMMARIES_H

#include "NvMediaFormats.h"

#include <guiddef.h>

#include <cstdint>
#include <vector>

class CFloorSummaries
{
public:
    /* types: the streamed channels' wave types, in record order. */
    CFloorSummaries(const std::vector<GUID> &types, double rate, int epochSeconds, int64_t rows);

    void OnBlock(const NvWaveSample &sample);
    int64_t Epochs() const { return m_epochs; }
    int Channels() const { return static_cast<int>(m_channels.size()); }
    /* A sum over every emitted value, so that none is optimised away. */
    double Checksum() const { return m_checksum; }

private:
    struct CChannel {
        int input = 0;
        int calculation = 0; // 3 average, 4 minimum, 5 maximum, 6 most frequent position
        int seconds = 1;     // per-second values emitted (minimum channels)
        double minimum = 0, maximum = 0, sum = 0;
        int32_t count = 0;
        double positions[5] = {};
        double perSecond[NV_SUMMARY_MAX_SECONDS] = {};
    };
    void Add(int input, int calculation, int seconds);
    void Reset(CChannel &c);
    void Emit();

    std::vector<CChannel> m_channels;
    double m_rate;
    int32_t m_perEpoch;
    int32_t m_lastStamp;
    int32_t m_epoch = 1;
    int64_t m_epochs = 0;
    double m_checksum = 0;
};

#endif /* NV_BENCH_FLOORSUMMARIES_H */
