/* The floor of streaming a study: the least work that turns a study's
 * ".erd" into wave data samples, as one plain loop on one thread, with no
 * COM, no filter graph and no per-row conversion: the streamed channels (the
 * accepted wave types, in directory order, at most 264) read straight from
 * the mapped file into the 2288-byte records of each block of up to 100 rows.
 * The benchmarks measure the stream against it.
 *
 * CFloorStudy owns the mapped ".erd" and the parsed index and channel list;
 * NextBlock writes into a buffer of the caller's. StreamFloor is the loop,
 * handing every block to a callable, so a later mode can add work per block
 * (summaries) and keep the reading. One thread. */
#ifndef NV_BENCH_FLOORSTUDY_H
#define NV_BENCH_FLOORSTUDY_H

#include "NvMediaFormats.h"
#include "StudyFiles.h"

#include <cstdint>
#include <string>
#include <vector>

class CFloorStudy
{
public:
    CFloorStudy() = default;
    CFloorStudy(const CFloorStudy &) = delete;
    CFloorStudy &operator=(const CFloorStudy &) = delete;
    ~CFloorStudy();

    /* Maps BASE.erd and reads BASE.etc; false with a message on failure. */
    bool Open(const std::string &base, std::string *pError);
    int Channels() const { return static_cast<int>(m_channels.size()); }
    /* The wave type and the rate of streamed channel c (record order). */
    const GUID &WaveType(int c) const { return m_channels[static_cast<size_t>(c)].waveType; }
    double Rate(int c) const { return m_channels[static_cast<size_t>(c)].rate; }
    /* Rows of the stream: the values of the first streamed channel. */
    int64_t Rows() const { return m_channels.empty() ? 0 : m_channels[0].data->total; }
    /* Back to the first row. */
    void Rewind();
    /* The next block of up to NV_WAVE_MAX_RECORDS rows into pSample: its
     * record count and records; returns the count, 0 at the end. */
    int32_t NextBlock(NvWaveSample *pSample);

private:
    struct CCursor {
        const nvds::ErdChannel *data = nullptr;
        size_t block = 0;    // the block of the next value
        int64_t inBlock = 0; // the next value's index in it
        GUID waveType{};
        double rate = 0;
    };
    // Copies up to n values of one channel into entry `channel` of n records.
    int32_t CopyValues(CCursor &cursor, int channel, int32_t n, NvWaveRecord *pRecords);

    const uint8_t *m_pErd = nullptr;
    size_t m_erdSize = 0;
    nvds::ErdContents m_erd;
    TIME_ZONE_INFORMATION m_zone{};
    std::vector<CCursor> m_channels;
    int64_t m_nextStamp = 0;
};

/* Streams the whole study block by block through one sample buffer, calling
 * onBlock(const NvWaveSample &) for every block; returns the rows. */
template <class OnBlock> int64_t StreamFloor(CFloorStudy &study, NvWaveSample *pSample, OnBlock &&onBlock)
{
    study.Rewind();
    int64_t rows = 0;
    while (const int32_t n = study.NextBlock(pSample)) {
        onBlock(*pSample);
        rows += n;
    }
    return rows;
}

#endif /* NV_BENCH_FLOORSTUDY_H */
