// CEpochFileWriter: identity, construction and the interfaces' simple
// answers. Opening the epoch file, setting it up and recording epochs are
// not built yet.

#include "EpochFileWriter.h"

#include "NvMediaFormats.h"
#include "NvTrace.h"

#include <cstring>
#include <new>

NV_TRACE_UNIT("EpochFileWriter");

namespace {

template <class T> void ReleaseAndClear(T *&p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

CUnknown *WINAPI CEpochFileWriter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    // An allocation failure leaves *phr alone; the class factory reports it.
    return new (std::nothrow) CEpochFileWriter(pUnk, phr);
}

CEpochFileWriter::CEpochFileWriter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseRenderer(CLSID_NvEpochFileWriter, nullptr, pUnk, phr), m_pRootObject(nullptr), m_pFileRoot(nullptr),
      m_pEpochStore(nullptr), m_pRootCommit(nullptr), m_channelCount(0), m_epochLength(0), m_samplesPerEpoch(0),
      m_epochCount(0), m_startStamp(0), m_currentStamp(0), m_endStamp(0), m_currentEpoch(1), m_zeroStamp(0),
      m_bValid(0)
{
    NV_TRACE("CEpochFileWriter::CEpochFileWriter");
    if (phr)
        *phr = S_OK;
}

CEpochFileWriter::~CEpochFileWriter()
{
    NV_TRACE("CEpochFileWriter::~CEpochFileWriter");
    for (IEpochElement *&pChannel : m_channels)
        ReleaseAndClear(pChannel);
    m_channels.clear();
    m_mediaType.ResetFormatBuffer();
    ReleaseAndClear(m_pRootCommit);
    ReleaseAndClear(m_pEpochStore);
    ReleaseAndClear(m_pFileRoot);
    ReleaseAndClear(m_pRootObject);
}

STDMETHODIMP CEpochFileWriter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_IFileSinkFilter2)
        return GetInterface(static_cast<IFileSinkFilter2 *>(this), ppv);
    if (riid == IID_INvFilter)
        return GetInterface(static_cast<INvFilter *>(this), ppv);
    if (riid == IID_IEpochFileWriter)
        return GetInterface(static_cast<IEpochFileWriter *>(this), ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// ---- renderer base ----

HRESULT CEpochFileWriter::OnStartStreaming()
{
    NV_TRACE("CEpochFileWriter::OnStartStreaming");
    m_currentEpoch = 1;
    return S_OK;
}

// Anchoring the zero time and committing are not built yet.
HRESULT CEpochFileWriter::OnStopStreaming()
{
    NV_TRACE("CEpochFileWriter::OnStopStreaming");
    return S_OK;
}

// The writer keeps its epoch file objects, channel list and media type
// across a disconnection.
HRESULT CEpochFileWriter::BreakConnect()
{
    return S_OK;
}

// Only the media type copy is taken for now; the format block's fields and
// the epoch file set-up come later.
HRESULT CEpochFileWriter::SetMediaType(const CMediaType *pmt)
{
    if (pmt)
        m_mediaType = *pmt;
    return S_OK;
}

// Recording epochs is not built yet: every sample is accepted unread.
HRESULT CEpochFileWriter::DoRenderSample(IMediaSample * /*pSample*/)
{
    return S_OK;
}

HRESULT CEpochFileWriter::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    const GUID &major = *pmt->Type();
    return major == MEDIATYPE_NvStageData || major == MEDIATYPE_NvSummaryData ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CEpochFileWriter::Pause()
{
    return CBaseRenderer::Pause();
}

// ---- IFileSinkFilter2 ----

// Opening or creating the epoch file is not built yet.
STDMETHODIMP CEpochFileWriter::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE * /*pmt*/)
{
    if (!pszFileName)
        return E_POINTER;
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE * /*pmt*/)
{
    if (!ppszFileName)
        return E_POINTER;
    *ppszFileName = nullptr;
    if (m_strStudyFile.empty())
        return S_OK;
    size_t cch = m_strStudyFile.size() + 1;
    auto *pCopy = static_cast<LPOLESTR>(CoTaskMemAlloc(cch * sizeof(OLECHAR)));
    if (!pCopy)
        return S_OK;
    std::memcpy(pCopy, m_strStudyFile.c_str(), cch * sizeof(OLECHAR));
    *ppszFileName = pCopy;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::SetMode(DWORD)
{
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::GetMode(DWORD *)
{
    return S_OK;
}

// ---- INvFilter ----

STDMETHODIMP CEpochFileWriter::get_StartStamp(LONG *pStamp)
{
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::get_CurrentStamp(LONG *pStamp)
{
    *pStamp = m_currentStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::get_EndStamp(LONG *pStamp)
{
    *pStamp = m_endStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::put_StartStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::put_CurrentStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::put_EndStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::get_ZeroStamp(LONG *pStamp)
{
    *pStamp = m_zeroStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::put_ZeroStamp(LONG)
{
    return E_NOTIMPL;
}

// ---- IEpochFileWriter ----

// Committing is not built yet.
STDMETHODIMP CEpochFileWriter::Commit()
{
    NV_TRACE("CEpochFileWriter::Commit");
    return E_NOTIMPL;
}

// Taking over an opened store is not built yet.
STDMETHODIMP CEpochFileWriter::SetEpochStore(IEpochStore *pStore)
{
    if (!pStore)
        return E_POINTER;
    return E_NOTIMPL;
}
