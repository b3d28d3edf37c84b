// CAverageFilter: identity, configuration and connection. The per-epoch
// reduction (Transform) is not built yet.

#include "AverageFilter.h"

#include "CalibrationRef.h"
#include "NvMediaFormats.h"
#include "NvTrace.h"

#include <cmath>
#include <cstring>
#include <new>

NV_TRACE_UNIT("AverageFilter");

struct CSummaryChannel {
    LONG inputIndex = 0;
};

CUnknown *WINAPI CAverageFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    CAverageFilter *pFilter = new (std::nothrow) CAverageFilter(nullptr, pUnk, phr);
    if (!pFilter && phr)
        *phr = E_OUTOFMEMORY;
    return pFilter;
}

CAverageFilter::CAverageFilter(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT * /*phr*/)
    : CTransformFilter(pName, pUnk, CLSID_NvAverageFilter), m_dSampleRate(0.0), m_startStamp(0), m_endStamp(0),
      m_currentStamp(0), m_sampleCount(0), m_epochLength(30), m_samplesPerEpoch(0), m_reserved(0),
      m_epochNumber(1), m_negotiatedChannels(0), m_waveChannels(0), m_zeroStamp(0), m_pCalibration(nullptr)
{
}

CAverageFilter::~CAverageFilter()
{
    m_channels.clear();
}

STDMETHODIMP CAverageFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_INvFilter)
        return GetInterface(static_cast<INvFilter *>(this), ppv);
    if (riid == IID_INvSummaryFilter)
        return GetInterface(static_cast<INvSummaryFilter *>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// ---- transform base ----

// Epochs are not reduced yet: no input sample closes one.
HRESULT CAverageFilter::Transform(IMediaSample * /*pIn*/, IMediaSample * /*pOut*/)
{
    return S_FALSE;
}

HRESULT CAverageFilter::CheckInputType(const CMediaType *mtIn)
{
    return mtIn && *mtIn->Type() == MEDIATYPE_NvWaveData ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAverageFilter::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut)
{
    if (!mtIn || !mtOut)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return *mtIn->Type() == MEDIATYPE_NvWaveData && *mtOut->Type() == MEDIATYPE_NvSummaryData
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAverageFilter::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest)
{
    if (!pAlloc || !pRequest)
        return E_POINTER;
    pRequest->cBuffers = 1;
    pRequest->cbBuffer = static_cast<LONG>(NvSummarySampleSize(m_channels.size()));
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < pRequest->cbBuffer ? E_FAIL : S_OK;
}

HRESULT CAverageFilter::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType)
        return E_POINTER;
    auto *pFormat = reinterpret_cast<NvSummaryFormat *>(pMediaType->AllocFormatBuffer(sizeof(NvSummaryFormat)));
    if (!pFormat)
        return E_OUTOFMEMORY;
    m_negotiatedChannels = static_cast<LONG>(m_channels.size());
    *pFormat = NvSummaryFormat{};
    pFormat->recordCount = m_negotiatedChannels;
    pFormat->epochLength = m_epochLength;
    pFormat->sampleCount = m_sampleCount;
    pFormat->waveChannelCount = m_waveChannels;
    pFormat->samplesPerEpoch = m_samplesPerEpoch;
    pFormat->reserved1 = m_reserved;
    pFormat->samplingRate = m_dSampleRate;
    pFormat->startStamp = m_startStamp;
    pFormat->endStamp = m_endStamp;
    pFormat->zeroStamp = m_zeroStamp;
    pMediaType->SetType(&MEDIATYPE_NvSummaryData);
    pMediaType->SetSubtype(&GUID_NULL);
    return S_OK;
}

HRESULT CAverageFilter::StartStreaming()
{
    m_epochNumber = 1;
    return S_OK;
}

HRESULT CAverageFilter::StopStreaming()
{
    return S_OK;
}

HRESULT CAverageFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt)
{
    if (direction != PINDIR_INPUT || !pmt)
        return S_OK;
    // A block shorter than the wave format block is not read.
    if (pmt->FormatLength() < sizeof(NvWaveFormat) || !pmt->Format())
        return S_OK;
    NvWaveFormat format;
    std::memcpy(&format, pmt->Format(), sizeof format);
    m_sampleCount = format.sampleCount;
    m_waveChannels = format.channelCount;
    m_dSampleRate = format.samplingRate;
    m_startStamp = format.startStamp;
    m_endStamp = format.endStamp;
    m_zeroStamp = format.zeroStamp;
    m_pCalibration = CCalibrationRef::Resolve(format.calibration);
    double samples = std::ceil(static_cast<double>(m_epochLength) * m_dSampleRate);
    m_samplesPerEpoch = std::isfinite(samples) && samples >= INT32_MIN && samples <= INT32_MAX
                            ? static_cast<LONG>(samples)
                            : 0;
    return S_OK;
}

// ---- INvFilter ----

STDMETHODIMP CAverageFilter::get_StartStamp(LONG *pStamp)
{
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::get_CurrentStamp(LONG *pStamp)
{
    *pStamp = 0;
    return S_OK;
}

STDMETHODIMP CAverageFilter::get_EndStamp(LONG *pStamp)
{
    *pStamp = m_endStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_StartStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::put_CurrentStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::put_EndStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::get_ZeroStamp(LONG *pStamp)
{
    *pStamp = m_zeroStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_ZeroStamp(LONG)
{
    return E_NOTIMPL;
}

// ---- INvSummaryFilter ----

// The summary channel set per wave type is not built yet: nothing is added.
STDMETHODIMP CAverageFilter::AddChannel(LONG /*inputIndex*/, GUID /*waveType*/)
{
    return S_OK;
}

STDMETHODIMP CAverageFilter::Reserved(LONG)
{
    return S_OK;
}

STDMETHODIMP CAverageFilter::ClearChannels()
{
    m_channels.clear();
    return S_OK;
}

STDMETHODIMP CAverageFilter::get_EpochLength(LONG *pSeconds)
{
    *pSeconds = m_epochLength;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_EpochLength(LONG seconds)
{
    m_epochLength = seconds;
    return S_OK;
}
