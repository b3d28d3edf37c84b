// CLegacyFileSource and its pin CLegacySourceStream.

#include "LegacyFileSource.h"

#include "CalibrationRef.h"
#include "NvMediaFormats.h"
#include "NvTrace.h"

#include <nvcrt.h>

#include <new>

NV_TRACE_UNIT("LegacyFileSource");

namespace {

const WCHAR kPinName[] = u"WaveDataOut";

} // namespace

CUnknown *WINAPI CLegacyFileSource::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    CLegacyFileSource *pFilter = new (std::nothrow) CLegacyFileSource(nullptr, pUnk, phr);
    if (!pFilter && phr)
        *phr = E_OUTOFMEMORY;
    return pFilter;
}

CLegacyFileSource::CLegacyFileSource(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr)
    : CSource(pName, pUnk, CLSID_NvLegacyFileSource), m_zeroStamp(0), m_sampleCount(0), m_currentStamp(0),
      m_endStamp(0), m_startStamp(0), m_channelCount(0), m_dSampleRate(0.0), m_bPreferTempCopy(TRUE),
      m_pCalibration(nullptr)
{
    CAutoLock lock(&m_cStateLock);
    // The pin adds itself to the base's pin list; the base deletes it.
    CLegacySourceStream *pPin = new (std::nothrow) CLegacySourceStream(phr, this, kPinName);
    if (phr)
        *phr = pPin ? S_OK : E_OUTOFMEMORY;
}

CLegacyFileSource::~CLegacyFileSource()
{
    m_reader.Close();
    m_pCalibration = nullptr;
}

STDMETHODIMP CLegacyFileSource::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_IFileSourceFilter)
        return GetInterface(static_cast<IFileSourceFilter *>(this), ppv);
    if (riid == IID_INvFilter)
        return GetInterface(static_cast<INvFilter *>(this), ppv);
    if (riid == IID_INvFileSource)
        return GetInterface(static_cast<INvFileSource *>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

// ---- IFileSourceFilter ----

STDMETHODIMP CLegacyFileSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE * /*pmt*/)
{
    if (!pszFileName)
        return E_POINTER;
    try {
        int n = WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0 || n > _MAX_PATH)
            return E_INVALIDARG;
        char path[_MAX_PATH];
        WideCharToMultiByte(CP_ACP, 0, pszFileName, -1, path, n, nullptr, nullptr);
        char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
        // A part longer than the platform allows is refused, never cut.
        if (_splitpath_s(path, drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext) != 0)
            return E_INVALIDARG;
        CString studyPath = CString(drive) + dir + fname + ".eeg";

        if (!m_reader.Close()) {
            m_pCalibration = nullptr;
            return E_FAIL;
        }
        m_pCalibration = nullptr; // the reader deleted the tree when it closed
        if (!m_reader.Init(studyPath, 0, m_bPreferTempCopy != 0))
            return E_FAIL;
        m_startStamp = m_reader.GetFirstStamp();
        m_endStamp = m_reader.GetLastStamp();
        m_sampleCount = m_reader.GetSampleCount();
        m_zeroStamp = m_reader.GetLightsOffStamp();
        m_reader.GetSampleInfo(&m_dSampleRate, &m_channelCount);
        m_pCalibration = m_reader.GetCalibration();
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CLegacyFileSource::GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE * /*pmt*/)
{
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    return S_OK;
}

// ---- INvFilter ----

STDMETHODIMP CLegacyFileSource::get_StartStamp(LONG *pStamp)
{
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_CurrentStamp(LONG *pStamp)
{
    *pStamp = m_currentStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_EndStamp(LONG *pStamp)
{
    *pStamp = m_endStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_StartStamp(LONG stamp)
{
    m_startStamp = stamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_CurrentStamp(LONG stamp)
{
    m_currentStamp = stamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_EndStamp(LONG stamp)
{
    m_endStamp = stamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_ZeroStamp(LONG *pStamp)
{
    *pStamp = m_zeroStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_ZeroStamp(LONG stamp)
{
    m_zeroStamp = stamp;
    return S_OK;
}

// ---- INvFileSource ----

STDMETHODIMP CLegacyFileSource::GetChannelInfo(LONG index, BSTR *pDescription, GUID *pWaveType)
{
    try {
        return m_reader.GetChannelInfo(index, pDescription, pWaveType) ? S_OK : E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

STDMETHODIMP CLegacyFileSource::get_ChannelCount(LONG *pCount)
{
    *pCount = m_channelCount;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_SampleCount(LONG *pCount)
{
    *pCount = m_sampleCount;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_BoxType(GUID *pBoxType)
{
    *pBoxType = m_reader.GetBoxType();
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_PreferTempCopy(BOOL prefer)
{
    m_bPreferTempCopy = prefer;
    return S_OK;
}

// ---- CLegacySourceStream ----

CLegacySourceStream::CLegacySourceStream(HRESULT *phr, CLegacyFileSource *pParent, LPCWSTR pPinName)
    : CSourceStream(nullptr, phr, pParent, pPinName), m_pSource(pParent)
{
}

CLegacySourceStream::~CLegacySourceStream() = default;

// The streaming loop over the reader is not built yet: the pin ends the
// stream at its first buffer.
HRESULT CLegacySourceStream::FillBuffer(IMediaSample * /*pSample*/)
{
    return S_FALSE;
}

HRESULT CLegacySourceStream::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest)
{
    if (!pAlloc || !pRequest)
        return E_POINTER;
    pRequest->cBuffers = 1;
    pRequest->cbBuffer = static_cast<LONG>(NV_WAVE_SAMPLE_SIZE);
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < pRequest->cbBuffer ? E_FAIL : S_OK;
}

// The wave data type with its format block from the filter's members.
HRESULT CLegacySourceStream::GetMediaType(CMediaType *pMediaType)
{
    if (!pMediaType)
        return E_POINTER;
    auto *pFormat = reinterpret_cast<NvWaveFormat *>(pMediaType->AllocFormatBuffer(sizeof(NvWaveFormat)));
    if (!pFormat)
        return E_OUTOFMEMORY;
    *pFormat = NvWaveFormat{};
    pFormat->channelCount = m_pSource->m_channelCount;
    pFormat->sampleCount = m_pSource->m_sampleCount;
    pFormat->samplingRate = m_pSource->m_dSampleRate;
    pFormat->startStamp = m_pSource->m_startStamp;
    pFormat->endStamp = m_pSource->m_endStamp;
    pFormat->zeroStamp = m_pSource->m_zeroStamp;
    pFormat->calibration = CCalibrationRef::Register(m_pSource->m_pCalibration);
    pMediaType->SetType(&MEDIATYPE_NvWaveData);
    pMediaType->SetSubtype(&GUID_NULL);
    pMediaType->SetFormatType(&GUID_NULL);
    return S_OK;
}
