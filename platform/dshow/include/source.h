/* Push sources: CSource (the filter) and CSourceStream (one output pin
 * with its own worker thread).
 *
 * CSource — owns its pins (m_paStreams) and the state lock m_cStateLock,
 *   which is the filter lock of CBaseFilter and the pins. A subclass creates
 *   its CSourceStream pins in its constructor; each pin adds itself.
 * CSourceStream — subclass must: FillBuffer(sample) (S_OK: deliver it,
 *   S_FALSE: end of stream, failure: EC_ERRORABORT with the HRESULT, then end
 *   of stream), DecideBufferSize, and either GetMediaType(int, CMediaType*)
 *   with CheckMediaType, or GetMediaType(CMediaType*). May override
 *   OnThreadCreate (failure ends the thread), OnThreadDestroy,
 *   OnThreadStartPlay, and Notify.
 *   Threads: connection calls come on the graph's thread under the state
 *   lock. The worker thread starts when the filter leaves the stopped state
 *   (Active: commit, create, CMD_INIT, CMD_PAUSE) and ends when it stops
 *   (Inactive: decommit, CMD_STOP, CMD_EXIT, join). Per run or pause
 *   command it calls OnThreadStartPlay and loops until a new command
 *   arrives: get an empty sample (on failure sleep 1 ms and retry), FillBuffer,
 *   then deliver (a delivery result other than S_OK ends the loop) or end
 *   the stream as above. FillBuffer, OnThreadCreate, OnThreadStartPlay and
 *   OnThreadDestroy run on the worker thread with no kit lock held. */
#ifndef NV_SOURCE_H
#define NV_SOURCE_H

#include "amfilter.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT *phr);
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    ~CSource() override;

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;
    CCritSec *pStateLock() { return &m_cStateLock; }

    HRESULT AddPin(CSourceStream *pStream);
    HRESULT RemovePin(CSourceStream *pStream);
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    int FindPinNumber(IPin *iPin);

protected:
    int m_iPins;
    CSourceStream **m_paStreams;
    CCritSec m_cStateLock;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCTSTR pObjectName, HRESULT *phr, CSource *pms, LPCWSTR pName);
    ~CSourceStream() override;

protected:
    CSource *m_pFilter;

    virtual HRESULT FillBuffer(IMediaSample *pSamp) = 0;
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

public:
    HRESULT Active() override;
    HRESULT Inactive() override;

    enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT Init() { return (HRESULT)CallWorker(CMD_INIT); }
    HRESULT Exit() { return (HRESULT)CallWorker(CMD_EXIT); }
    HRESULT Run() { return (HRESULT)CallWorker(CMD_RUN); }
    HRESULT Pause() { return (HRESULT)CallWorker(CMD_PAUSE); }
    HRESULT Stop() { return (HRESULT)CallWorker(CMD_STOP); }
    using CBasePin::Run;

protected:
    Command GetRequest() { return (Command)CAMThread::GetRequest(); }
    BOOL CheckRequest(Command *pCom) { return CAMThread::CheckRequest((DWORD *)pCom); }

    DWORD ThreadProc() override;
    virtual HRESULT DoBufferProcessingLoop();

    /* Type negotiation: by default a single type (GetMediaType(CMediaType*))
     * accepted when equal. Override both of the list form together. */
    HRESULT CheckMediaType(const CMediaType *pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    virtual HRESULT GetMediaType(CMediaType *) { return E_UNEXPECTED; }

public:
    STDMETHODIMP QueryId(LPWSTR *Id) override;
};

#endif /* NV_SOURCE_H */
