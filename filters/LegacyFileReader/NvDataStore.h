/* The study data store's interfaces: the COM server nvdatastore.so (class
 * CLSID_NvDataStore) that opens a recorded study (".eeg", ".erd", ".etc",
 * ".snc") and hands out its channel directory, channel boxes, store header,
 * channel timers and channel readers. The file formats are written down in
 * docs/study-files.md.
 *
 * Each interface declares its methods as pure virtual raw_ methods (the
 * vtable, in slot order after IUnknown's three) and non-virtual wrappers
 * without the prefix. A wrapper calls its raw_ method, raises _com_error
 * (through _com_issue_errorex) when the HRESULT is a failure, and otherwise
 * returns the HRESULT, so callers can still tell S_OK from S_FALSE.
 *
 * Meaning of the values (the same for every object of the store):
 * - MTime: 64-bit time in FILETIME units, 100 ns since 1 January 1601 UTC.
 * - Sample stamp: 32-bit signed index of a recorded sample in the clock of
 *   one channel timer. A study has one timer per distinct sampling rate, in
 *   the order the rates first appear in the channel directory; every
 *   channel's stamps belong to the timer of its rate, so channels of the same
 *   rate give the same stamp for the same moment. Stamps start at 0 and count
 *   recorded samples only: they run on without a jump across a gap between
 *   recorded ranges, where the MTime jumps instead.
 * - Sample k of a range that starts at MTime S with first stamp F lies at
 *   MTime S + round((k - F) * 10^7 / rate).
 * - CTime: seconds since 1 January 1970 UTC, rounded down.
 *
 * Threading: objects of one store may be used from several threads, but a
 * channel's read position belongs to one thread at a time (like a file
 * handle); everything else is read-only after OpenDataStore. Objects handed
 * out keep the open study alive: CloseDataStore makes them fail with
 * NV_E_STORE_NOT_OPEN without freeing anything they point into. */
#ifndef NV_DATASTORE_NVDATASTORE_H
#define NV_DATASTORE_NVDATASTORE_H

#include <comdef.h>
#include <cstddef>

/* ---- identifiers ---- */

NV_GUID_CONSTANT(CLSID_NvDataStore, 0xA065282A, 0xDE47, 0x11D3, 0xA8, 0xE5, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);

NV_GUID_CONSTANT(IID_INvDataStore, 0x3A1C1E10, 0x30BE, 0x11D4, 0xB1, 0x1E, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(IID_INvChannelDirectory, 0x56AD3268, 0xDE58, 0x11D3, 0xA8, 0xE5, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);
NV_GUID_CONSTANT(IID_INvChannelBoxDir, 0xABAD61F5, 0x2D8E, 0x11D4, 0xB1, 0x1D, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(IID_INvStoreHeader, 0xABAD61FB, 0x2D8E, 0x11D4, 0xB1, 0x1D, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(IID_INvChanTimerDir, 0xABAD61F2, 0x2D8E, 0x11D4, 0xB1, 0x1D, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
/* Also the channel type of a wave channel. */
NV_GUID_CONSTANT(IID_INvWaveChannel, 0x0E451EF1, 0x24EF, 0x11D4, 0xB1, 0x12, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(NV_CHANNELTYPE_WAVE, 0x0E451EF1, 0x24EF, 0x11D4, 0xB1, 0x12, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(NV_CHANNELTYPE_POINT, 0xABAD61F1, 0x2D8E, 0x11D4, 0xB1, 0x1D, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);
NV_GUID_CONSTANT(IID_IReadNvLegacyChannel, 0x9220BF55, 0xE48A, 0x11D3, 0x88, 0xB1, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);
NV_GUID_CONSTANT(IID_INvLegacyChanTimeConverter, 0x42653AC7, 0xDE6E, 0x11D3, 0xA8, 0xE5, 0x00, 0x10, 0x5A, 0xA8, 0x93,
                 0x90);
NV_GUID_CONSTANT(IID_INvChannelDescription, 0xC62C9478, 0x00FD, 0x11D4, 0x88, 0xD8, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);
/* Asked of a point channel's read interface. */
NV_GUID_CONSTANT(IID_IReadNvPointChannel, 0xA0652816, 0xDE47, 0x11D3, 0xA8, 0xE5, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);
/* Asked of a point channel. */
NV_GUID_CONSTANT(IID_INvPointChannel, 0x828E2FE0, 0x4205, 0x11D4, 0xB1, 0x33, 0x00, 0x10, 0x4B, 0x75, 0xC5, 0x0B);

/* The store's own interfaces, not asked for by name outside it. */
// {02FA4BC2-9806-46E6-B88E-BD122775ECD8}
NV_GUID_CONSTANT(IID_INvChannel, 0x02FA4BC2, 0x9806, 0x46E6, 0xB8, 0x8E, 0xBD, 0x12, 0x27, 0x75, 0xEC, 0xD8);
// {0B94A76F-0437-406B-A2C6-E12761924C74}
NV_GUID_CONSTANT(IID_INvChannelBox, 0x0B94A76F, 0x0437, 0x406B, 0xA2, 0xC6, 0xE1, 0x27, 0x61, 0x92, 0x4C, 0x74);
// {B3144726-3F9A-4051-A0A2-065753DA252C}
NV_GUID_CONSTANT(IID_INvChanTimer, 0xB3144726, 0x3F9A, 0x4051, 0xA0, 0xA2, 0x06, 0x57, 0x53, 0xDA, 0x25, 0x2C);
// {D64DF694-3B70-4759-B387-BB073BFD1301}
NV_GUID_CONSTANT(IID_IEnumNvChannels, 0xD64DF694, 0x3B70, 0x4759, 0xB3, 0x87, 0xBB, 0x07, 0x3B, 0xFD, 0x13, 0x01);
// {3FD07017-E163-428B-B9E8-711831407F19}
NV_GUID_CONSTANT(IID_IEnumNvChannelBoxes, 0x3FD07017, 0xE163, 0x428B, 0xB9, 0xE8, 0x71, 0x18, 0x31, 0x40, 0x7F, 0x19);
// {920AC47E-41CE-4269-94AF-3275E68B0A66}
NV_GUID_CONSTANT(IID_IEnumNvChanTimers, 0x920AC47E, 0x41CE, 0x4269, 0x94, 0xAF, 0x32, 0x75, 0xE6, 0x8B, 0x0A, 0x66);
// {54A93230-DE0F-4BE0-B188-BB6CFD6AE7B3}
NV_GUID_CONSTANT(IID_IEnumMTimeRanges, 0x54A93230, 0xDE0F, 0x4BE0, 0xB1, 0x88, 0xBB, 0x6C, 0xFD, 0x6A, 0xE7, 0xB3);

/* ---- failure codes (FACILITY_ITF) ----
 * A missing file gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (or
 * ERROR_PATH_NOT_FOUND for a missing folder, ERROR_ACCESS_DENIED when it
 * cannot be read). A study file (".eeg") that is not one gives the
 * recording library's NV_E_BAD_EEG_FILE, 0x80040E10. NvDataStoreErrorText
 * (StudyWriter.h) gives a line of text for each. */
/* The ".erd" file is too short, has another magic or version, or an index
 * entry that points outside it. */
#define NV_E_BAD_ERD_FILE ((HRESULT)0x80040E20L)
/* The ".etc" file is too short, has another magic or version, or a count,
 * offset or length that does not fit it. */
#define NV_E_BAD_ETC_FILE ((HRESULT)0x80040E21L)
/* The ".snc" file is too short, has another magic or version, or sync
 * points that do not fit it or are out of order. */
#define NV_E_BAD_SNC_FILE ((HRESULT)0x80040E22L)
/* The files are each well formed but do not belong together (channel
 * counts, timers, ranges or stored values disagree). */
#define NV_E_STUDY_MISMATCH ((HRESULT)0x80040E23L)
/* The store has no open study (never opened, or closed since). */
#define NV_E_STORE_NOT_OPEN ((HRESULT)0x80040E24L)
/* OpenDataStore on a store that already has a study open. */
#define NV_E_STORE_ALREADY_OPEN ((HRESULT)0x80040E25L)

/* ---- value types ---- */

/* One recorded range of a channel's timer: the MTimes of its first and of
 * its last recorded sample (both inclusive). */
struct MTimeRange {
    LONGLONG start;
    LONGLONG end;
};
static_assert(sizeof(MTimeRange) == 16, "MTimeRange is 16 bytes");

/* One value read from a channel. Bytes 4 to 15 are reserved and written as
 * zero; bytes 20 to 23 are padding, also written as zero. */
struct StampedValue {
    LONG stamp;            /* 0: sample stamp */
    BYTE reserved[12];     /* 4: zero */
    float value;           /* 16: the value */
    BYTE padding[4];       /* 20: zero */
};
static_assert(sizeof(StampedValue) == 24, "StampedValue is 24 bytes");
static_assert(offsetof(StampedValue, stamp) == 0, "stamp at offset 0");
static_assert(offsetof(StampedValue, value) == 16, "value at offset 16");

/* Flags of OpenDataStore: 0 is the only value defined. */
#define NV_OPEN_DEFAULT 0

/* ---- interfaces ---- */

/* Raises _com_error when hr is a failure; returns hr otherwise. */
inline HRESULT NvCheckStoreCall(HRESULT hr, IUnknown *pObject, REFIID riid)
{
    if (FAILED(hr))
        _com_issue_errorex(hr, pObject, riid);
    return hr;
}

struct INvChannel;
struct INvChannelBox;
struct IEnumNvChannels;
struct IEnumNvChannelBoxes;
struct IEnumNvChanTimers;
struct IEnumMTimeRanges;

/* The store itself. */
struct INvDataStore : public IUnknown {
    /* Opens a study: nFiles must be 4 and paths the ".eeg", ".erd", ".etc"
     * and ".snc" files in that order; flags must be NV_OPEN_DEFAULT. */
    virtual HRESULT raw_OpenDataStore(LONG nFiles, BSTR *paths, LONG flags) = 0;
    /* One of INvChannelDirectory, INvChannelBoxDir, INvStoreHeader or
     * INvChanTimerDir, by its id; E_NOINTERFACE for any other id. */
    virtual HRESULT raw_CreateDataClass(REFIID riid, IUnknown **ppObject) = 0;
    /* Gives the study back; S_FALSE when none was open. */
    virtual HRESULT raw_CloseDataStore() = 0;

    HRESULT OpenDataStore(LONG nFiles, BSTR *paths, LONG flags)
    {
        return NvCheckStoreCall(raw_OpenDataStore(nFiles, paths, flags), this, IID_INvDataStore);
    }
    HRESULT CreateDataClass(REFIID riid, IUnknown **ppObject)
    {
        return NvCheckStoreCall(raw_CreateDataClass(riid, ppObject), this, IID_INvDataStore);
    }
    HRESULT CloseDataStore() { return NvCheckStoreCall(raw_CloseDataStore(), this, IID_INvDataStore); }
};

/* The channel directory. */
struct INvChannelDirectory : public IUnknown {
    /* MTime of the first recorded sample of the study (S_OK); 0 with S_FALSE
     * when nothing is recorded. */
    virtual HRESULT raw_get_StartMTime(LONGLONG *pStart) = 0;
    /* Every channel, wave and point, in directory order. */
    virtual HRESULT raw_EnumAllChannels(IEnumNvChannels **ppEnum) = 0;

    HRESULT get_StartMTime(LONGLONG *pStart)
    {
        return NvCheckStoreCall(raw_get_StartMTime(pStart), this, IID_INvChannelDirectory);
    }
    HRESULT EnumAllChannels(IEnumNvChannels **ppEnum)
    {
        return NvCheckStoreCall(raw_EnumAllChannels(ppEnum), this, IID_INvChannelDirectory);
    }
};

/* One channel. Its object also answers INvWaveChannel (wave channels),
 * INvPointChannel (point channels), IReadNvLegacyChannel and
 * INvChannelDescription. */
struct INvChannel : public IUnknown {
    /* NV_CHANNELTYPE_WAVE or NV_CHANNELTYPE_POINT. */
    virtual HRESULT raw_get_ChannelType(GUID *pType) = 0;

    HRESULT get_ChannelType(GUID *pType) { return NvCheckStoreCall(raw_get_ChannelType(pType), this, IID_INvChannel); }
};

struct INvWaveChannel : public IUnknown {
    /* The wave type id the study was written with (any GUID). */
    virtual HRESULT raw_get_WaveType(GUID *pType) = 0;
    /* Samples per second. */
    virtual HRESULT raw_get_SamplingFreq(double *pRate) = 0;

    HRESULT get_WaveType(GUID *pType) { return NvCheckStoreCall(raw_get_WaveType(pType), this, IID_INvWaveChannel); }
    HRESULT get_SamplingFreq(double *pRate)
    {
        return NvCheckStoreCall(raw_get_SamplingFreq(pRate), this, IID_INvWaveChannel);
    }
};

/* A channel's description. */
struct INvChannelDescription : public IUnknown {
    /* 0-based position of the channel in the directory. */
    virtual HRESULT raw_get_ChannelIndex(LONG *pIndex) = 0;
    /* 0-based index of the channel box the channel is recorded through. */
    virtual HRESULT raw_get_BoxIndex(LONG *pIndex) = 0;
    /* The channel's label as a new BSTR that the caller frees with
     * SysFreeString. */
    virtual HRESULT raw_get_Label(BSTR *pLabel) = 0;

    HRESULT get_ChannelIndex(LONG *pIndex)
    {
        return NvCheckStoreCall(raw_get_ChannelIndex(pIndex), this, IID_INvChannelDescription);
    }
    HRESULT get_BoxIndex(LONG *pIndex)
    {
        return NvCheckStoreCall(raw_get_BoxIndex(pIndex), this, IID_INvChannelDescription);
    }
    HRESULT get_Label(BSTR *pLabel) { return NvCheckStoreCall(raw_get_Label(pLabel), this, IID_INvChannelDescription); }
};

/* Reading one channel from its own read position (initially stamp 0). */
struct IReadNvLegacyChannel : public IUnknown {
    /* The recorded ranges of the channel's timer, in order. */
    virtual HRESULT raw_EnumMTimeRanges(IEnumMTimeRanges **ppEnum) = 0;
    /* Moves the read position to a stamp from 0 to the timer's stamp count
     * (the end); E_INVALIDARG outside, the position staying where it was.
     * For a point channel the next read starts at its first point at or
     * after the stamp. */
    virtual HRESULT raw_SeekToReadStamp(LONG stamp) = 0;
    /* Reads up to count values from the read position on, across gaps, and
     * moves the position past them. *pRead (optional) gets the number read:
     * S_OK when count values were read, S_FALSE when fewer (0 at the end).
     * A point channel gives its points with their stamps. */
    virtual HRESULT raw_ReadStampedValues(LONG count, StampedValue *pValues, LONG *pRead) = 0;

    HRESULT EnumMTimeRanges(IEnumMTimeRanges **ppEnum)
    {
        return NvCheckStoreCall(raw_EnumMTimeRanges(ppEnum), this, IID_IReadNvLegacyChannel);
    }
    HRESULT SeekToReadStamp(LONG stamp)
    {
        return NvCheckStoreCall(raw_SeekToReadStamp(stamp), this, IID_IReadNvLegacyChannel);
    }
    HRESULT ReadStampedValues(LONG count, StampedValue *pValues, LONG *pRead)
    {
        return NvCheckStoreCall(raw_ReadStampedValues(count, pValues, pRead), this, IID_IReadNvLegacyChannel);
    }
};

/* A point channel: single values at chosen stamps (events, readings). */
struct INvPointChannel : public IUnknown {
    /* Rate of the timer whose stamps the points carry. */
    virtual HRESULT raw_get_SamplingFreq(double *pRate) = 0;
    /* Number of points. */
    virtual HRESULT raw_get_PointCount(LONG *pCount) = 0;

    HRESULT get_SamplingFreq(double *pRate)
    {
        return NvCheckStoreCall(raw_get_SamplingFreq(pRate), this, IID_INvPointChannel);
    }
    HRESULT get_PointCount(LONG *pCount)
    {
        return NvCheckStoreCall(raw_get_PointCount(pCount), this, IID_INvPointChannel);
    }
};

/* Random access to a point channel's points (in stamp order). */
struct IReadNvPointChannel : public IUnknown {
    /* Point index (0-based); E_INVALIDARG outside. */
    virtual HRESULT raw_GetPoint(LONG index, StampedValue *pPoint) = 0;
    /* Index of the first point at or after stamp; the point count when none. */
    virtual HRESULT raw_FindPoint(LONG stamp, LONG *pIndex) = 0;

    HRESULT GetPoint(LONG index, StampedValue *pPoint)
    {
        return NvCheckStoreCall(raw_GetPoint(index, pPoint), this, IID_IReadNvPointChannel);
    }
    HRESULT FindPoint(LONG stamp, LONG *pIndex)
    {
        return NvCheckStoreCall(raw_FindPoint(stamp, pIndex), this, IID_IReadNvPointChannel);
    }
};

/* The channel box directory. */
struct INvChannelBoxDir : public IUnknown {
    virtual HRESULT raw_EnumChannelBoxes(IEnumNvChannelBoxes **ppEnum) = 0;

    HRESULT EnumChannelBoxes(IEnumNvChannelBoxes **ppEnum)
    {
        return NvCheckStoreCall(raw_EnumChannelBoxes(ppEnum), this, IID_INvChannelBoxDir);
    }
};

/* One channel box (headbox). */
struct INvChannelBox : public IUnknown {
    /* The headbox type id the study was written with. */
    virtual HRESULT raw_get_BoxType(GUID *pType) = 0;
    /* The box's name as a new BSTR that the caller frees. */
    virtual HRESULT raw_get_Name(BSTR *pName) = 0;

    HRESULT get_BoxType(GUID *pType) { return NvCheckStoreCall(raw_get_BoxType(pType), this, IID_INvChannelBox); }
    HRESULT get_Name(BSTR *pName) { return NvCheckStoreCall(raw_get_Name(pName), this, IID_INvChannelBox); }
};

/* The store header: facts of the whole study. */
struct INvStoreHeader : public IUnknown {
    /* The time zone the study was recorded in. */
    virtual HRESULT raw_get_StudyTimeZoneInfo(TIME_ZONE_INFORMATION *pZone) = 0;

    HRESULT get_StudyTimeZoneInfo(TIME_ZONE_INFORMATION *pZone)
    {
        return NvCheckStoreCall(raw_get_StudyTimeZoneInfo(pZone), this, IID_INvStoreHeader);
    }
};

/* The channel timer directory. */
struct INvChanTimerDir : public IUnknown {
    /* One timer per sampling rate, the first for the first channel's rate. */
    virtual HRESULT raw_EnumChanTimers(IEnumNvChanTimers **ppEnum) = 0;

    HRESULT EnumChanTimers(IEnumNvChanTimers **ppEnum)
    {
        return NvCheckStoreCall(raw_EnumChanTimers(ppEnum), this, IID_INvChanTimerDir);
    }
};

/* One channel timer; its object also answers INvLegacyChanTimeConverter. */
struct INvChanTimer : public IUnknown {
    virtual HRESULT raw_get_SamplingFreq(double *pRate) = 0;
    /* Number of recorded samples (stamps 0 to count - 1). */
    virtual HRESULT raw_get_StampCount(LONG *pCount) = 0;

    HRESULT get_SamplingFreq(double *pRate) { return NvCheckStoreCall(raw_get_SamplingFreq(pRate), this, IID_INvChanTimer); }
    HRESULT get_StampCount(LONG *pCount) { return NvCheckStoreCall(raw_get_StampCount(pCount), this, IID_INvChanTimer); }
};

/* Converting between MTime and a timer's sample stamps. */
struct INvLegacyChanTimeConverter : public IUnknown {
    /* The stamp of the last sample at or before time within a recorded
     * range (S_OK). A time before the first range gives the first stamp, a
     * time in a gap the first stamp of the next range, a time after the last
     * range the last stamp, each with S_FALSE; with nothing recorded, 0 and
     * S_FALSE. */
    virtual HRESULT raw_MTimeToSamplestamp(LONGLONG time, LONG *pStamp) = 0;
    /* The CTime of a recorded sample; E_INVALIDARG for a stamp outside 0 to
     * count - 1. */
    virtual HRESULT raw_SamplestampToCTime(LONG stamp, LONGLONG *pTime) = 0;
    /* The MTime of a recorded sample; E_INVALIDARG outside as above. */
    virtual HRESULT raw_SamplestampToMTime(LONG stamp, LONGLONG *pTime) = 0;

    HRESULT MTimeToSamplestamp(LONGLONG time, LONG *pStamp)
    {
        return NvCheckStoreCall(raw_MTimeToSamplestamp(time, pStamp), this, IID_INvLegacyChanTimeConverter);
    }
    HRESULT SamplestampToCTime(LONG stamp, LONGLONG *pTime)
    {
        return NvCheckStoreCall(raw_SamplestampToCTime(stamp, pTime), this, IID_INvLegacyChanTimeConverter);
    }
    HRESULT SamplestampToMTime(LONG stamp, LONGLONG *pTime)
    {
        return NvCheckStoreCall(raw_SamplestampToMTime(stamp, pTime), this, IID_INvLegacyChanTimeConverter);
    }
};

/* Enumerators: Next(celt, out, fetched) fills up to celt elements and gives
 * S_OK when it filled all of them, S_FALSE otherwise; fetched may be null
 * only when celt is 1. Interface elements are AddRef'ed for the caller. */
#define NV_DECLARE_STORE_ENUM(Name, Element)                                                                      \
    struct Name : public IUnknown {                                                                               \
        virtual HRESULT raw_Next(ULONG celt, Element *pElements, ULONG *pFetched) = 0;                            \
        virtual HRESULT raw_Skip(ULONG celt) = 0;                                                                 \
        virtual HRESULT raw_Reset() = 0;                                                                          \
        virtual HRESULT raw_Clone(Name **ppEnum) = 0;                                                             \
                                                                                                                  \
        HRESULT Next(ULONG celt, Element *pElements, ULONG *pFetched)                                             \
        {                                                                                                         \
            return NvCheckStoreCall(raw_Next(celt, pElements, pFetched), this, IID_##Name);                       \
        }                                                                                                         \
        HRESULT Skip(ULONG celt) { return NvCheckStoreCall(raw_Skip(celt), this, IID_##Name); }                   \
        HRESULT Reset() { return NvCheckStoreCall(raw_Reset(), this, IID_##Name); }                               \
        HRESULT Clone(Name **ppEnum) { return NvCheckStoreCall(raw_Clone(ppEnum), this, IID_##Name); }            \
    }

NV_DECLARE_STORE_ENUM(IEnumNvChannels, INvChannel *);
NV_DECLARE_STORE_ENUM(IEnumNvChannelBoxes, INvChannelBox *);
/* Elements are INvChanTimer objects. */
NV_DECLARE_STORE_ENUM(IEnumNvChanTimers, INvChanTimer *);
NV_DECLARE_STORE_ENUM(IEnumMTimeRanges, MTimeRange);

#undef NV_DECLARE_STORE_ENUM

/* ---- owning references ---- */

_COM_SMARTPTR_TYPEDEF(INvDataStore, IID_INvDataStore);
_COM_SMARTPTR_TYPEDEF(INvChannelDirectory, IID_INvChannelDirectory);
_COM_SMARTPTR_TYPEDEF(INvChannel, IID_INvChannel);
_COM_SMARTPTR_TYPEDEF(INvWaveChannel, IID_INvWaveChannel);
_COM_SMARTPTR_TYPEDEF(INvChannelDescription, IID_INvChannelDescription);
_COM_SMARTPTR_TYPEDEF(IReadNvLegacyChannel, IID_IReadNvLegacyChannel);
_COM_SMARTPTR_TYPEDEF(INvPointChannel, IID_INvPointChannel);
_COM_SMARTPTR_TYPEDEF(IReadNvPointChannel, IID_IReadNvPointChannel);
_COM_SMARTPTR_TYPEDEF(INvChannelBoxDir, IID_INvChannelBoxDir);
_COM_SMARTPTR_TYPEDEF(INvChannelBox, IID_INvChannelBox);
_COM_SMARTPTR_TYPEDEF(INvStoreHeader, IID_INvStoreHeader);
_COM_SMARTPTR_TYPEDEF(INvChanTimerDir, IID_INvChanTimerDir);
_COM_SMARTPTR_TYPEDEF(INvChanTimer, IID_INvChanTimer);
_COM_SMARTPTR_TYPEDEF(INvLegacyChanTimeConverter, IID_INvLegacyChanTimeConverter);
_COM_SMARTPTR_TYPEDEF(IEnumNvChannels, IID_IEnumNvChannels);
_COM_SMARTPTR_TYPEDEF(IEnumNvChannelBoxes, IID_IEnumNvChannelBoxes);
_COM_SMARTPTR_TYPEDEF(IEnumNvChanTimers, IID_IEnumNvChanTimers);
_COM_SMARTPTR_TYPEDEF(IEnumMTimeRanges, IID_IEnumMTimeRanges);

#endif /* NV_DATASTORE_NVDATASTORE_H */
