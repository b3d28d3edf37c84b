/* CMediaType: an AM_MEDIA_TYPE that owns its format block (task memory)
 * and its pUnk reference, with copy, compare and set helpers; plus the
 * free functions for bare AM_MEDIA_TYPE structures. Not thread-safe: the
 * owner serialises access (pins keep theirs under the filter lock). */
#ifndef NV_MTYPE_H
#define NV_MTYPE_H

#include "strmif.h"

class CMediaType : public _AMMediaType {
public:
    CMediaType();
    explicit CMediaType(const GUID *majortype);
    CMediaType(const AM_MEDIA_TYPE &mt, HRESULT *phr = nullptr);
    CMediaType(const CMediaType &rt, HRESULT *phr = nullptr);
    ~CMediaType();

    CMediaType &operator=(const CMediaType &rt);
    CMediaType &operator=(const AM_MEDIA_TYPE &rt);
    bool operator==(const CMediaType &rt) const;
    bool operator!=(const CMediaType &rt) const { return !(*this == rt); }

    HRESULT Set(const CMediaType &rt);
    HRESULT Set(const AM_MEDIA_TYPE &rt);
    BOOL IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

    const GUID *Type() const { return &majortype; }
    void SetType(const GUID *ptype) { majortype = *ptype; }
    const GUID *Subtype() const { return &subtype; }
    void SetSubtype(const GUID *ptype) { subtype = *ptype; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
    void SetSampleSize(ULONG sz);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

    const GUID *FormatType() const { return &formattype; }
    void SetFormatType(const GUID *pformattype) { formattype = *pformattype; }
    BYTE *Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    /* Copies length bytes into a new format block; FALSE when out of memory. */
    BOOL SetFormat(BYTE *pFormat, ULONG length);
    void ResetFormatBuffer();
    /* A format block of length bytes (the existing one when the size
     * matches, else a new zero-filled one); null when out of memory. */
    BYTE *AllocFormatBuffer(ULONG length);
    /* Resizes the format block keeping its start; null when out of memory. */
    BYTE *ReallocFormatBuffer(ULONG length);

    void InitMediaType();
    /* Every field that pmt fixes (non-null GUIDs, format) matches ours. */
    BOOL MatchesPartial(const CMediaType *ppartial) const;
    BOOL IsPartiallySpecified() const;
};

/* Frees the format block and pUnk of a media type (not the structure). */
void WINAPI FreeMediaType(AM_MEDIA_TYPE &mt);
/* Frees a task-allocated media type and its contents. */
void WINAPI DeleteMediaType(AM_MEDIA_TYPE *pmt);
/* A task-allocated deep copy; null when out of memory. */
AM_MEDIA_TYPE *WINAPI CreateMediaType(const AM_MEDIA_TYPE *pSrc);
/* Deep copy into an uninitialised target; E_OUTOFMEMORY leaves it empty. */
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE *pmtTarget, const AM_MEDIA_TYPE *pmtSource);

#endif /* NV_MTYPE_H */
