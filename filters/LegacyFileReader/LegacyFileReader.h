/* CLegacyFileReader: opens one recorded study through the study data store,
 * keeps the channels to stream with a 1000-value buffer each, and answers
 * the study's facts (stamps, sample count, rate, channel count, calibration
 * tree, headbox type). Owned by value by the legacy file source, which
 * closes and re-inits it for each study. It owns the data store references,
 * the channel references, the buffers and the calibration tree (registered
 * with CCalibrationRef while it lives). Init, Close, GetChannelInfo and the
 * accessors run on the thread that loads the source; Read on its streaming
 * thread, where it allocates nothing and takes no lock; the caller keeps
 * them apart. Store calls go through owning references that raise
 * _com_error; each operation catches it at one point, traces it and keeps
 * the HRESULT (GetInitResult, GetLastReadResult). */
#ifndef NV_FILTERS_LEGACYFILEREADER_H
#define NV_FILTERS_LEGACYFILEREADER_H

#include <afx.h>
#include <windows.h>

#include "NvDataStore.h"
#include "NvMediaFormats.h"

#include <vector>

class CKeyTree;

/* Values each channel's buffer holds: the most one Read may ask for. */
inline constexpr LONG NV_READ_BUFFER_VALUES = 1000;
/* Channels a wave record has room for; accepted channels beyond are not
 * streamed. */
inline constexpr int NV_MAX_WAVE_CHANNELS = NV_WAVE_MAX_CHANNELS;

/* The item library answers "absent" with null or with the default -1 that
 * the reader passes. */
template <class T> inline bool IsPresent(const T *p)
{
    return p != nullptr && reinterpret_cast<LONG_PTR>(p) != -1;
}

class CLegacyFileReader
{
public:
    CLegacyFileReader();
    virtual ~CLegacyFileReader();

    CLegacyFileReader(const CLegacyFileReader &) = delete;
    CLegacyFileReader &operator=(const CLegacyFileReader &) = delete;

    /* Opens the study named by path (its ".eeg" file); reviewStart is the
     * MTime to play from (0: the study start). False when the study could
     * not be opened: no data store object, or a failed store call of the
     * opening (traced); GetInitResult then says why. A study without
     * accepted channels, calibration or lights-off note still opens. */
    bool Init(const CString &path, LONGLONG reviewStart, bool preferTempCopy);
    /* S_OK after a good Init, else the failing HRESULT (E_FAIL when none). */
    HRESULT GetInitResult() const { return m_hrInit; }
    /* Reads up to count (at most NV_READ_BUFFER_VALUES) values per channel
     * into wave records (2288 bytes each, NvWaveRecord) at records, which
     * must hold count of them; *recordsRead gets the records written, 0 on
     * failure. False on a failed store call (traced) or a bad request;
     * GetLastReadResult then says why. */
    bool Read(LONG count, void *records, LONG *recordsRead);
    /* S_OK after a good Read, else the HRESULT that made it fail. */
    HRESULT GetLastReadResult() const { return m_hrRead; }
    /* The description and wave type of channel index. */
    bool GetChannelInfo(LONG index, BSTR *pDescription, GUID *pType);
    /* Gives the study back to the data store; false after a failure. */
    bool Close();

    LONG GetFirstStamp() const { return m_firstStamp; }
    LONG GetLastStamp() const { return m_lastStamp; }
    LONG GetSampleCount() const { return m_sampleCount; }
    LONG GetLightsOffStamp() const { return m_lightsOffStamp; }
    /* Still owned by the reader. */
    CKeyTree *GetCalibration() const { return m_pCalibration; }
    GUID GetBoxType() const { return m_boxType; }
    /* Always true; writes each value whose pointer is not null. */
    bool GetSampleInfo(double *rate, LONG *count) const;

    /* The study's files, named from the path given to Init: drive,
     * directory and base name of it with another extension. Empty when the
     * path does not split (a part longer than the platform allows): a name
     * is never cut. */
    CString GetSiblingFilePath(LPCTSTR extension) const;
    /* The ".eeg" file; with preferTempCopy the copy in the temporary
     * directory when it can be read, else the one beside the others. */
    CString GetStudyFilePath(bool preferTempCopy) const;

private:
    bool SplitStudyPath(CString &drive, CString &dir, CString &name) const;
    /* The study's time zone into m_timeZone, or this machine's. */
    void ReadStudyTimeZone();
    /* m_pCalibration from the study file's header; true when found. */
    bool ReadHeaderCalibration(const CString &studyFile);
    /* m_lightsOffStamp from the notes file; true when found. */
    bool FindLightsOffNote(const CString &notesFile);

    CString m_strStudyPath;
    double m_dSampleRate;
    WORD m_nChannels;
    INvDataStorePtr m_pDataStore;
    INvLegacyChanTimeConverterPtr m_pTimeConverter;
    std::vector<IReadNvLegacyChannelPtr> m_channels;
    std::vector<std::vector<StampedValue>> m_buffers;
    TIME_ZONE_INFORMATION m_timeZone;
    LONG m_firstStamp;
    LONG m_lastStamp;
    LONG m_sampleCount;
    LONG m_lightsOffStamp;
    CKeyTree *m_pCalibration;
    GUID m_boxType;
    HRESULT m_hrInit;
    HRESULT m_hrRead;
};

#endif /* NV_FILTERS_LEGACYFILEREADER_H */
