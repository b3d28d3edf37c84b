/* CLegacyFileSource: the study source filter ("Norvane Legacy File Source").
 * The host loads a study by file name (IFileSourceFilter), reads its facts
 * (INvFileSource, INvFilter) and connects the one output pin "WaveDataOut"
 * (CLegacySourceStream), which streams wave data samples. The filter owns
 * its study reader by value; the reader owns the calibration tree that
 * m_pCalibration borrows. The source base owns the pin. The host calls the
 * interfaces on its own thread while the filter is stopped; none takes a
 * lock. The pin's worker thread reads the members through its filter
 * pointer. */
#ifndef NV_FILTERS_LEGACYFILESOURCE_H
#define NV_FILTERS_LEGACYFILESOURCE_H

#include <streams.h>

#include "LegacyFileReader.h"
#include "NvInterfaces.h"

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
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE *pmt) override;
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
    LONG m_zeroStamp;
    LONG m_sampleCount;
    LONG m_currentStamp;
    LONG m_endStamp;
    LONG m_startStamp;
    LONG m_channelCount;
    double m_dSampleRate;
    BOOL m_bPreferTempCopy;
    CLegacyFileReader m_reader;
    CKeyTree *m_pCalibration;
};

/* CLegacySourceStream: the source's output pin "WaveDataOut". It offers the
 * wave data type with a format block built from the filter's members and
 * asks for one buffer of one wave data sample. The base's worker thread
 * calls FillBuffer for each buffer. */
class CLegacySourceStream : public CSourceStream
{
public:
    CLegacySourceStream(HRESULT *phr, CLegacyFileSource *pParent, LPCWSTR pPinName);
    ~CLegacySourceStream() override;

    HRESULT FillBuffer(IMediaSample *pSample) override;
    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override;
    HRESULT GetMediaType(CMediaType *pMediaType) override;

private:
    CLegacyFileSource *m_pSource;
};

#endif /* NV_FILTERS_LEGACYFILESOURCE_H */
