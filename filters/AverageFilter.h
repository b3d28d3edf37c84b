/* CAverageFilter: the average filter ("Norvane Average Filter"). It cuts the
 * wave data stream into scoring epochs and writes one summary sample per
 * epoch for the channels the host names through INvSummaryFilter. The
 * filter owns its summary channels. Connection calls run on the graph's
 * thread under the transform base's filter lock; Transform on the upstream
 * streaming thread under its receive lock; INvFilter and INvSummaryFilter on
 * the host's thread while stopped, without a lock. */
#ifndef NV_FILTERS_AVERAGEFILTER_H
#define NV_FILTERS_AVERAGEFILTER_H

#include <streams.h>

#include "NvInterfaces.h"

#include <memory>
#include <vector>

class CKeyTree;

/* One summary channel: an input channel's values reduced per epoch. */
struct CSummaryChannel;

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

private:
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
    /* The calibration tree of the connected input, borrowed from the
     * source's reader (the wave-type draw context takes it over once the
     * conversion library is linked in). */
    CKeyTree *m_pCalibration;
};

#endif /* NV_FILTERS_AVERAGEFILTER_H */
