/* CEpochFileWriter: the epoch file writer ("Norvane Epoch File Writer"), a
 * renderer that records every summary sample's values in the study's epoch
 * file through the epoch file component. It sets a new epoch file up at
 * connection (grid, default staging set and mark list), sets up one epoch
 * channel per record position of the summary samples, writes each sample's
 * values at its epoch, and at every stop re-anchors the grid at the zero
 * stamp and commits.
 * It owns its references to the epoch store, the file root, the root commit
 * and the epoch channels, and its copy of the connection's media type.
 * Rendering and the start/stop hooks run under the renderer base's interface
 * and renderer locks; IFileSinkFilter2, INvFilter and IEpochFileWriter run on
 * the host's thread without a lock, while the graph is stopped. */
#ifndef NV_FILTERS_EPOCHFILEWRITER_H
#define NV_FILTERS_EPOCHFILEWRITER_H

#include <streams.h>

#include "NvInterfaces.h"

#include <string>
#include <vector>

class CEpochFileWriter : public CBaseRenderer, public IFileSinkFilter2, public INvFilter, public IEpochFileWriter
{
public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    CEpochFileWriter(LPUNKNOWN pUnk, HRESULT *phr);
    ~CEpochFileWriter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // CBaseRenderer
    HRESULT OnStartStreaming() override;
    HRESULT OnStopStreaming() override;
    HRESULT BreakConnect() override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT DoRenderSample(IMediaSample *pSample) override;
    HRESULT CheckMediaType(const CMediaType *pmt) override;
    STDMETHODIMP Pause() override;

    // IFileSinkFilter2
    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP SetMode(DWORD dwFlags) override;
    STDMETHODIMP GetMode(DWORD *pdwFlags) override;

    // INvFilter
    STDMETHODIMP get_StartStamp(LONG *pStamp) override;
    STDMETHODIMP get_CurrentStamp(LONG *pStamp) override;
    STDMETHODIMP get_EndStamp(LONG *pStamp) override;
    STDMETHODIMP put_StartStamp(LONG stamp) override;
    STDMETHODIMP put_CurrentStamp(LONG stamp) override;
    STDMETHODIMP put_EndStamp(LONG stamp) override;
    STDMETHODIMP get_ZeroStamp(LONG *pStamp) override;
    STDMETHODIMP put_ZeroStamp(LONG stamp) override;

    // IEpochFileWriter
    STDMETHODIMP Commit() override;
    STDMETHODIMP SetEpochStore(IEpochStore *pStore) override;

private:
    bool ValidateEpochFile();
    HRESULT CreateDefaultChannels();
    HRESULT CreateDefaultChannel(LONG kind, const char *pszName, REFIID riidStream, BYTE value);
    void SetUpPosition(size_t k, const BYTE *pRecord);
    HRESULT SetUpChannel(const BYTE *pRecord, IEpochElement **ppElement);
    struct CRecordPosition;
    void RecordChannel(const CRecordPosition &position, LONG epoch, const BYTE *pRecord);
    HRESULT SetZeroTime(LONG zeroStamp);
    HRESULT TakeRoot();

    std::u16string m_strStudyFile;
    IUnknown *m_pRootObject;
    IEpochFileRoot *m_pFileRoot;
    IEpochStore *m_pEpochStore;
    IEpochCommit *m_pRootCommit;
    // Entry k: the element set up from channel record k, or null while
    // record k has none (not set up yet, or its set-up failed).
    std::vector<IEpochElement *> m_channels;
    // Entry k: what set-up knows of record position k. The stream
    // interfaces of the element set up are taken once, at set-up (an
    // element's interfaces do not change), and held with it: null where
    // the element has none.
    struct CRecordPosition {
        bool bSetUpTried = false; // on the present connection
        LONG kind = 0;            // of the element set up, if any
        std::string name;
        IEpochValueStream *pValues = nullptr;
        IEpochDetailStream *pDetail = nullptr;
        IEpochRowSize *pRowSize = nullptr;
    };
    std::vector<CRecordPosition> m_positions;
    LONG m_channelCount;
    LONG m_epochLength;
    LONG m_samplesPerEpoch;
    LONG m_epochCount;
    CMediaType m_mediaType;
    LONG m_startStamp;
    LONG m_currentStamp;
    LONG m_endStamp;
    LONG m_currentEpoch;
    LONG m_zeroStamp;
    BYTE m_bValid;
};

#endif /* NV_FILTERS_EPOCHFILEWRITER_H */
