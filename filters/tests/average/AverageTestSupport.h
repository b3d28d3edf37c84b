// Helpers of the average filter tests: a source of wave data samples whose
// blocks the test composes, a renderer that collects summary samples, and a
// graph of source, average filter and collector run to its end. The source's
// fill and the collector's render run on the source's streaming thread;
// everything else on the test's thread.
#ifndef NV_FILTERS_TESTS_AVERAGE_AVERAGETESTSUPPORT_H
#define NV_FILTERS_TESTS_AVERAGE_AVERAGETESTSUPPORT_H

#include "SourceTestSupport.h"

#include <mutex>
#include <vector>

namespace avgtest {

// One wave record: its stamp and the channel values.
struct WaveRow {
    LONG stamp;
    std::vector<double> values;
};
using WaveBlock = std::vector<WaveRow>;

// A push source with one pin that delivers the blocks it was given, one
// wave data sample each, then ends the stream; every run starts again from
// the first block. The format block is the one given, cut to formatLength.
class CBlockSource : public CSource
{
public:
    CBlockSource(const NvWaveFormat &format, std::vector<WaveBlock> blocks, ULONG formatLength, HRESULT *phr);
    CBlockSource(const NvWaveFormat &format, std::vector<WaveBlock> blocks, HRESULT *phr)
        : CBlockSource(format, std::move(blocks), sizeof(NvWaveFormat), phr)
    {
    }
    IPin *Pin(); // borrowed
};

// One summary sample as it arrived: the buffer's size and its bytes.
struct Summary {
    long size = 0;
    std::vector<BYTE> bytes;
    NvSummaryHeader Header() const;
    const NvSummaryRecord &Record(size_t k) const;
};

// A renderer of summary samples that keeps every sample and the format.
class CSummaryCollector : public CBaseRenderer
{
public:
    explicit CSummaryCollector(HRESULT *phr);
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT DoRenderSample(IMediaSample *pSample) override;

    NvSummaryFormat Format();
    std::vector<Summary> Samples();
    void Clear();

private:
    std::mutex m_mutex;
    NvSummaryFormat m_format = {};
    std::vector<Summary> m_samples;
};

// A graph of source -> filter -> collector.
class CAverageGraph
{
public:
    CAverageGraph(IBaseFilter *pSource, IBaseFilter *pFilter, CSummaryCollector *pCollector);
    ~CAverageGraph();
    HRESULT ConnectInput();  // source -> filter
    HRESULT ConnectOutput(); // filter -> collector
    // Runs to the end of the stream (or 10 s), then stops.
    srctest::RunResult Run();

private:
    IGraphBuilder *m_pGraph = nullptr;
    IBaseFilter *m_pSource;
    IBaseFilter *m_pFilter;
    CSummaryCollector *m_pCollector;
};

// A kit object made with new and held by one reference of the test's.
template <class T> class Held
{
public:
    template <class... A> explicit Held(A &&...args)
    {
        HRESULT hr = S_OK;
        m_p = new T(std::forward<A>(args)..., &hr);
        m_p->NonDelegatingAddRef();
        EXPECT_EQ(S_OK, hr);
    }
    ~Held() { m_p->NonDelegatingRelease(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    T *operator->() const { return m_p; }
    T *Get() const { return m_p; }
    IBaseFilter *Filter() const { return static_cast<IBaseFilter *>(m_p); }

private:
    T *m_p;
};

// Input pin 0 / output pin 1 of a filter (one reference).
IPin *FilterPin(IBaseFilter *pFilter, int n);

// Wave records of stamps first .. first+count-1 with values(stamp).
template <class F> std::vector<WaveRow> Rows(LONG first, LONG count, F values)
{
    std::vector<WaveRow> rows;
    for (LONG s = first; s < first + count; ++s)
        rows.push_back({s, values(s)});
    return rows;
}

// Rows cut into blocks of at most n.
std::vector<WaveBlock> Blocks(const std::vector<WaveRow> &rows, size_t n = 100);

} // namespace avgtest

#endif
