/* CTransformFilter: one input pin "XForm In" and one output pin
 * "XForm Out", made on the first GetPin request; each input sample is
 * transformed into one output sample from the output pin's allocator.
 *
 * Subclass must: CheckInputType, CheckTransform, DecideBufferSize,
 * GetMediaType (the output's offers; asked only once the input is
 * connected), and Transform(in, out) unless it overrides Receive.
 * Transform's S_OK delivers the output sample; S_FALSE drops it (the first
 * drop after a start also sends EC_QUALITY_CHANGE); a failure is returned
 * to the upstream pin and reported as EC_ERRORABORT.
 * May override: SetMediaType(direction, type), CheckConnect, BreakConnect,
 * CompleteConnect (per direction), StartStreaming (called when the filter
 * leaves the stopped state with both pins connected), StopStreaming (when it
 * stops), EndOfStream/BeginFlush/EndFlush/NewSegment (the base passes them
 * downstream), AlterQuality.
 * Locks: m_csFilter is the filter lock (connection and state, graph thread);
 * m_csReceive is held around every Receive (streaming thread) and is taken
 * by Stop before StopStreaming, so the two never overlap. Transform runs on
 * the upstream streaming thread with m_csReceive held. */
#ifndef NV_TRANSFRM_H
#define NV_TRANSFRM_H

#include "amfilter.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
    friend class CTransformFilter;

protected:
    CTransformFilter *m_pTransformFilter;

public:
    CTransformInputPin(LPCTSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr, LPCWSTR pName);

    STDMETHODIMP QueryId(LPWSTR *Id) override;
    HRESULT CheckConnect(IPin *pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT CheckMediaType(const CMediaType *mtIn) override;
    HRESULT SetMediaType(const CMediaType *mt) override;

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    STDMETHODIMP Receive(IMediaSample *pSample) override;

    CMediaType &CurrentMediaType() { return m_mt; }
};

class CTransformOutputPin : public CBaseOutputPin {
    friend class CTransformFilter;

protected:
    CTransformFilter *m_pTransformFilter;

public:
    IUnknown *m_pPosition;

    CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter *pTransformFilter, HRESULT *phr, LPCWSTR pName);
    ~CTransformOutputPin() override;

    STDMETHODIMP QueryId(LPWSTR *Id) override;
    HRESULT CheckConnect(IPin *pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pProp) override;
    HRESULT CheckMediaType(const CMediaType *mtOut) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    STDMETHODIMP Notify(IBaseFilter *pSender, Quality q) override;

    CMediaType &CurrentMediaType() { return m_mt; }
};

class CTransformFilter : public CBaseFilter {
    friend class CTransformInputPin;
    friend class CTransformOutputPin;

public:
    CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    /* What a subclass writes. */
    virtual HRESULT Transform(IMediaSample *pIn, IMediaSample *pOut);
    virtual HRESULT CheckInputType(const CMediaType *mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator *pAllocator, ALLOCATOR_PROPERTIES *pprop) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) = 0;

    virtual HRESULT StartStreaming() { return S_OK; }
    virtual HRESULT StopStreaming() { return S_OK; }
    virtual HRESULT AlterQuality(Quality) { return S_FALSE; }
    virtual HRESULT SetMediaType(PIN_DIRECTION, const CMediaType *) { return S_OK; }
    virtual HRESULT CheckConnect(PIN_DIRECTION, IPin *) { return S_OK; }
    virtual HRESULT BreakConnect(PIN_DIRECTION) { return S_OK; }
    virtual HRESULT CompleteConnect(PIN_DIRECTION, IPin *) { return S_OK; }
    virtual HRESULT Receive(IMediaSample *pSample);
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    /* Gets an output buffer and copies the input's times and flags. */
    HRESULT InitializeOutputSample(IMediaSample *pSample, IMediaSample **ppOutSample);

    BOOL m_bEOSDelivered;
    BOOL m_bSampleSkipped;
    BOOL m_bQualityChanged;
    CCritSec m_csFilter;
    CCritSec m_csReceive;
    CTransformInputPin *m_pInput;
    CTransformOutputPin *m_pOutput;
};

#endif /* NV_TRANSFRM_H */
