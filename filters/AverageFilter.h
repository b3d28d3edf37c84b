/* CAverageFilter: the average filter ("Norvane Average Filter"). It cuts the
 * wave data stream into scoring epochs counted from the start stamp and
 * writes one summary sample per closed epoch for the channels the host
 * names through INvSummaryFilter: minimum, maximum and average of oxygen
 * saturation, pulse rate, CO2 and pH, the most frequent body position, and
 * the second-by-second saturation trace.
 *
 * The filter owns its summary channels and its wave-type draw context; the
 * wave type objects belong to the wave-type library, the calibration tree
 * to the source's reader (the draw context copies what it needs from it).
 * Connection calls run on the graph's thread under the transform base's
 * filter lock; Transform on the upstream streaming thread under its receive
 * lock; INvFilter and INvSummaryFilter on the host's thread while stopped,
 * without a lock. */
#ifndef NV_FILTERS_AVERAGEFILTER_H
#define NV_FILTERS_AVERAGEFILTER_H

#include <streams.h>

#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <WaveType.h>

#include <memory>
#include <string>
#include <vector>

/* One summary channel: an input channel's values reduced per epoch into one
 * channel record. Every accumulator is part of the channel, so streaming
 * allocates nothing. */
struct CSummaryChannel {
    // What the channel is, then its accumulators, the fields that every
    // record touches first.
    LONG inputIndex = 0;
    MTG_DISPLAY_TYPE displayType = MTG_DISPLAY_NONE;
    const AWaveType *pWaveType = nullptr;
    LONG elementKind = 0;
    LONG calculation = 0;
    /* Where the converted value of each record waits: channels that read
     * the same input through the same wave type object one after the
     * other share one. */
    LONG valueSlot = 0;
    double minimum = NV_NO_VALUE;
    double maximum = -NV_NO_VALUE;
    double positionCounts[5] = {};
    /* Records in a row that showed position runPosition (0: none) and are
     * not yet in positionCounts; whole numbers, so counting a run at once
     * gives the counts that counting each record gives. */
    LONG runPosition = 0;
    double runLength = 0.0;
    double sum = 0.0;
    LONG accumulated = 0;
    LONG perSecondCount = 1;
    LONG parameter = 0;
    BYTE backup = 0;
    std::string name;
    double perSecond[NV_SUMMARY_MAX_SECONDS];

    CSummaryChannel();
    /* Every accumulator back to its reset value. */
    void Reset();
    /* Adds the run of equal positions to its count and ends it. */
    void CountRun();
};

/* Accumulates a run of records of one epoch and one second into the step
 * channels from pSteps on (CAverageFilter::AccumulateRun). */
typedef void (*SummaryRunStep)(CSummaryChannel *const *pSteps, const double *pConverted, size_t nSources,
                               int32_t rows, LONG second);

class CAverageFilter : public CTransformFilter, public INvFilter, public INvSummaryFilter
{
public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    CAverageFilter(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
    ~CAverageFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // CTransformFilter
    HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut) override;
    HRESULT CheckInputType(const CMediaType *mtIn) override;
    HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt) override;

    // INvFilter
    STDMETHODIMP get_StartStamp(LONG *pStamp) override;
    STDMETHODIMP get_CurrentStamp(LONG *pStamp) override;
    STDMETHODIMP get_EndStamp(LONG *pStamp) override;
    STDMETHODIMP put_StartStamp(LONG stamp) override;
    STDMETHODIMP put_CurrentStamp(LONG stamp) override;
    STDMETHODIMP put_EndStamp(LONG stamp) override;
    STDMETHODIMP get_ZeroStamp(LONG *pStamp) override;
    STDMETHODIMP put_ZeroStamp(LONG stamp) override;

    // INvSummaryFilter
    STDMETHODIMP AddChannel(LONG inputIndex, GUID waveType) override;
    STDMETHODIMP Reserved(LONG value) override;
    STDMETHODIMP ClearChannels() override;
    STDMETHODIMP get_EpochLength(LONG *pSeconds) override;
    STDMETHODIMP put_EpochLength(LONG seconds) override;

    /* The channel set, for inspection. */
    size_t ChannelCount() const { return m_channels.size(); }
    const CSummaryChannel &ChannelAt(size_t i) const { return *m_channels[i]; }
    LONG SamplesPerEpoch() const { return m_samplesPerEpoch; }

private:
    LONG EpochOf(LONG stamp);
    LONG SecondOf(LONG stamp, LONG epoch);
    void ForgetEpochRange();
    void AssignValueSlots();
    void ConvertBlock(const BYTE *pRecords, int32_t count);
    /* The channels of each calculation within m_stepChannels. */
    struct Steps {
        CSummaryChannel *const *pFirst;
        CSummaryChannel *const *pMinimumEnd;
        CSummaryChannel *const *pMaximumEnd;
        CSummaryChannel *const *pAverageEnd;
        CSummaryChannel *const *pPositionEnd;
    };
    void Accumulate(const Steps &steps, const double *pConverted, LONG second);
    /* Records in a row of one epoch and one second: their converted values
     * from pConverted on, nSources apart. */
    void AccumulateRun(const Steps &steps, const double *pConverted, size_t nSources, int32_t rows, LONG second);
    /* AccumulateRun for a set of up to 3 minimum, 2 maximum, 2 average and
     * 2 body position channels: every accumulator in a register for the
     * whole run. Null for a larger set, which goes record by record. */
    SummaryRunStep m_pRunStep = nullptr;
    bool Emit(BYTE *pOut);
    HRESULT DeliverCopy(IMediaSample *pIn, const BYTE *pData, size_t cbData);
    bool InputConnected() const;
    bool OutputConnected() const;

    double m_dSampleRate;
    LONG m_startStamp;
    LONG m_endStamp;
    LONG m_currentStamp;
    LONG m_sampleCount;
    LONG m_epochLength;
    LONG m_samplesPerEpoch;
    LONG m_reserved;
    LONG m_epochNumber;
    LONG m_negotiatedChannels;
    LONG m_waveChannels;
    LONG m_zeroStamp;
    std::vector<std::unique_ptr<CSummaryChannel>> m_channels;
    /* One conversion per record for each run of channels with the same
     * input and wave type object; a block's values land in m_values, one
     * row of m_valueSources.size() per record. */
    struct ValueSource {
        LONG inputIndex;
        const AWaveType *pWaveType;
    };
    std::vector<ValueSource> m_valueSources;
    std::vector<double> m_values;
    /* The channels that Accumulate steps through: the minimum channels up
     * to m_stepEnd[0], then maximum, average and body position ones. */
    std::vector<CSummaryChannel *> m_stepChannels;
    size_t m_stepEnd[4] = {};
    CWaveTypeDrawContext m_drawContext;
    /* A record at or after the end stamp closed the last epoch of this run. */
    bool m_bEnded;
    /* The epoch whose stamps are [m_rangeFirst, m_rangeEnd): records in it
     * need no division to find their epoch. */
    LONG m_rangeEpoch;
    int64_t m_rangeFirst;
    int64_t m_rangeEnd;
    /* Stamps from m_secondFirst up to m_secondEnd (exclusive) of epoch
     * m_rangeEpoch lie in second m_second: no division for them either. */
    int64_t m_secondFirst;
    int64_t m_secondEnd;
    LONG m_second;
};

#endif /* NV_FILTERS_AVERAGEFILTER_H */
