// Media samples, the allocator free list and the memory allocator.
#include "amfilter.h"
#include <new>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------- CMediaSample

CMediaSample::CMediaSample(LPCTSTR, CBaseAllocator *pAllocator, HRESULT *phr, LPBYTE pBuffer, LONG length)
    : m_dwFlags(0), m_dwTypeSpecificFlags(0), m_pBuffer(pBuffer), m_lActual(length), m_cbBuffer(length),
      m_pAllocator(pAllocator), m_pNext(nullptr), m_Start(0), m_End(0), m_MediaStart(0), m_MediaEnd(0),
      m_pMediaType(nullptr), m_dwStreamId(0), m_cRef(0)
{
    if (length < 0 && phr != nullptr)
        *phr = VFW_E_BUFFER_OVERFLOW;
}

CMediaSample::~CMediaSample()
{
    if (m_pMediaType != nullptr)
        DeleteMediaType(m_pMediaType);
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IUnknown))
        return GetInterface(static_cast<IMediaSample *>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return (ULONG)InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CMediaSample::Release()
{
    LONG lRef = InterlockedDecrement(&m_cRef);
    if (lRef == 0) {
        if (m_dwFlags & Sample_TypeChanged)
            SetMediaType(nullptr);
        m_dwFlags = 0;
        m_dwTypeSpecificFlags = 0;
        m_dwStreamId = 0;
        m_pAllocator->ReleaseBuffer(this);
    }
    return (ULONG)(lRef > 0 ? lRef : 0);
}

HRESULT CMediaSample::SetPointer(BYTE *ptr, LONG cBytes)
{
    if (cBytes < 0)
        return VFW_E_BUFFER_OVERFLOW;
    m_pBuffer = ptr;
    m_cbBuffer = cBytes;
    m_lActual = cBytes;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE **ppBuffer)
{
    if (ppBuffer == nullptr)
        return E_POINTER;
    *ppBuffer = m_pBuffer;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd)
{
    if (pTimeStart == nullptr || pTimeEnd == nullptr)
        return E_POINTER;
    if (!(m_dwFlags & Sample_StopValid)) {
        if (!(m_dwFlags & Sample_TimeValid))
            return VFW_E_SAMPLE_TIME_NOT_SET;
        *pTimeStart = m_Start;
        *pTimeEnd = m_Start + 1;
        return VFW_S_NO_STOP_TIME;
    }
    *pTimeStart = m_Start;
    *pTimeEnd = m_End;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd)
{
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
        return S_OK;
    }
    m_Start = *pTimeStart;
    m_dwFlags |= Sample_TimeValid;
    if (pTimeEnd == nullptr) {
        m_dwFlags &= ~Sample_StopValid;
    } else {
        m_End = *pTimeEnd;
        m_dwFlags |= Sample_StopValid;
    }
    return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL bIsSyncPoint)
{
    if (bIsSyncPoint)
        m_dwFlags |= Sample_SyncPoint;
    else
        m_dwFlags &= ~Sample_SyncPoint;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL bIsPreroll)
{
    if (bIsPreroll)
        m_dwFlags |= Sample_Preroll;
    else
        m_dwFlags &= ~Sample_Preroll;
    return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual)
{
    if (lActual < 0 || lActual > m_cbBuffer)
        return VFW_E_BUFFER_OVERFLOW;
    m_lActual = lActual;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE **ppMediaType)
{
    if (ppMediaType == nullptr)
        return E_POINTER;
    if (!(m_dwFlags & Sample_TypeChanged) || m_pMediaType == nullptr) {
        *ppMediaType = nullptr;
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(m_pMediaType);
    return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE *pMediaType)
{
    if (m_pMediaType != nullptr) {
        DeleteMediaType(m_pMediaType);
        m_pMediaType = nullptr;
    }
    if (pMediaType == nullptr) {
        m_dwFlags &= ~Sample_TypeChanged;
        return S_OK;
    }
    m_pMediaType = CreateMediaType(pMediaType);
    if (m_pMediaType == nullptr) {
        m_dwFlags &= ~Sample_TypeChanged;
        return E_OUTOFMEMORY;
    }
    m_dwFlags |= Sample_TypeChanged;
    return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL bDiscont)
{
    if (bDiscont)
        m_dwFlags |= Sample_Discontinuity;
    else
        m_dwFlags &= ~Sample_Discontinuity;
    return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd)
{
    if (pTimeStart == nullptr || pTimeEnd == nullptr)
        return E_POINTER;
    if (!(m_dwFlags & Sample_MediaTimeValid))
        return VFW_E_MEDIA_TIME_NOT_SET;
    *pTimeStart = m_MediaStart;
    *pTimeEnd = m_MediaStart + m_MediaEnd;
    return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd)
{
    if (pTimeStart == nullptr) {
        m_dwFlags &= ~Sample_MediaTimeValid;
        return S_OK;
    }
    if (pTimeEnd == nullptr)
        return E_POINTER;
    m_MediaStart = *pTimeStart;
    m_MediaEnd = (LONG)(*pTimeEnd - *pTimeStart);
    m_dwFlags |= Sample_MediaTimeValid;
    return S_OK;
}

// -------------------------------------------------------------- CBaseAllocator

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr, BOOL, BOOL)
    : CUnknown(pName, pUnk, phr), m_pFreeList(nullptr), m_lFree(0), m_lAllocated(0), m_lCount(0), m_lSize(0),
      m_lAlignment(0), m_lPrefix(0), m_bChanged(FALSE), m_bCommitted(FALSE), m_bDecommitInProgress(FALSE)
{
}

CBaseAllocator::~CBaseAllocator() = default;

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMemAllocator))
        return GetInterface(static_cast<IMemAllocator *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

void CBaseAllocator::PutOnFreeList(CMediaSample *pSample)
{
    pSample->m_pNext = m_pFreeList;
    m_pFreeList = pSample;
    m_lFree++;
}

CMediaSample *CBaseAllocator::TakeFromFreeList()
{
    CMediaSample *pSample = m_pFreeList;
    if (pSample != nullptr) {
        m_pFreeList = pSample->m_pNext;
        pSample->m_pNext = nullptr;
        m_lFree--;
    }
    return pSample;
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual)
{
    if (pRequest == nullptr || pActual == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bCommitted)
        return VFW_E_ALREADY_COMMITTED;
    if (m_lAllocated != m_lFree)
        return VFW_E_BUFFERS_OUTSTANDING;
    if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0)
        return VFW_E_BADALIGN;
    if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0)
        return E_INVALIDARG;
    if (m_lCount != pRequest->cBuffers || m_lSize != pRequest->cbBuffer || m_lAlignment != pRequest->cbAlign ||
        m_lPrefix != pRequest->cbPrefix)
        m_bChanged = TRUE;
    m_lCount = pRequest->cBuffers;
    m_lSize = pRequest->cbBuffer;
    m_lAlignment = pRequest->cbAlign;
    m_lPrefix = pRequest->cbPrefix;
    *pActual = *pRequest;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES *pProps)
{
    if (pProps == nullptr)
        return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    pProps->cBuffers = m_lCount;
    pProps->cbBuffer = m_lSize;
    pProps->cbAlign = m_lAlignment;
    pProps->cbPrefix = m_lPrefix;
    return S_OK;
}

HRESULT CBaseAllocator::Alloc()
{
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0)
        return VFW_E_SIZENOTSET;
    return m_bChanged ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseAllocator::Commit()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bCommitted)
            return S_OK;
        if (m_bDecommitInProgress) {
            // Samples are still out from the last run: keep what exists.
            m_bDecommitInProgress = FALSE;
            m_bCommitted = TRUE;
            return S_OK;
        }
        if (m_lAllocated != m_lFree)
            return VFW_E_BUFFERS_OUTSTANDING;
    }
    HRESULT hr = Alloc();
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bCommitted = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit()
{
    bool bFree = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bCommitted)
            return S_OK;
        m_bCommitted = FALSE;
        if (m_lFree < m_lAllocated)
            m_bDecommitInProgress = TRUE;
        else
            bFree = true;
    }
    // Anyone blocked in GetBuffer learns that the allocator is decommitted.
    m_cvFree.notify_all();
    if (bFree)
        Free();
    return S_OK;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *, REFERENCE_TIME *, DWORD dwFlags)
{
    if (ppBuffer == nullptr)
        return E_POINTER;
    *ppBuffer = nullptr;
    CMediaSample *pSample = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (!m_bCommitted)
                return VFW_E_NOT_COMMITTED;
            pSample = TakeFromFreeList();
            if (pSample != nullptr)
                break;
            if (dwFlags & AM_GBF_NOWAIT)
                return VFW_E_TIMEOUT;
            m_cvFree.wait(lock);
        }
        pSample->m_cRef = 1;
    }
    // Each outstanding sample holds the allocator alive.
    NonDelegatingAddRef();
    *ppBuffer = pSample;
    return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample *pSample)
{
    if (pSample == nullptr)
        return E_POINTER;
    bool bFree = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PutOnFreeList(static_cast<CMediaSample *>(pSample));
        if (m_bDecommitInProgress && m_lFree == m_lAllocated) {
            m_bDecommitInProgress = FALSE;
            bFree = true;
        }
    }
    m_cvFree.notify_one();
    if (bFree)
        Free();
    NonDelegatingRelease();
    return S_OK;
}

// --------------------------------------------------------------- CMemAllocator

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, TRUE), m_pBuffer(nullptr), m_lBufferCount(0), m_lBufferSize(0),
      m_lBufferAlign(0), m_lBufferPrefix(0)
{
}

CMemAllocator::~CMemAllocator()
{
    Decommit();
    ReallyFree();
}

CUnknown *CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    CUnknown *pUnkRet = new (std::nothrow) CMemAllocator(NAME("CMemAllocator"), pUnk, phr);
    if (pUnkRet == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return pUnkRet;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual)
{
    if (pRequest == nullptr || pActual == nullptr)
        return E_POINTER;
    if (pRequest->cbAlign <= 0 || (pRequest->cbAlign & (pRequest->cbAlign - 1)) != 0)
        return VFW_E_BADALIGN;
    if (pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0 || pRequest->cBuffers < 0)
        return E_INVALIDARG;
    // Each buffer with its prefix starts on an alignment boundary.
    LONGLONG lSize = (LONGLONG)pRequest->cbBuffer + pRequest->cbPrefix;
    LONGLONG lRemainder = lSize % pRequest->cbAlign;
    if (lRemainder != 0)
        lSize += pRequest->cbAlign - lRemainder;
    if (lSize > 0x7FFFFFFF || lSize * pRequest->cBuffers > 0x7FFFFFFF)
        return E_OUTOFMEMORY;
    ALLOCATOR_PROPERTIES request = *pRequest;
    request.cbBuffer = (LONG)(lSize - pRequest->cbPrefix);
    return CBaseAllocator::SetProperties(&request, pActual);
}

HRESULT CMemAllocator::Alloc()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lCount <= 0 || m_lSize <= 0 || m_lAlignment <= 0)
        return VFW_E_SIZENOTSET;
    if (m_pBuffer != nullptr) {
        // Same geometry: keep the buffers and whatever they hold.
        if (m_lBufferCount == m_lCount && m_lBufferSize == m_lSize && m_lBufferAlign == m_lAlignment &&
            m_lBufferPrefix == m_lPrefix) {
            m_bChanged = FALSE;
            return S_OK;
        }
        if (m_lFree != m_lAllocated)
            return VFW_E_BUFFERS_OUTSTANDING;
    }
    // Free the old samples and block, then make zero-filled new ones.
    while (CMediaSample *pSample = TakeFromFreeList())
        delete pSample;
    m_lAllocated = 0;
    free(m_pBuffer);
    m_pBuffer = nullptr;

    const LONG lAlignedSize = m_lSize + m_lPrefix;
    const size_t cbTotal = (size_t)lAlignedSize * (size_t)m_lCount + (size_t)m_lAlignment;
    m_pBuffer = (LPBYTE)calloc(cbTotal, 1);
    if (m_pBuffer == nullptr)
        return E_OUTOFMEMORY;
    uintptr_t base = (uintptr_t)m_pBuffer;
    uintptr_t aligned = (base + (uintptr_t)m_lAlignment - 1) & ~((uintptr_t)m_lAlignment - 1);
    LPBYTE pNext = (LPBYTE)aligned;
    for (LONG i = 0; i < m_lCount; i++, pNext += lAlignedSize) {
        HRESULT hr = S_OK;
        CMediaSample *pSample =
            new (std::nothrow) CMediaSample(NAME("Default memory media sample"), this, &hr, pNext + m_lPrefix, m_lSize);
        if (pSample == nullptr) {
            while (CMediaSample *p = TakeFromFreeList())
                delete p;
            m_lAllocated = 0;
            free(m_pBuffer);
            m_pBuffer = nullptr;
            return E_OUTOFMEMORY;
        }
        PutOnFreeList(pSample);
        m_lAllocated++;
    }
    m_lBufferCount = m_lCount;
    m_lBufferSize = m_lSize;
    m_lBufferAlign = m_lAlignment;
    m_lBufferPrefix = m_lPrefix;
    m_bChanged = FALSE;
    return S_OK;
}

void CMemAllocator::Free()
{
    // Buffers stay until the destructor or a change of size.
}

void CMemAllocator::ReallyFree()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    while (CMediaSample *pSample = TakeFromFreeList())
        delete pSample;
    m_lAllocated = 0;
    free(m_pBuffer);
    m_pBuffer = nullptr;
}

STDAPI CreateMemoryAllocator(IMemAllocator **ppAllocator)
{
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                            (void **)ppAllocator);
}
