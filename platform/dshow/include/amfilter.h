/* The filter and pin base classes and the sample/allocator classes.
 *
 * Threads and locks. The graph's thread (the host's) connects pins and
 * changes filter state; these calls take the filter lock that the subclass
 * hands to CBaseFilter (m_pLock, also each pin's m_pLock). Streaming calls
 * (Receive, EndOfStream, NewSegment, Deliver...) arrive on the upstream
 * filter's streaming thread and must not take the filter lock for long.
 * Pins are owned by their filter: a pin's AddRef and Release go to the
 * filter, and the filter deletes its pins in its destructor.
 *
 * CBaseFilter — subclass must: implement GetPinCount and GetPin(n) (pins
 *   may be made on first request); may override Stop/Pause/Run (call the
 *   base), GetSetupData (registration data; null means IAMovieSetup
 *   Register/Unregister answer S_FALSE). The base: keeps state, clock,
 *   graph and event sink; Pause from stopped calls Active() on every
 *   connected pin, Stop calls Inactive(); NotifyEvent reaches the graph's
 *   IMediaEventSink (EC_COMPLETE carries this filter as param2).
 * CBasePin — subclass must: CheckMediaType; may override GetMediaType
 *   (offers, position by position, VFW_S_NO_MORE_ITEMS at the end),
 *   SetMediaType, CheckConnect, CompleteConnect, BreakConnect, Active,
 *   Inactive. The base: runs the connection protocol (Connect tries the
 *   receiving pin's types then ours, ReceiveConnection checks and stores the
 *   type), Disconnect, QueryPinInfo and the enumerators. Connecting a
 *   connected pin gives VFW_E_ALREADY_CONNECTED, a refused type leaves both
 *   pins unconnected (VFW_E_TYPE_NOT_ACCEPTED / VFW_E_NO_ACCEPTABLE_TYPES),
 *   any connection change while the filter is not stopped VFW_E_NOT_STOPPED.
 * CBaseOutputPin — subclass must: DecideBufferSize. The base: allocator
 *   negotiation at CompleteConnect (the input pin's allocator first, else a
 *   CLSID_MemoryAllocator, then DecideBufferSize and NotifyAllocator),
 *   commit at Active, decommit at Inactive, GetDeliveryBuffer, Deliver*.
 * CBaseInputPin — subclass must: CheckMediaType; may override Receive
 *   (call the base first: it answers VFW_E_WRONG_STATE when stopped, S_FALSE
 *   while flushing, VFW_E_RUNTIME_ERROR after a reported error), EndOfStream,
 *   BeginFlush/EndFlush (call the base). IMemInputPin is answered here.
 * CMediaSample / CBaseAllocator / CMemAllocator — samples come from an
 *   allocator's free list; the last Release hands a sample back. GetBuffer
 *   blocks until a sample is free (AM_GBF_NOWAIT: VFW_E_TIMEOUT) and fails
 *   with VFW_E_NOT_COMMITTED once decommitted, also for a waiting caller.
 *   CMemAllocator makes its buffers zero-filled when it (re)allocates them and
 *   keeps them across Decommit/Commit until SetProperties changes the count,
 *   size, alignment or prefix. Thread-safe. */
#ifndef NV_AMFILTER_H
#define NV_AMFILTER_H

#include "combase.h"
#include "mtype.h"
#include "reftime.h"
#include <atomic>
#include <condition_variable>
#include <mutex>

class CBaseAllocator;
class CBasePin;
class CBaseFilter;

/* ---------------- samples and allocators ---------------- */

class CMediaSample : public IMediaSample {
    friend class CBaseAllocator;
    friend class CMemAllocator;

protected:
    enum {
        Sample_SyncPoint = 0x01,
        Sample_Preroll = 0x02,
        Sample_Discontinuity = 0x04,
        Sample_TypeChanged = 0x08,
        Sample_TimeValid = 0x10,
        Sample_MediaTimeValid = 0x20,
        Sample_StopValid = 0x100
    };
    DWORD m_dwFlags;
    DWORD m_dwTypeSpecificFlags;
    LPBYTE m_pBuffer;
    LONG m_lActual;
    LONG m_cbBuffer;
    CBaseAllocator *m_pAllocator;
    CMediaSample *m_pNext;
    REFERENCE_TIME m_Start;
    REFERENCE_TIME m_End;
    LONGLONG m_MediaStart;
    LONG m_MediaEnd; /* offset from m_MediaStart */
    AM_MEDIA_TYPE *m_pMediaType;
    DWORD m_dwStreamId;
    volatile LONG m_cRef;

public:
    CMediaSample(LPCTSTR pName, CBaseAllocator *pAllocator, HRESULT *phr, LPBYTE pBuffer = nullptr,
                 LONG length = 0);
    virtual ~CMediaSample();

    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    HRESULT SetPointer(BYTE *ptr, LONG cBytes);
    STDMETHODIMP GetPointer(BYTE **ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override;
    STDMETHODIMP GetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME *pTimeStart, REFERENCE_TIME *pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override;
    STDMETHODIMP SetSyncPoint(BOOL bIsSyncPoint) override;
    STDMETHODIMP IsPreroll() override;
    STDMETHODIMP SetPreroll(BOOL bIsPreroll) override;
    STDMETHODIMP_(LONG) GetActualDataLength() override;
    STDMETHODIMP SetActualDataLength(LONG lActual) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override;
    STDMETHODIMP SetDiscontinuity(BOOL bDiscontinuity) override;
    STDMETHODIMP GetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG *pTimeStart, LONGLONG *pTimeEnd) override;
};

class CBaseAllocator : public CUnknown, public IMemAllocator {
    friend class CMediaSample;

protected:
    /* The free list and all counts below are guarded by m_mutex. */
    std::mutex m_mutex;
    std::condition_variable m_cvFree;
    CMediaSample *m_pFreeList;
    LONG m_lFree;
    LONG m_lAllocated; /* samples that exist */
    LONG m_lCount;     /* buffers asked for */
    LONG m_lSize;
    LONG m_lAlignment;
    LONG m_lPrefix;
    BOOL m_bChanged; /* properties changed since the last Alloc */
    BOOL m_bCommitted;
    BOOL m_bDecommitInProgress;

    /* Both called with m_mutex not held, from Commit and from the last
     * returned sample after Decommit. Free releases what Alloc made. */
    virtual HRESULT Alloc();
    virtual void Free() = 0;
    /* Hands a free sample to the free list (m_mutex held). */
    void PutOnFreeList(CMediaSample *pSample);
    CMediaSample *TakeFromFreeList();

public:
    CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr, BOOL bEvent = TRUE,
                   BOOL fEnableReleaseCallback = FALSE);
    virtual ~CBaseAllocator();

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample **ppBuffer, REFERENCE_TIME *pStartTime, REFERENCE_TIME *pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample *pBuffer) override;
};

class CMemAllocator : public CBaseAllocator {
protected:
    LPBYTE m_pBuffer;     /* one block holding every buffer */
    LONG m_lBufferCount;  /* geometry of m_pBuffer */
    LONG m_lBufferSize;
    LONG m_lBufferAlign;
    LONG m_lBufferPrefix;

    HRESULT Alloc() override;
    void Free() override;
    void ReallyFree();

public:
    CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
    ~CMemAllocator() override;

    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override;
    static CUnknown *CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);
};

/* CoCreateInstance of CLSID_MemoryAllocator. */
STDAPI CreateMemoryAllocator(IMemAllocator **ppAllocator);

/* ---------------- filters ---------------- */

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
    friend class CBasePin;

protected:
    /* Written under the filter lock; streaming threads read it without. */
    std::atomic<FILTER_STATE> m_State;
    IReferenceClock *m_pClock; /* AddRef'd */
    CRefTime m_tStart;
    CLSID m_clsid;
    CCritSec *m_pLock;
    WCHAR *m_pName; /* name given by JoinFilterGraph, owned */
    IFilterGraph *m_pGraph; /* not AddRef'd: the graph owns us */
    IMediaEventSink *m_pSink; /* not AddRef'd */
    LONG m_PinVersion;

public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid, HRESULT *phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    /* IPersist */
    STDMETHODIMP GetClassID(CLSID *pClsID) override;
    /* IMediaFilter */
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    /* IBaseFilter */
    STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;
    /* IAMovieSetup */
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;

    virtual int GetPinCount() = 0;
    virtual CBasePin *GetPin(int n) = 0;
    virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

    /* Stream time: clock time minus the run start. VFW_E_NO_CLOCK without a clock. */
    virtual HRESULT StreamTime(CRefTime &rtStream);
    BOOL IsActive()
    {
        CAutoLock cObjectLock(m_pLock);
        return m_State != State_Stopped;
    }
    BOOL IsStopped() { return m_State == State_Stopped; }
    HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
    IFilterGraph *GetFilterGraph() { return m_pGraph; }
    HRESULT ReconnectPin(IPin *pPin, const AM_MEDIA_TYPE *pmt);
    virtual LONG GetPinVersion() { return m_PinVersion; }
    void IncrementPinVersion() { InterlockedIncrement(&m_PinVersion); }
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
protected:
    WCHAR *m_pName; /* owned copy */
    IPin *m_Connected; /* AddRef'd */
    PIN_DIRECTION m_dir;
    CCritSec *m_pLock;
    std::atomic<bool> m_bRunTimeError; /* read unlocked by streaming threads */
    bool m_bCanReconnectWhenActive;
    bool m_bTryMyTypesFirst;
    CBaseFilter *m_pFilter;
    IQualityControl *m_pQSink;
    LONG m_TypeVersion;
    CMediaType m_mt;
    CRefTime m_tStart;
    CRefTime m_tStop;
    double m_dRate;

    /* Connection helpers (filter lock held). */
    virtual HRESULT AttemptConnection(IPin *pReceivePin, const CMediaType *pmt);
    virtual HRESULT TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum);
    virtual HRESULT AgreeMediaType(IPin *pReceivePin, const CMediaType *pmt);

public:
    CBasePin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    /* IPin */
    STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin **pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    /* IQualityControl */
    STDMETHODIMP Notify(IBaseFilter *pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl *piqc) override;

    BOOL IsConnected() { return m_Connected != nullptr; }
    IPin *GetConnected() { return m_Connected; }
    BOOL IsStopped() { return m_pFilter->m_State == State_Stopped; }
    CMediaType &CurrentMediaType() { return m_mt; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }
    LPWSTR Name() { return m_pName; }
    BOOL CanReconnectWhenActive() { return m_bCanReconnectWhenActive; }
    void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }

    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive()
    {
        m_bRunTimeError = FALSE;
        return S_OK;
    }
    virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }
    virtual HRESULT CheckMediaType(const CMediaType *) = 0;
    virtual HRESULT SetMediaType(const CMediaType *pmt);
    virtual HRESULT CheckConnect(IPin *pPin);
    virtual HRESULT BreakConnect() { return S_OK; }
    virtual HRESULT CompleteConnect(IPin *) { return S_OK; }
    virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType);
    virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
    void IncrementTypeVersion() { InterlockedIncrement(&m_TypeVersion); }
};

class CEnumPins : public IEnumPins {
    int m_Position;
    int m_PinCount;
    CBaseFilter *m_pFilter; /* AddRef'd */
    LONG m_Version;
    volatile LONG m_cRef;

public:
    CEnumPins(CBaseFilter *pFilter, CEnumPins *pEnumPins);
    virtual ~CEnumPins();
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins **ppEnum) override;
};

class CEnumMediaTypes : public IEnumMediaTypes {
    int m_Position;
    CBasePin *m_pPin; /* AddRef'd */
    LONG m_Version;
    volatile LONG m_cRef;

public:
    CEnumMediaTypes(CBasePin *pPin, CEnumMediaTypes *pEnumMediaTypes);
    virtual ~CEnumMediaTypes();
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;
};

class CBaseOutputPin : public CBasePin {
protected:
    IMemAllocator *m_pAllocator; /* AddRef'd while connected */
    IMemInputPin *m_pInputPin;   /* AddRef'd while connected */

public:
    CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);

    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT CheckConnect(IPin *pPin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    virtual HRESULT DecideAllocator(IMemInputPin *pPin, IMemAllocator **pAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *ppropInputRequest) = 0;
    virtual HRESULT InitAllocator(IMemAllocator **ppAlloc);
    virtual HRESULT GetDeliveryBuffer(IMediaSample **ppSample, REFERENCE_TIME *pStartTime,
                                      REFERENCE_TIME *pEndTime, DWORD dwFlags);
    virtual HRESULT Deliver(IMediaSample *pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    /* An output pin receives no stream calls: E_UNEXPECTED. */
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
protected:
    IMemAllocator *m_pAllocator; /* AddRef'd */
    BYTE m_bReadOnly;
    std::atomic<BYTE> m_bFlushing; /* read unlocked by streaming threads */

public:
    CBaseInputPin(LPCTSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    /* IMemInputPin */
    STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
    STDMETHODIMP Receive(IMediaSample *pSample) override;
    STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, LONG nSamples, LONG *nSamplesProcessed) override;
    STDMETHODIMP ReceiveCanBlock() override;

    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP Notify(IBaseFilter *pSender, Quality q) override;

    HRESULT BreakConnect() override;
    HRESULT Inactive() override;
    BOOL IsReadOnly() { return m_bReadOnly; }
    BOOL IsFlushing() { return m_bFlushing; }
    /* S_OK while samples may be received; see the class comment. */
    virtual HRESULT CheckStreaming();
    HRESULT PassNotify(Quality &q);
};

#endif /* NV_AMFILTER_H */
