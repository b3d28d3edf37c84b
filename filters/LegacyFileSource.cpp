// CLegacyFileSource and its pin CLegacySourceStream.

#include "LegacyFileSource.h"

#include "CalibrationRef.h"
#include "NvFileNames.h"
#include "NvMediaFormats.h"
#include "NvTrace.h"

#include <nvcrt.h>

#include <algorithm>
#include <cstring>
#include <new>

NV_TRACE_UNIT("LegacyFileSource");

namespace {

const WCHAR kPinName[] = u"WaveDataOut";

/* The tree a source member names, or null: the item library's "absent"
 * answers (null, all ones) name none. */
CKeyTree *PresentTree(CKeyTree *pTree)
{
    return IsPresent(pTree) ? pTree : nullptr;
}

/* The record count at the head of a wave data sample (the buffer carries no
 * alignment promise, so it is copied). */
void PutRecordCount(BYTE *pData, int32_t count)
{
    std::memcpy(pData + offsetof(NvWaveSample, recordCount), &count, sizeof count);
}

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
      m_pCalibration(nullptr), m_pStream(nullptr)
{
    CAutoLock lock(&m_cStateLock);
    // The pin adds itself to the base's pin list; the base deletes it.
    m_pStream = new (std::nothrow) CLegacySourceStream(phr, this, kPinName);
    // A pin that could not add itself is not in the list the base deletes.
    if (m_pStream && GetPinCount() == 0) {
        delete m_pStream;
        m_pStream = nullptr;
    }
    // The pin's own failure (its name, its events, the pin list) stands.
    if (phr && !m_pStream)
        *phr = E_OUTOFMEMORY;
}

CLegacyFileSource::~CLegacyFileSource()
{
    // A filter released while it still streams: the worker reads the
    // reader, so it ends before the reader closes.
    if (m_pStream)
        m_pStream->StopWorker();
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
        // A part longer than the platform allows is refused, never cut; the
        // study held stays loaded.
        CString studyPath;
        const HRESULT hrPath = NvSiblingPath(pszFileName, ".eeg", studyPath);
        if (FAILED(hrPath))
            return hrPath;
        std::u16string fileName(pszFileName);

        // From here on the filter holds no study until the new one is open.
        m_fileName.clear();
        m_pCalibration = nullptr; // the reader deletes the tree when it closes
        if (!m_reader.Close()) {
            ForgetStudy();
            return E_FAIL;
        }
        if (!m_reader.Init(studyPath, 0, m_bPreferTempCopy != 0)) {
            const HRESULT hr = m_reader.GetInitResult();
            // Whatever the reader opened before it failed is let go, and the
            // filter answers as before any Load: no half-open study.
            m_reader.Close();
            ForgetStudy();
            return FAILED(hr) ? hr : E_FAIL;
        }
        m_startStamp = m_reader.GetFirstStamp();
        m_endStamp = m_reader.GetLastStamp();
        m_sampleCount = m_reader.GetSampleCount();
        m_zeroStamp = m_reader.GetLightsOffStamp();
        m_reader.GetSampleInfo(&m_dSampleRate, &m_channelCount);
        m_pCalibration = m_reader.GetCalibration();
        m_fileName.swap(fileName);
        return S_OK;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

void CLegacyFileSource::ForgetStudy()
{
    m_zeroStamp = 0;
    m_sampleCount = 0;
    m_currentStamp = 0;
    m_endStamp = 0;
    m_startStamp = 0;
    m_channelCount = 0;
    m_dSampleRate = 0.0;
    m_pCalibration = nullptr;
}

STDMETHODIMP CLegacyFileSource::GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE * /*pmt*/)
{
    if (!ppszFileName)
        return E_POINTER;
    return NvCopyFileName(m_fileName, ppszFileName);
}

// ---- INvFilter ----

STDMETHODIMP CLegacyFileSource::get_StartStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_CurrentStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_currentStamp;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_EndStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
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
    if (!pStamp)
        return E_POINTER;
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
    if (!pCount)
        return E_POINTER;
    *pCount = m_channelCount;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_SampleCount(LONG *pCount)
{
    if (!pCount)
        return E_POINTER;
    *pCount = m_sampleCount;
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::get_BoxType(GUID *pBoxType)
{
    if (!pBoxType)
        return E_POINTER;
    const GUID boxType = m_reader.GetBoxType();
    std::memcpy(pBoxType, &boxType, sizeof boxType);
    return S_OK;
}

STDMETHODIMP CLegacyFileSource::put_PreferTempCopy(BOOL prefer)
{
    m_bPreferTempCopy = prefer;
    return S_OK;
}

// ---- CLegacySourceStream ----

CLegacySourceStream::CLegacySourceStream(HRESULT *phr, CLegacyFileSource *pParent, LPCWSTR pPinName)
    : CSourceStream(nullptr, phr, pParent, pPinName), m_pParent(nullptr)
{
    CAutoLock lock(pParent->pStateLock());
    m_pParent = pParent;
}

CLegacySourceStream::~CLegacySourceStream()
{
    // The worker calls this class's FillBuffer: it ends while the class is whole.
    StopWorker();
    CAutoLock lock(m_pParent->pStateLock());
}

void CLegacySourceStream::StopWorker()
{
    if (!ThreadExists())
        return;
    // A worker waiting for a buffer wakes up when the allocator is decommitted.
    if (m_pAllocator)
        m_pAllocator->Decommit();
    Stop();
    Exit();
    Close();
}

HRESULT CLegacySourceStream::FillBuffer(IMediaSample *pSample)
{
    CLegacyFileSource *const pSource = m_pParent;
    // A study without calibration settings (or no study) is empty.
    if (!PresentTree(pSource->m_pCalibration)) {
        pSource->m_currentStamp = pSource->m_endStamp;
        return S_FALSE;
    }
    try {
        if (!pSample)
            return E_POINTER;
        BYTE *pData = nullptr;
        HRESULT hr = pSample->GetPointer(&pData);
        if (FAILED(hr))
            return hr;
        if (!pData)
            return E_POINTER;
        // The buffer size was agreed in DecideBufferSize; a smaller buffer
        // from elsewhere is never written past.
        if (pSample->GetSize() < static_cast<LONG>(NV_WAVE_SAMPLE_SIZE))
            return VFW_E_BUFFER_OVERFLOW;

        if (pSource->m_currentStamp >= pSource->m_endStamp) {
            NV_TRACE("Source: Current sampleStamp:%d LAST => no read required\n",
                     static_cast<int>(pSource->m_currentStamp));
            PutRecordCount(pData, 0);
            return S_FALSE;
        }
        NV_TRACE("Source: Current sampleStamp:%d out of %d\n", static_cast<int>(pSource->m_currentStamp),
                 static_cast<int>(pSource->m_endStamp));

        LONG rows = 0;
        if (!pSource->m_reader.Read(NV_WAVE_MAX_RECORDS, pData + offsetof(NvWaveSample, records), &rows)) {
            // A store that fails in the middle of a study is an error: the
            // stream aborts and the host knows the analysis is incomplete.
            PutRecordCount(pData, 0);
            hr = pSource->m_reader.GetLastReadResult();
            return FAILED(hr) ? hr : E_FAIL;
        }
        if (rows <= 0) {
            // The end of the recorded data.
            PutRecordCount(pData, 0);
            return S_FALSE;
        }
        rows = std::min<LONG>(rows, NV_WAVE_MAX_RECORDS);
        int32_t lastStamp = 0;
        std::memcpy(&lastStamp,
                    pData + offsetof(NvWaveSample, records) + static_cast<size_t>(rows - 1) * NV_WAVE_RECORD_SIZE +
                        offsetof(NvWaveRecord, sampleStamp),
                    sizeof lastStamp);
        pSource->m_currentStamp = lastStamp;
        PutRecordCount(pData, rows);
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT CLegacySourceStream::OnThreadCreate()
{
    CAutoLock lock(&m_cPinLock);
    m_pParent->m_currentStamp = m_pParent->m_startStamp;
    return S_OK;
}

HRESULT CLegacySourceStream::OnThreadDestroy()
{
    CAutoLock lock(&m_cPinLock);
    return S_OK;
}

STDMETHODIMP CLegacySourceStream::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CLegacySourceStream::CheckMediaType(const CMediaType *pMediaType)
{
    CAutoLock lock(m_pParent->pStateLock());
    if (!pMediaType)
        return E_POINTER;
    return IsEqualGUID(*pMediaType->Type(), MEDIATYPE_NvWaveData) ? S_OK : E_INVALIDARG;
}

HRESULT CLegacySourceStream::SetMediaType(const CMediaType *pMediaType)
{
    CAutoLock lock(m_pParent->pStateLock());
    const HRESULT hr = CSourceStream::SetMediaType(pMediaType);
    return FAILED(hr) ? hr : S_OK;
}

// The wave data type with its format block from the filter's members. No
// lock of its own: the members change only while the filter is stopped.
HRESULT CLegacySourceStream::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType)
        return E_POINTER;
    FreeMediaType(*pMediaType);
    pMediaType->InitMediaType();
    auto *pFormat = pMediaType->AllocFormatBuffer(sizeof(NvWaveFormat));
    if (!pFormat)
        return E_OUTOFMEMORY;
    const CLegacyFileSource *pSource = m_pParent;
    NvWaveFormat format = {};
    // A wave record has room for NV_WAVE_MAX_CHANNELS values; the reader
    // never serves more.
    format.channelCount = std::clamp<int32_t>(pSource->m_channelCount, 0, NV_WAVE_MAX_CHANNELS);
    format.sampleCount = pSource->m_sampleCount;
    format.samplingRate = pSource->m_dSampleRate;
    format.startStamp = pSource->m_startStamp;
    format.endStamp = pSource->m_endStamp;
    format.zeroStamp = pSource->m_zeroStamp;
    // The 32-bit reference of the reader's tree; the reader forgets it when
    // it deletes the tree.
    try {
        format.calibration = CCalibrationRef::Register(PresentTree(pSource->m_pCalibration));
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(pFormat, &format, sizeof format);
    pMediaType->SetType(&MEDIATYPE_NvWaveData);
    pMediaType->SetSubtype(&GUID_NULL);
    pMediaType->SetFormatType(&GUID_NULL);
    return S_OK;
}

HRESULT CLegacySourceStream::GetMediaType(CMediaType *pMediaType)
{
    return GetMediaType(0, pMediaType);
}

HRESULT CLegacySourceStream::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest)
{
    CAutoLock lock(m_pParent->pStateLock());
    if (!pAlloc || !pRequest)
        return E_POINTER;
    // One buffer holds a whole block; the prefix stays as requested.
    pRequest->cBuffers = 1;
    pRequest->cbBuffer = static_cast<LONG>(NV_WAVE_SAMPLE_SIZE);
    pRequest->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < static_cast<LONG>(NV_WAVE_SAMPLE_SIZE) ? E_FAIL : S_OK;
}

// The pin never changes its pace.
STDMETHODIMP CLegacySourceStream::Notify(IBaseFilter * /*pSender*/, Quality /*q*/)
{
    return S_OK;
}
