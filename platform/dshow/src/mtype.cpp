// Media type ownership: format blocks live in task memory.
#include "mtype.h"
#include <string.h>

// Manages what an AM_MEDIA_TYPE owns: a format block in task memory and a reference on pUnk. The
// free functions release, copy and create such structures, and CMediaType wraps them so that
// construction, assignment and destruction keep ownership balanced. Its format buffer methods
// replace the block and its length together.
void WINAPI FreeMediaType(AM_MEDIA_TYPE &mt)
{
    if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
        CoTaskMemFree(mt.pbFormat);
        mt.cbFormat = 0;
        mt.pbFormat = nullptr;
    }
    if (mt.pUnk != nullptr) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// The structure itself must come from CoTaskMemAlloc, as CreateMediaType's does; for one on the
// stack or inside another object, use FreeMediaType.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr)
        return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// The target's old contents are overwritten without being released, so it must own nothing on
// entry.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *pmtTarget, const AM_MEDIA_TYPE *pmtSource)
{
    if (pmtTarget == nullptr || pmtSource == nullptr)
        return E_POINTER;
    *pmtTarget = *pmtSource;
    if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
        pmtTarget->pbFormat = (BYTE *)CoTaskMemAlloc(pmtSource->cbFormat);
        if (pmtTarget->pbFormat == nullptr) {
            pmtTarget->cbFormat = 0;
            // The plain structure copy took pUnk without a reference. Clearing it here means a
            // failed copy owns nothing and can simply be discarded.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    } else {
        pmtTarget->cbFormat = 0;
        pmtTarget->pbFormat = nullptr;
    }
    if (pmtTarget->pUnk != nullptr)
        pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *pSrc)
{
    if (pSrc == nullptr)
        return nullptr;
    AM_MEDIA_TYPE *pMediaType = (AM_MEDIA_TYPE *)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
    if (pMediaType == nullptr)
        return nullptr;
    if (FAILED(CopyMediaType(pMediaType, pSrc))) {
        CoTaskMemFree(pMediaType);
        return nullptr;
    }
    return pMediaType;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID *type)
{
    InitMediaType();
    majortype = *type;
}

// The result code is written only on failure, so the caller should set it to a success value
// first. A failed copy leaves an empty but valid type.
CMediaType::CMediaType(const AM_MEDIA_TYPE &rt, HRESULT *phr)
{
    HRESULT hr = CopyMediaType(this, &rt);
    if (FAILED(hr)) {
        InitMediaType();
        if (phr != nullptr)
            *phr = hr;
    }
}

CMediaType::CMediaType(const CMediaType &rt, HRESULT *phr) : CMediaType(static_cast<const AM_MEDIA_TYPE &>(rt), phr)
{
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

// Resets the fields without releasing anything, so it suits only an object that owns no block or
// pUnk.
void CMediaType::InitMediaType()
{
    memset(static_cast<AM_MEDIA_TYPE *>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

CMediaType &CMediaType::operator=(const CMediaType &rt)
{
    Set(rt);
    return *this;
}

CMediaType &CMediaType::operator=(const AM_MEDIA_TYPE &rt)
{
    Set(rt);
    return *this;
}

// Sample size, the flags and pUnk play no part in equality.
bool CMediaType::operator==(const CMediaType &rt) const
{
    return IsEqualGUID(majortype, rt.majortype) && IsEqualGUID(subtype, rt.subtype) &&
           IsEqualGUID(formattype, rt.formattype) && cbFormat == rt.cbFormat &&
           (cbFormat == 0 || pbFormat == rt.pbFormat || memcmp(pbFormat, rt.pbFormat, cbFormat) == 0);
}

HRESULT CMediaType::Set(const CMediaType &rt) { return Set(static_cast<const AM_MEDIA_TYPE &>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE &rt)
{
    if (&rt == static_cast<AM_MEDIA_TYPE *>(this))
        return S_OK;
    AM_MEDIA_TYPE copy;
    // Copying before freeing leaves the old value intact if memory runs out. The later structure
    // assignment hands the copy's block and reference to this object.
    HRESULT hr = CopyMediaType(&copy, &rt);
    if (FAILED(hr))
        return E_OUTOFMEMORY;
    FreeMediaType(*this);
    *static_cast<AM_MEDIA_TYPE *>(this) = copy;
    return S_OK;
}

void CMediaType::SetSampleSize(ULONG sz)
{
    if (sz == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BOOL CMediaType::SetFormat(BYTE *pformat, ULONG cb)
{
    // AllocFormatBuffer also returns null for length 0, where clearing the block is success, so
    // null means failure only for a nonzero size.
    if (AllocFormatBuffer(cb) == nullptr && cb != 0)
        return FALSE;
    if (cb != 0)
        memcpy(pbFormat, pformat, cb);
    return TRUE;
}

void CMediaType::ResetFormatBuffer()
{
    if (pbFormat != nullptr)
        CoTaskMemFree(pbFormat);
    cbFormat = 0;
    pbFormat = nullptr;
}

BYTE *CMediaType::AllocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    // A block of the right length is reused with its old bytes; only a new one is zeroed.
    if (cbFormat == length && pbFormat != nullptr)
        return pbFormat;
    BYTE *pNewFormat = (BYTE *)CoTaskMemAlloc(length);
    if (pNewFormat == nullptr)
        return nullptr;
    memset(pNewFormat, 0, length);
    ResetFormatBuffer();
    pbFormat = pNewFormat;
    cbFormat = length;
    return pbFormat;
}

BYTE *CMediaType::ReallocFormatBuffer(ULONG length)
{
    if (length == 0) {
        ResetFormatBuffer();
        return nullptr;
    }
    if (cbFormat == length && pbFormat != nullptr)
        return pbFormat;
    BYTE *pNewFormat = (BYTE *)CoTaskMemAlloc(length);
    if (pNewFormat == nullptr)
        return nullptr;
    memset(pNewFormat, 0, length);
    // Copies the shorter of the two lengths. Growing from 40 to 100 bytes keeps 40 and leaves 60
    // zero; shrinking from 100 to 40 keeps the first 40.
    if (pbFormat != nullptr)
        memcpy(pNewFormat, pbFormat, cbFormat < length ? cbFormat : length);
    ResetFormatBuffer();
    pbFormat = pNewFormat;
    cbFormat = length;
    return pbFormat;
}

// GUID_NULL in ppartial is a wildcard for that field. The format block is compared only when
// ppartial names a format type.
BOOL CMediaType::MatchesPartial(const CMediaType *ppartial) const
{
    if (!IsEqualGUID(ppartial->majortype, GUID_NULL) && !IsEqualGUID(majortype, ppartial->majortype))
        return FALSE;
    if (!IsEqualGUID(ppartial->subtype, GUID_NULL) && !IsEqualGUID(subtype, ppartial->subtype))
        return FALSE;
    if (!IsEqualGUID(ppartial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(formattype, ppartial->formattype))
            return FALSE;
        if (cbFormat != ppartial->cbFormat)
            return FALSE;
        if (cbFormat != 0 && memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0)
            return FALSE;
    }
    return TRUE;
}

// The subtype is not considered: a type with only that field null counts as fully specified.
BOOL CMediaType::IsPartiallySpecified() const
{
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(formattype, GUID_NULL);
}
