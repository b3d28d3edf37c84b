/* The streaming interfaces: pins, filters, the filter graph, media samples,
 * allocators, clocks, the filter mapper and the setup interface, with their
 * public identifiers and their public method order (hosts call them by
 * slot). Plain declarations: no state, any thread; each interface's thread
 * rules are those of the object that implements it. C++ only. */
#ifndef NV_STRMIF_H
#define NV_STRMIF_H

#include "windows.h"
#include "vfwmsgs.h"
#include "evcode.h"

#ifndef __cplusplus
#error "strmif.h is a C++ header"
#endif

typedef LONGLONG REFERENCE_TIME;
typedef REFERENCE_TIME *LPREFERENCE_TIME;
typedef double REFTIME;
typedef DWORD_PTR HSEMAPHORE;
typedef DWORD_PTR HEVENT;

#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

/* A media type. The format block (pbFormat, cbFormat bytes) is allocated
 * with CoTaskMemAlloc and owned by whoever owns the structure. 88 bytes. */
typedef struct _AMMediaType {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    IUnknown *pUnk;
    ULONG cbFormat;
    BYTE *pbFormat;
} AM_MEDIA_TYPE;
static_assert(sizeof(AM_MEDIA_TYPE) == 88, "AM_MEDIA_TYPE is 88 bytes on a 64-bit host");

typedef enum _PinDirection { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 } PIN_DIRECTION;
typedef enum _FilterState { State_Stopped = 0, State_Paused = 1, State_Running = 2 } FILTER_STATE;

struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IBaseFilter;
struct IFilterGraph;
struct IEnumFilters;
struct IReferenceClock;
struct IMediaSample;
struct IMemAllocator;
struct IMoniker;
struct IEnumMoniker;

typedef struct _PinInfo {
    IBaseFilter *pFilter; /* AddRef'd for the caller */
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
} PIN_INFO;

typedef struct _FilterInfo {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph *pGraph; /* AddRef'd for the caller, may be null */
} FILTER_INFO;

typedef struct _AllocatorProperties {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
} ALLOCATOR_PROPERTIES;

typedef enum { Famine = 0, Flood = 1 } QualityMessageType;
typedef struct {
    QualityMessageType Type;
    LONG Proportion;
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
} Quality;

/* ---- registration data (filter mapper form) ---- */
typedef struct {
    const CLSID *clsMajorType;
    const CLSID *clsMinorType;
} REGPINTYPES;

typedef struct {
    const WCHAR *strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID *clsConnectsToFilter;
    const WCHAR *strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES *lpMediaType;
} REGFILTERPINS;

typedef struct {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
} REGPINMEDIUM;

enum {
    REG_PINFLAG_B_ZERO = 0x1,
    REG_PINFLAG_B_RENDERER = 0x2,
    REG_PINFLAG_B_MANY = 0x4,
    REG_PINFLAG_B_OUTPUT = 0x8
};

typedef struct {
    DWORD dwFlags;
    UINT cInstances;
    UINT nMediaTypes;
    const REGPINTYPES *lpMediaType;
    UINT nMediums;
    const REGPINMEDIUM *lpMedium;
    const CLSID *clsPinCategory;
} REGFILTERPINS2;

typedef struct {
    DWORD dwVersion; /* 1: cPins/rgPins, 2: cPins2/rgPins2 */
    DWORD dwMerit;
    union {
        struct {
            ULONG cPins;
            const REGFILTERPINS *rgPins;
        };
        struct {
            ULONG cPins2;
            const REGFILTERPINS2 *rgPins2;
        };
    };
} REGFILTER2;

typedef struct {
    CLSID Clsid;
    LPWSTR Name;
} REGFILTER;

enum {
    MERIT_PREFERRED = 0x800000,
    MERIT_NORMAL = 0x600000,
    MERIT_UNLIKELY = 0x400000,
    MERIT_DO_NOT_USE = 0x200000,
    MERIT_SW_COMPRESSOR = 0x100000,
    MERIT_HW_COMPRESSOR = 0x100050
};

/* The filter-setup form used by filter modules: the same shapes. */
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE, *PAMOVIESETUP_MEDIATYPE, *LPAMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN, *PAMOVIESETUP_PIN, *LPAMOVIESETUP_PIN;
typedef struct _AMOVIESETUP_FILTER {
    const CLSID *clsID;
    const WCHAR *strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN *lpPin;
} AMOVIESETUP_FILTER, *PAMOVIESETUP_FILTER, *LPAMOVIESETUP_FILTER;

/* ---- interfaces, in public slot order ---- */

struct IEnumPins : public IUnknown {
    STDMETHOD(Next)(ULONG cPins, IPin **ppPins, ULONG *pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cPins) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumPins **ppEnum) = 0;
};

struct IEnumMediaTypes : public IUnknown {
    STDMETHOD(Next)(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cMediaTypes) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumMediaTypes **ppEnum) = 0;
};

struct IPin : public IUnknown {
    STDMETHOD(Connect)(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(ReceiveConnection)(IPin *pConnector, const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(Disconnect)() = 0;
    STDMETHOD(ConnectedTo)(IPin **pPin) = 0;
    STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(QueryPinInfo)(PIN_INFO *pInfo) = 0;
    STDMETHOD(QueryDirection)(PIN_DIRECTION *pPinDir) = 0;
    STDMETHOD(QueryId)(LPWSTR *Id) = 0;
    STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(EnumMediaTypes)(IEnumMediaTypes **ppEnum) = 0;
    STDMETHOD(QueryInternalConnections)(IPin **apPin, ULONG *nPin) = 0;
    STDMETHOD(EndOfStream)() = 0;
    STDMETHOD(BeginFlush)() = 0;
    STDMETHOD(EndFlush)() = 0;
    STDMETHOD(NewSegment)(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) = 0;
};

struct IReferenceClock : public IUnknown {
    STDMETHOD(GetTime)(REFERENCE_TIME *pTime) = 0;
    STDMETHOD(AdviseTime)(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR *pdwAdviseCookie) = 0;
    STDMETHOD(AdvisePeriodic)(REFERENCE_TIME startTime, REFERENCE_TIME periodTime, HSEMAPHORE hSemaphore,
                              DWORD_PTR *pdwAdviseCookie) = 0;
    STDMETHOD(Unadvise)(DWORD_PTR dwAdviseCookie) = 0;
};

struct IMediaFilter : public IPersist {
    STDMETHOD(Stop)() = 0;
    STDMETHOD(Pause)() = 0;
    STDMETHOD(Run)(REFERENCE_TIME tStart) = 0;
    STDMETHOD(GetState)(DWORD dwMilliSecsTimeout, FILTER_STATE *State) = 0;
    STDMETHOD(SetSyncSource)(IReferenceClock *pClock) = 0;
    STDMETHOD(GetSyncSource)(IReferenceClock **pClock) = 0;
};

struct IBaseFilter : public IMediaFilter {
    STDMETHOD(EnumPins)(IEnumPins **ppEnum) = 0;
    STDMETHOD(FindPin)(LPCWSTR Id, IPin **ppPin) = 0;
    STDMETHOD(QueryFilterInfo)(FILTER_INFO *pInfo) = 0;
    STDMETHOD(JoinFilterGraph)(IFilterGraph *pGraph, LPCWSTR pName) = 0;
    STDMETHOD(QueryVendorInfo)(LPWSTR *pVendorInfo) = 0;
};

struct IEnumFilters : public IUnknown {
    STDMETHOD(Next)(ULONG cFilters, IBaseFilter **ppFilter, ULONG *pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cFilters) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumFilters **ppEnum) = 0;
};

struct IFilterGraph : public IUnknown {
    STDMETHOD(AddFilter)(IBaseFilter *pFilter, LPCWSTR pName) = 0;
    STDMETHOD(RemoveFilter)(IBaseFilter *pFilter) = 0;
    STDMETHOD(EnumFilters)(IEnumFilters **ppEnum) = 0;
    STDMETHOD(FindFilterByName)(LPCWSTR pName, IBaseFilter **ppFilter) = 0;
    STDMETHOD(ConnectDirect)(IPin *ppinOut, IPin *ppinIn, const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(Reconnect)(IPin *ppin) = 0;
    STDMETHOD(Disconnect)(IPin *ppin) = 0;
    STDMETHOD(SetDefaultSyncSource)() = 0;
};

struct IGraphBuilder : public IFilterGraph {
    STDMETHOD(Connect)(IPin *ppinOut, IPin *ppinIn) = 0;
    STDMETHOD(Render)(IPin *ppinOut) = 0;
    STDMETHOD(RenderFile)(LPCWSTR lpcwstrFile, LPCWSTR lpcwstrPlayList) = 0;
    STDMETHOD(AddSourceFilter)(LPCWSTR lpcwstrFileName, LPCWSTR lpcwstrFilterName, IBaseFilter **ppFilter) = 0;
    STDMETHOD(SetLogFile)(DWORD_PTR hFile) = 0;
    STDMETHOD(Abort)() = 0;
    STDMETHOD(ShouldOperationContinue)() = 0;
};

struct IMediaSample : public IUnknown {
    STDMETHOD(GetPointer)(BYTE **ppBuffer) = 0;
    STDMETHOD_(LONG, GetSize)() = 0;
    STDMETHOD(GetTime)(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) = 0;
    STDMETHOD(SetTime)(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) = 0;
    STDMETHOD(IsSyncPoint)() = 0;
    STDMETHOD(SetSyncPoint)(BOOL bIsSyncPoint) = 0;
    STDMETHOD(IsPreroll)() = 0;
    STDMETHOD(SetPreroll)(BOOL bIsPreroll) = 0;
    STDMETHOD_(LONG, GetActualDataLength)() = 0;
    STDMETHOD(SetActualDataLength)(LONG length) = 0;
    STDMETHOD(GetMediaType)(AM_MEDIA_TYPE **ppMediaType) = 0;
    STDMETHOD(SetMediaType)(AM_MEDIA_TYPE *pMediaType) = 0;
    STDMETHOD(IsDiscontinuity)() = 0;
    STDMETHOD(SetDiscontinuity)(BOOL bDiscontinuity) = 0;
    STDMETHOD(GetMediaTime)(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) = 0;
    STDMETHOD(SetMediaTime)(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) = 0;
};

/* GetBuffer flags */
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
#define AM_GBF_NOWAIT 4

struct IMemAllocator : public IUnknown {
    STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) = 0;
    STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES *pProps) = 0;
    STDMETHOD(Commit)() = 0;
    STDMETHOD(Decommit)() = 0;
    STDMETHOD(GetBuffer)(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                         DWORD dwFlags) = 0;
    STDMETHOD(ReleaseBuffer)(IMediaSample *pBuffer) = 0;
};

struct IMemInputPin : public IUnknown {
    STDMETHOD(GetAllocator)(IMemAllocator **ppAllocator) = 0;
    STDMETHOD(NotifyAllocator)(IMemAllocator *pAllocator, BOOL bReadOnly) = 0;
    STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES *pProps) = 0;
    STDMETHOD(Receive)(IMediaSample *pSample) = 0;
    STDMETHOD(ReceiveMultiple)(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed) = 0;
    STDMETHOD(ReceiveCanBlock)() = 0;
};

struct IAMovieSetup : public IUnknown {
    STDMETHOD(Register)() = 0;
    STDMETHOD(Unregister)() = 0;
};

struct IFileSourceFilter : public IUnknown {
    STDMETHOD(Load)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(GetCurFile)(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt) = 0;
};

struct IFileSinkFilter : public IUnknown {
    STDMETHOD(SetFileName)(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) = 0;
    STDMETHOD(GetCurFile)(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt) = 0;
};

struct IFileSinkFilter2 : public IFileSinkFilter {
    STDMETHOD(SetMode)(DWORD dwFlags) = 0;
    STDMETHOD(GetMode)(DWORD *pdwFlags) = 0;
};
#define AM_FILE_OVERWRITE 0x00000001

struct IQualityControl : public IUnknown {
    STDMETHOD(Notify)(IBaseFilter *pSelf, Quality q) = 0;
    STDMETHOD(SetSink)(IQualityControl *piqc) = 0;
};

struct IMediaEventSink : public IUnknown {
    STDMETHOD(Notify)(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) = 0;
};

struct IEnumRegFilters : public IUnknown {
    STDMETHOD(Next)(ULONG cFilters, REGFILTER **apRegFilter, ULONG *pcFetched) = 0;
    STDMETHOD(Skip)(ULONG cFilters) = 0;
    STDMETHOD(Reset)() = 0;
    STDMETHOD(Clone)(IEnumRegFilters **ppEnum) = 0;
};

struct IFilterMapper : public IUnknown {
    STDMETHOD(RegisterFilter)(CLSID clsid, LPCWSTR Name, DWORD dwMerit) = 0;
    STDMETHOD(RegisterFilterInstance)(CLSID clsid, LPCWSTR Name, CLSID *MRId) = 0;
    STDMETHOD(RegisterPin)(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                           CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) = 0;
    STDMETHOD(RegisterPinType)(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) = 0;
    STDMETHOD(UnregisterFilter)(CLSID Filter) = 0;
    STDMETHOD(UnregisterFilterInstance)(CLSID MRId) = 0;
    STDMETHOD(UnregisterPin)(CLSID Filter, LPCWSTR Name) = 0;
    STDMETHOD(EnumMatchingFilters)(IEnumRegFilters **ppEnum, DWORD dwMerit, BOOL bInputNeeded, CLSID clsInMaj,
                                   CLSID clsInSub, BOOL bRender, BOOL bOututNeeded, CLSID clsOutMaj,
                                   CLSID clsOutSub) = 0;
};

struct IFilterMapper2 : public IUnknown {
    STDMETHOD(CreateCategory)(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) = 0;
    STDMETHOD(UnregisterFilter)(const CLSID *pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) = 0;
    STDMETHOD(RegisterFilter)(REFCLSID clsidFilter, LPCWSTR Name, IMoniker **ppMoniker,
                              const CLSID *pclsidCategory, LPCOLESTR szInstance, const REGFILTER2 *prf2) = 0;
    STDMETHOD(EnumMatchingFilters)(IEnumMoniker **ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                   BOOL bInputNeeded, DWORD cInputTypes, const GUID *pInputTypes,
                                   const REGPINMEDIUM *pMedIn, const CLSID *pPinCategoryIn, BOOL bRender,
                                   BOOL bOutputNeeded, DWORD cOutputTypes, const GUID *pOutputTypes,
                                   const REGPINMEDIUM *pMedOut, const CLSID *pPinCategoryOut) = 0;
};

/* Seeking, for filters that offer it (the kit does not). */
typedef enum AM_SEEKING_SeekingFlags {
    AM_SEEKING_NoPositioning = 0,
    AM_SEEKING_AbsolutePositioning = 0x1,
    AM_SEEKING_RelativePositioning = 0x2,
    AM_SEEKING_IncrementalPositioning = 0x3,
    AM_SEEKING_PositioningBitsMask = 0x3,
    AM_SEEKING_SeekToKeyFrame = 0x4,
    AM_SEEKING_ReturnTime = 0x8,
    AM_SEEKING_Segment = 0x10,
    AM_SEEKING_NoFlush = 0x20
} AM_SEEKING_SEEKING_FLAGS;

struct IMediaSeeking : public IUnknown {
    STDMETHOD(GetCapabilities)(DWORD *pCapabilities) = 0;
    STDMETHOD(CheckCapabilities)(DWORD *pCapabilities) = 0;
    STDMETHOD(IsFormatSupported)(const GUID *pFormat) = 0;
    STDMETHOD(QueryPreferredFormat)(GUID *pFormat) = 0;
    STDMETHOD(GetTimeFormat)(GUID *pFormat) = 0;
    STDMETHOD(IsUsingTimeFormat)(const GUID *pFormat) = 0;
    STDMETHOD(SetTimeFormat)(const GUID *pFormat) = 0;
    STDMETHOD(GetDuration)(LONGLONG *pDuration) = 0;
    STDMETHOD(GetStopPosition)(LONGLONG *pStop) = 0;
    STDMETHOD(GetCurrentPosition)(LONGLONG *pCurrent) = 0;
    STDMETHOD(ConvertTimeFormat)(LONGLONG *pTarget, const GUID *pTargetFormat, LONGLONG Source,
                                 const GUID *pSourceFormat) = 0;
    STDMETHOD(SetPositions)(LONGLONG *pCurrent, DWORD dwCurrentFlags, LONGLONG *pStop, DWORD dwStopFlags) = 0;
    STDMETHOD(GetPositions)(LONGLONG *pCurrent, LONGLONG *pStop) = 0;
    STDMETHOD(GetAvailable)(LONGLONG *pEarliest, LONGLONG *pLatest) = 0;
    STDMETHOD(SetRate)(double dRate) = 0;
    STDMETHOD(GetRate)(double *pdRate) = 0;
    STDMETHOD(GetPreroll)(LONGLONG *pllPreroll) = 0;
};

#include "uuids.h"

#endif /* NV_STRMIF_H */
