/* CLegacyFileSource: the study source filter ("Norvane Legacy File Source").
 * The host loads a study by file name (IFileSourceFilter), reads its facts
 * (INvFileSource, INvFilter) and connects the one output pin "WaveDataOut"
 * (CLegacySourceStream), which streams wave data samples. The filter owns
 * its study reader by value and a copy of the loaded file name; the reader
 * owns the calibration tree that m_pCalibration borrows. The source base
 * owns the pin. The host calls the interfaces on its own thread while the
 * filter is stopped; none takes a lock. The pin's worker thread reads the
 * members through its filter pointer and writes the current stamp. */
#ifndef NV_FILTERS_LEGACYFILESOURCE_H
#define NV_FILTERS_LEGACYFILESOURCE_H

#include <streams.h>

#include "LegacyFileReader.h"
#include "NvInterfaces.h"

#include <atomic>
#include <string>

class CKeyTree;
class CLegacySourceStream;

class CLegacyFileSource : public CSource, public IFileSourceFilter, public INvFilter, public INvFileSource
{
    friend class CLegacySourceStream;

public:
    static CUnknown *WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT *phr);

    CLegacyFileSource(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT *phr);
    ~CLegacyFileSource() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    // IFileSourceFilter
    /* Closes the study held and opens the one named (any extension; the
     * reader gets the ".eeg" name). E_POINTER for a null name;
     * HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a name with a part
     * over the platform's limit (the study held stays loaded);
     * E_INVALIDARG for a name that has no ANSI form; the reader's failure
     * (E_FAIL when it names none) when the previous study cannot be closed
     * or the new one cannot be opened, and then no study is held. */
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) override;
    /* A task-memory copy of the name the last successful Load received (the
     * caller frees it); null while no study is loaded. pmt is untouched. */
    STDMETHODIMP GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE *pmt) override;

    // INvFilter
    STDMETHODIMP get_StartStamp(LONG *pStamp) override;
    STDMETHODIMP get_CurrentStamp(LONG *pStamp) override;
    STDMETHODIMP get_EndStamp(LONG *pStamp) override;
    STDMETHODIMP put_StartStamp(LONG stamp) override;
    STDMETHODIMP put_CurrentStamp(LONG stamp) override;
    STDMETHODIMP put_EndStamp(LONG stamp) override;
    STDMETHODIMP get_ZeroStamp(LONG *pStamp) override;
    STDMETHODIMP put_ZeroStamp(LONG stamp) override;

    // INvFileSource
    STDMETHODIMP GetChannelInfo(LONG index, BSTR *pDescription, GUID *pWaveType) override;
    STDMETHODIMP get_ChannelCount(LONG *pCount) override;
    STDMETHODIMP get_SampleCount(LONG *pCount) override;
    STDMETHODIMP get_BoxType(GUID *pBoxType) override;
    STDMETHODIMP put_PreferTempCopy(BOOL prefer) override;

private:
    /* Back to the facts of a filter that never loaded a study. */
    void ForgetStudy();

    LONG m_zeroStamp;
    LONG m_sampleCount;
    /* Written by the streaming thread, read by a host that shows progress
     * while the graph runs: atomic, so the read needs no lock. */
    std::atomic<LONG> m_currentStamp;
    LONG m_endStamp;
    LONG m_startStamp;
    LONG m_channelCount;
    double m_dSampleRate;
    BOOL m_bPreferTempCopy;
    CLegacyFileReader m_reader;
    CKeyTree *m_pCalibration;
    /* The name the loaded study was given, empty while none is loaded. */
    std::u16string m_fileName;
    /* The pin the constructor made (the base owns it); null when that failed. */
    CLegacySourceStream *m_pStream;
};

/* CLegacySourceStream: the source's output pin "WaveDataOut". It offers the
 * wave data type with a format block built from the filter's members and
 * asks for one buffer that holds a whole wave data sample. The base's
 * worker thread calls FillBuffer for each buffer, with no lock held; the
 * connection operations run on the graph's thread under the filter's state
 * lock. The pin owns its pin lock only; the stamps, the calibration tree and
 * the reader are the filter's. */
class CLegacySourceStream : public CSourceStream
{
public:
    CLegacySourceStream(HRESULT *phr, CLegacyFileSource *pParent, LPCWSTR pPinName);
    ~CLegacySourceStream() override;

    /* Ends the worker thread if one runs (the filter calls it before it
     * closes the reader the thread reads from). */
    void StopWorker();

protected:
    /* S_OK: a block of 1 to 100 rows; S_FALSE: end of the stream (end stamp
     * reached, nothing more recorded, or no calibration); a failure when
     * the reader could not read, which aborts the stream with that HRESULT. */
    HRESULT FillBuffer(IMediaSample *pSample) override;
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;

public:
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    HRESULT CheckMediaType(const CMediaType *pMediaType) override;
    HRESULT SetMediaType(const CMediaType *pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType *pMediaType) override;
    HRESULT GetMediaType(CMediaType *pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override;
    STDMETHODIMP Notify(IBaseFilter *pSender, Quality q) override;

private:
    CCritSec m_cPinLock;
    CLegacyFileSource *m_pParent;
};

#endif /* NV_FILTERS_LEGACYFILESOURCE_H */
