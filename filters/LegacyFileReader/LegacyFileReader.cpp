// CLegacyFileReader: opening a study through the study data store, reading
// its channels into wave records, describing channels, closing, and the
// study's files, header calibration and lights-off note.

#include "LegacyFileReader.h"

#include "CalibrationRef.h"
#include "NvTrace.h"

#include <EegFile.h>
#include <Item.h>
#include <KeyTree.h>
#include <NoteManager.h>
#include <NvUtil.h>

#include <nvcrt.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

NV_TRACE_UNIT("LegacyFileReader");

CLegacyFileReader::CLegacyFileReader()
    : m_dSampleRate(0.0), m_nChannels(0), m_timeZone{}, m_firstStamp(0), m_lastStamp(0), m_sampleCount(0),
      m_lightsOffStamp(0), m_pCalibration(nullptr), m_boxType(GUID_NULL), m_hrInit(S_OK), m_hrRead(S_OK)
{
    GetTimeZoneInformation(&m_timeZone);
}

CLegacyFileReader::~CLegacyFileReader()
{
    Close();
    // A Close whose CloseDataStore failed keeps the tree; it is ours to free.
    if (m_pCalibration) {
        CCalibrationRef::UnregisterTree(m_pCalibration);
        delete m_pCalibration;
        m_pCalibration = nullptr;
    }
    m_buffers.clear();
    m_channels.clear();
    m_pTimeConverter = nullptr;
    m_pDataStore = nullptr;
}

namespace {

// Wave types the source streams, in the order they are tested.
NV_GUID_CONSTANT(WAVETYPE_EEG, 0x727D10C0, 0xEB04, 0x11D3, 0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90);
NV_GUID_CONSTANT(WAVETYPE_DC, 0x4D667ADA, 0x6EE4, 0x4B66, 0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86);
NV_GUID_CONSTANT(WAVETYPE_O2, 0x8546FD95, 0xA82C, 0x41FE, 0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00);
NV_GUID_CONSTANT(WAVETYPE_PULSERATE, 0x8896FE86, 0x6717, 0x48CE, 0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5);
NV_GUID_CONSTANT(WAVETYPE_POSITION, 0x0750C545, 0xE965, 0x42E4, 0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9);

const GUID *const s_acceptedWaveTypes[] = {&WAVETYPE_EEG, &WAVETYPE_DC, &WAVETYPE_O2, &WAVETYPE_PULSERATE,
                                           &WAVETYPE_POSITION};

bool IsAcceptedWaveType(const GUID &type)
{
    for (const GUID *pAccepted : s_acceptedWaveTypes)
        if (*pAccepted == type)
            return true;
    return false;
}

// CreateDataClass for the interface of target: the store hands the object
// out as that interface; a failure or an empty answer is an error.
template <class TPtr> void CreateDataClass(INvDataStore &store, REFIID riid, TPtr &target)
{
    IUnknown *pObject = nullptr;
    store.CreateDataClass(riid, &pObject);
    target.Attach(static_cast<typename TPtr::Interface *>(pObject));
    if (!target)
        _com_issue_error(E_POINTER);
}

// The FILETIME of a count of 100 ns units.
FILETIME FileTimeOf(ULONGLONG units)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return ft;
}

CString FormatDate(const COleDateTime &date)
{
    return date.Format("%m/%d/%Y %H:%M:%S");
}

// An MTime as calendar time of the zone, "%m/%d/%Y %H:%M:%S".
CString FormatMTime(LONGLONG mtime, const TIME_ZONE_INFORMATION &zone)
{
    const FILETIME ft = FileTimeOf(static_cast<ULONGLONG>(mtime));
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&ft, &utc))
        return CString();
    if (SystemTimeToTzSpecificLocalTime(&zone, &utc, &local))
        return FormatDate(COleDateTime(local));
    // A time so early that its local time lies before the first file time
    // (MTime 0 in a zone west of UTC): converted one day later through the
    // same zone and moved back a day, so it is still shown in the study's zone.
    const FILETIME ftLater = FileTimeOf(static_cast<ULONGLONG>(mtime) + 864000000000ULL); // one day of 100 ns units
    SYSTEMTIME utcLater;
    if (!FileTimeToSystemTime(&ftLater, &utcLater) || !SystemTimeToTzSpecificLocalTime(&zone, &utcLater, &local))
        return FormatDate(COleDateTime(utc));
    return FormatDate(COleDateTime(static_cast<DATE>(COleDateTime(local)) - 1.0));
}

} // namespace

bool CLegacyFileReader::Init(const CString &path, LONGLONG reviewStart, bool preferTempCopy)
{
    m_strStudyPath = path;
    m_hrInit = S_OK;
    // A study without an accepted channel writes neither of these; it must not
    // report the facts of the study opened before it.
    m_sampleCount = 0;
    m_dSampleRate = 0.0;
    const char *pszOperation = "CLegacyFileReader::Init";

    // Everything taken while opening is released when Init returns.
    INvChannelDirectoryPtr pDirectory;
    INvChannelBoxDirPtr pBoxDir;
    IEnumNvChannelBoxesPtr pBoxes;
    INvChannelBoxPtr pBox;
    IEnumNvChannelsPtr pChannels;
    std::vector<IReadNvLegacyChannelPtr> pointReaders;
    std::vector<IReadNvPointChannelPtr> pointChannelReaders;
    std::vector<INvPointChannelPtr> pointChannels;
    INvChanTimerDirPtr pTimerDir;
    IEnumNvChanTimersPtr pTimers;
    INvChanTimerPtr pTimer;
    IEnumMTimeRangesPtr pRanges;

    try {
        try {
            pszOperation = "INvDataStorePtr.CreateInstance";
            const HRESULT hrCreate = m_pDataStore.CreateInstance(CLSID_NvDataStore, nullptr, 7);
            if (FAILED(hrCreate) && hrCreate != E_NOINTERFACE)
                _com_issue_error(hrCreate);
            if (!m_pDataStore)
                _com_issue_error(E_POINTER);

            const CString studyFile = GetStudyFilePath(preferTempCopy);
            const CString erdFile = GetSiblingFilePath(".erd");
            const CString etcFile = GetSiblingFilePath(".etc");
            const CString sncFile = GetSiblingFilePath(".snc");
            const CString entFile = GetSiblingFilePath(".ent");
            if (studyFile.IsEmpty() || erdFile.IsEmpty()) {
                // The path does not split into parts the platform allows: the
                // study cannot be named, so the store is not asked to open it.
                pszOperation = "OpenDataStore";
                _com_issue_error(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
            }

            ReadHeaderCalibration(studyFile);

            pszOperation = "OpenDataStore";
            _bstr_t paths[4] = {_bstr_t((LPCTSTR)studyFile), _bstr_t((LPCTSTR)erdFile), _bstr_t((LPCTSTR)etcFile),
                                _bstr_t((LPCTSTR)sncFile)};
            BSTR rawPaths[4] = {paths[0], paths[1], paths[2], paths[3]};
            m_pDataStore->OpenDataStore(4, rawPaths, 0);

            pszOperation = "CreateDataClass(INvChannelDirectory)";
            CreateDataClass(*m_pDataStore, IID_INvChannelDirectory, pDirectory);
            pszOperation = "CreateDataClass(INvChannelBoxDir)";
            CreateDataClass(*m_pDataStore, IID_INvChannelBoxDir, pBoxDir);

            // Headbox type of the first channel box; a study without one is an
            // error (the box reference is empty).
            pszOperation = "INvChannelBoxDir::EnumChannelBoxes";
            pBoxDir->raw_EnumChannelBoxes(&pBoxes);
            pszOperation = "IEnumNvChannelBoxes::Next";
            pBoxes->raw_Next(1, &pBox, nullptr);
            pszOperation = "INvChannelBox::get_BoxType";
            pBox->raw_get_BoxType(&m_boxType);

            pszOperation = "INvChannelDirectory::get_StartMTime";
            LONGLONG start = 0;
            const HRESULT hrStart = pDirectory->raw_get_StartMTime(&start);
            if (start == 0) {
                NV_TRACE("CLegacyFileReader::Init Error - %s - No data recorded\n", pszOperation);
                if (FAILED(hrStart))
                    _com_issue_error(hrStart);
            }
            // A failed start query that still gave a time leaves the recorded
            // span unknown: the opening goes on as before but counts as failed.
            const bool startKnown = SUCCEEDED(hrStart);
            if (!startKnown)
                m_hrInit = hrStart;
            const LONGLONG playTime = reviewStart != 0 ? reviewStart : start;

            ReadStudyTimeZone();

            NV_TRACE("CLegacyFileReader::Init %s time = %s\n", "study  start",
                     (LPCTSTR)FormatMTime(start, m_timeZone));
            NV_TRACE("CLegacyFileReader::Init %s time = %s\n", "review start",
                     (LPCTSTR)FormatMTime(reviewStart, m_timeZone));

            pszOperation = "INvChannelDirectory::EnumAllChannels";
            pDirectory->raw_EnumAllChannels(&pChannels);
            if (!pChannels)
                _com_issue_error(E_POINTER);
            int waveChannels = 0;
            for (;;) {
                INvChannelPtr pChannel;
                ULONG fetched = 0;
                const HRESULT hrNext = pChannels->raw_Next(1, &pChannel, &fetched);
                if (FAILED(hrNext) || fetched != 1)
                    break;
                pszOperation = "INvChannel::get_ChannelType";
                GUID channelType = GUID_NULL;
                pChannel->get_ChannelType(&channelType);
                if (channelType == NV_CHANNELTYPE_WAVE) {
                    INvWaveChannelPtr pWave(pChannel);
                    pszOperation = "INvWaveChannel::get_WaveType";
                    GUID waveType = GUID_NULL;
                    pWave->raw_get_WaveType(&waveType);
                    if (IsAcceptedWaveType(waveType)) {
                        m_channels.push_back(IReadNvLegacyChannelPtr(pChannel));
                        pszOperation = "INvWaveChannel::get_SamplingFreq";
                        pWave->raw_get_SamplingFreq(&m_dSampleRate);
                    }
                    ++waveChannels;
                } else if (channelType == NV_CHANNELTYPE_POINT) {
                    // Point channels are opened as the store expects but never
                    // streamed; the references are held until Init returns.
                    IReadNvLegacyChannelPtr pRead(pChannel);
                    IReadNvPointChannelPtr pPointRead(pRead);
                    NV_TRACE("CLegacyFileReader::Init Point Channel\n");
                    INvPointChannelPtr pPoint(pChannel);
                    pointReaders.push_back(pRead);
                    pointChannelReaders.push_back(pPointRead);
                    pointChannels.push_back(pPoint);
                }
            }
            NV_TRACE("CLegacyFileReader::Init %d Wave Channels\n", waveChannels);

            pszOperation = "INvDataStore::CreateDataClass(INvChanTimerDir)";
            CreateDataClass(*m_pDataStore, IID_INvChanTimerDir, pTimerDir);
            pszOperation = "INvChanTimerDir::EnumChanTimers";
            pTimerDir->EnumChanTimers(&pTimers);
            if (!pTimers)
                _com_issue_error(E_POINTER);
            pTimers->raw_Reset();
            pTimers->raw_Next(1, &pTimer, nullptr);
            m_pTimeConverter = pTimer;
            if (!m_pTimeConverter)
                _com_issue_error(E_POINTER);

            pszOperation = "INvLegacyChanTimeConverter::MTimeToSamplestamp";
            LONG playStamp = 0;
            m_pTimeConverter->MTimeToSamplestamp(playTime, &playStamp);

            // A wave record has room for NV_MAX_WAVE_CHANNELS values: the
            // channels beyond are not streamed.
            if (m_channels.size() > static_cast<size_t>(NV_MAX_WAVE_CHANNELS)) {
                NV_TRACE("CLegacyFileReader::Init %d accepted channels, only the first %d are streamed\n",
                         static_cast<int>(m_channels.size()), NV_MAX_WAVE_CHANNELS);
                m_channels.resize(NV_MAX_WAVE_CHANNELS);
            }
            // Every channel Read serves has its buffer before it is counted.
            const WORD nChannels = static_cast<WORD>(m_channels.size());
            m_buffers.resize(nChannels);
            for (std::vector<StampedValue> &buffer : m_buffers)
                buffer.resize(NV_READ_BUFFER_VALUES);
            m_nChannels = nChannels;
            NV_TRACE("CLegacyFileReader::Init Wave %d Wave Channels. Play @%06d\n", m_nChannels, playStamp);

            for (WORD k = 0; k < m_nChannels; ++k) {
                pszOperation = "IReadNvLegacyChannel::SeekToReadStamp";
                m_channels[k]->SeekToReadStamp(playStamp);
            }

            if (startKnown) {
                m_firstStamp = 0;
                m_lastStamp = 0;
                if (m_nChannels > 0) {
                    m_channels[0]->EnumMTimeRanges(&pRanges);
                    if (!pRanges)
                        _com_issue_error(E_POINTER);
                    pRanges->Reset();
                    bool first = true;
                    LONG lastEnd = 0;
                    LONGLONG recorded = 0;
                    for (;;) {
                        MTimeRange range{};
                        ULONG fetched = 0;
                        const HRESULT hrNext = pRanges->raw_Next(1, &range, &fetched);
                        if (FAILED(hrNext) || fetched != 1)
                            break;
                        LONG rangeStart = 0;
                        LONG rangeEnd = 0;
                        m_pTimeConverter->MTimeToSamplestamp(range.start, &rangeStart);
                        m_pTimeConverter->MTimeToSamplestamp(range.end, &rangeEnd);
                        if (first)
                            m_firstStamp = rangeStart;
                        first = false;
                        // The sample count is every recorded stamp of every
                        // range, not only the last range's.
                        recorded += static_cast<LONGLONG>(rangeEnd) - rangeStart + 1;
                        m_sampleCount =
                            static_cast<LONG>(recorded < 0 ? 0 : recorded > INT32_MAX ? INT32_MAX : recorded);
                        lastEnd = rangeEnd;
                    }
                    m_lastStamp = lastEnd;
                }
                if (!FindLightsOffNote(entFile))
                    m_lightsOffStamp = m_firstStamp;
            }
        } catch (const std::bad_alloc &) {
            _com_issue_error(E_OUTOFMEMORY);
        }
    } catch (_com_error &e) {
        NV_TRACE_FAILURE("CLegacyFileReader::Init Error - %s:0x%08x (%s)\n", pszOperation, e);
        m_hrInit = FAILED(e.Error()) ? e.Error() : E_FAIL;
    }
    if (!m_pDataStore && SUCCEEDED(m_hrInit))
        m_hrInit = E_FAIL;
    return m_pDataStore != nullptr && SUCCEEDED(m_hrInit);
}

void CLegacyFileReader::ReadStudyTimeZone()
{
    GetTimeZoneInformation(&m_timeZone);
    const char *pszOperation = "INvStoreHeader::CreateInstance";
    try {
        INvStoreHeaderPtr pHeader;
        CreateDataClass(*m_pDataStore, IID_INvStoreHeader, pHeader);
        pszOperation = "INvStoreHeader::get_StudyTimeZoneInfo";
        pHeader->get_StudyTimeZoneInfo(&m_timeZone);
    } catch (_com_error &e) {
        NV_TRACE_FAILURE("CLegacyFileReader::Init Error - %s:0x%08x (%s)", pszOperation, e);
        GetTimeZoneInformation(&m_timeZone);
    }
}

bool CLegacyFileReader::Read(LONG count, void *records, LONG *recordsRead)
{
    if (recordsRead)
        *recordsRead = 0;
    m_hrRead = S_OK;
    // A request must fit the channel buffers and have somewhere to go.
    if (count < 0 || count > NV_READ_BUFFER_VALUES || (count > 0 && !records)) {
        m_hrRead = E_INVALIDARG;
        return false;
    }

    LONG countRead = 0;
    try {
        for (WORD k = 0; k < m_nChannels; ++k)
            m_channels[k]->ReadStampedValues(count, m_buffers[k].data(), &countRead);
    } catch (_com_error &e) {
        NV_TRACE_FAILURE("CLegacyFileReader::Read Error - %s:0x%08x (%s)\n", "IReadNvLegacyChannel::ReadStampedValues",
                         e);
        m_hrRead = FAILED(e.Error()) ? e.Error() : E_FAIL;
        return false;
    }
    NV_TRACE("CLegacyFileReader::Read asked for %d values. Actually read %d\n", count, countRead);
    // A store that reports more than it was asked for cannot make us read
    // past the buffers or write past the records.
    if (countRead < 0)
        countRead = 0;
    if (countRead > count)
        countRead = count;

    if (countRead > 0 && !m_pTimeConverter) {
        m_hrRead = E_POINTER;
        return false;
    }
    // The converter and the buffers once, not through the owning references
    // per row; the record's stores stay in the loop of the converter call,
    // where they overlap it.
    INvLegacyChanTimeConverter *const pConverter = m_pTimeConverter;
    const WORD nChannels = m_nChannels;
    const StampedValue *sources[NV_MAX_WAVE_CHANNELS];
    for (WORD k = 0; k < nChannels; ++k)
        sources[k] = m_buffers[k].data();
    // A record is written as whole 16-byte pieces: the stamp with the first
    // 12 bytes of the zone, the zone's other 160 bytes as they are, then the
    // values two at a time. The same bytes as field by field, in fewer and
    // wider stores, which is what a row costs.
    typedef int32_t Ints __attribute__((vector_size(16)));
    typedef double Doubles __attribute__((vector_size(16)));
    static_assert(offsetof(NvWaveRecord, timeZone) == 4 && sizeof(TIME_ZONE_INFORMATION) == 12 + 160 &&
                  offsetof(NvWaveRecord, values) == 176);
    Ints head;
    Ints zone[10];
    {
        BYTE bytes[16] = {};
        std::memcpy(bytes + 4, &m_timeZone, 12);
        std::memcpy(&head, bytes, sizeof head);
        std::memcpy(zone, reinterpret_cast<const BYTE *>(&m_timeZone) + 12, sizeof zone);
    }
    BYTE *const pRecords = static_cast<BYTE *>(records);
    for (LONG j = 0; j < countRead; ++j) {
        const LONG stamp = sources[0][j].stamp;
        try {
            LONGLONG time = 0;
            pConverter->SamplestampToCTime(stamp, &time);
        } catch (_com_error &e) {
            NV_TRACE_FAILURE("CLegacyFileReader::Read Error - %s:0x%08x (%s)\n",
                             "INvLegacyChanTimeConverter::SamplestampToCTime", e);
            m_hrRead = FAILED(e.Error()) ? e.Error() : E_FAIL;
            return false;
        }
        BYTE *const record = pRecords + static_cast<size_t>(j) * sizeof(NvWaveRecord);
        Ints first = head;
        first[0] = stamp;
        std::memcpy(record, &first, sizeof first);
        std::memcpy(record + sizeof first, zone, sizeof zone);
        BYTE *values = record + offsetof(NvWaveRecord, values);
        WORD k = 0;
        for (; k + 2 <= nChannels; k += 2, values += sizeof(Doubles)) {
            const Doubles pair = {static_cast<double>(sources[k][j].value),
                                  static_cast<double>(sources[k + 1][j].value)};
            std::memcpy(values, &pair, sizeof pair);
        }
        if (k < nChannels) {
            const double value = static_cast<double>(sources[k][j].value);
            std::memcpy(values, &value, sizeof value);
        }
    }
    if (recordsRead)
        *recordsRead = countRead;
    return true;
}

bool CLegacyFileReader::GetChannelInfo(LONG index, BSTR *pDescription, GUID *pType)
{
    if (!pType || !pDescription || index < 0 || index >= m_nChannels)
        return false;
    try {
        INvChannelDescriptionPtr pChannelDescription(m_channels[index]);
        INvWaveChannelPtr pWave(m_channels[index]);
        pWave->get_WaveType(pType);
        pChannelDescription->get_Label(pDescription);
    } catch (_com_error &e) {
        NV_TRACE_FAILURE_HR("CLegacyFileReader::GetChannelInfo Error: 0x%08x (%s)\n", e);
        return false;
    }
    return true;
}

// ---- the study's files ----

bool CLegacyFileReader::SplitStudyPath(CString &drive, CString &dir, CString &name) const
{
    char szDrive[_MAX_DRIVE], szDir[_MAX_DIR], szName[_MAX_FNAME], szExt[_MAX_EXT];
    if (_splitpath_s(m_strStudyPath, szDrive, sizeof szDrive, szDir, sizeof szDir, szName, sizeof szName, szExt,
                     sizeof szExt) != 0)
        return false;
    drive = szDrive;
    dir = szDir;
    name = szName;
    return true;
}

CString CLegacyFileReader::GetSiblingFilePath(LPCTSTR extension) const
{
    CString drive, dir, name;
    if (!SplitStudyPath(drive, dir, name))
        return CString();
    return drive + dir + name + extension;
}

CString CLegacyFileReader::GetStudyFilePath(bool preferTempCopy) const
{
    CString drive, dir, name;
    if (!SplitStudyPath(drive, dir, name))
        return CString();
    if (preferTempCopy) {
        // No usable temporary directory: never a name relative to the
        // working directory, the study's own file instead.
        const CString tempDir = GetTempDirectory();
        if (!tempDir.IsEmpty()) {
            const CString tempCopy = tempDir + name + ".eeg";
            if (_access(tempCopy, 4) == 0)
                return tempCopy;
        }
    }
    return drive + dir + name + ".eeg";
}

bool CLegacyFileReader::ReadHeaderCalibration(const CString &studyFile)
{
    // Init expects a closed reader; a tree left by an earlier study is not
    // leaked all the same.
    if (m_pCalibration) {
        CCalibrationRef::UnregisterTree(m_pCalibration);
        delete m_pCalibration;
    }
    m_pCalibration = nullptr;

    CString text;
    {
        CHeader header;
        CEegFile file(header);
        if (!file.Open(studyFile, 0, nullptr, nullptr))
            return false;
        try {
            CArchive archive(&file, CArchive::load, 4096);
            archive >> text;
            archive.Close();
        } catch (CException *pError) {
            pError->Delete();
            return false;
        }
        file.Close();
    }

    CKeyTree settings;
    if (!settings.FromString(text, -1))
        return false;
    CItemList *pStudy = CItem::AsItemList(settings.GetAt("Study"), -1);
    if (!IsPresent(pStudy))
        return false;
    CKeyTree *pHead = CItem::AsKeyTree(pStudy->GetHead(), -1);
    if (!IsPresent(pHead))
        return false;
    CKeyTree *pCalibration = CItem::AsKeyTree(pHead->GetAt("Calibration"), -1);
    if (!IsPresent(pCalibration))
        return false;
    CItem *pCopy = pCalibration->Duplicate();
    CKeyTree *pTree = CItem::AsKeyTree(pCopy, -1);
    if (!IsPresent(pTree)) {
        delete pCopy;
        return false;
    }
    m_pCalibration = pTree;
    return true;
}

bool CLegacyFileReader::FindLightsOffNote(const CString &notesFile)
{
    auto pManager = std::make_unique<CNoteManager>();
    pManager->setPath(notesFile);
    pManager->m_bHideDeleted = 1;
    if (!pManager->Load(nullptr))
        return false;
    auto pFilter = std::make_unique<CNoteFilter>("", "Data.Lights_On/Off", 0);
    auto pIterator = std::make_unique<CNoteMapIterator>(pManager.get(), INT32_MIN, INT32_MAX, pFilter.get(), 1);
    bool found = false;
    if (!pIterator->IsEOF()) {
        if (INote *pNote = pIterator->GetCurrent()) {
            const CItem *pItem = pNote->GetItem("Data.Lights_On/Off");
            const CString text = pItem ? pItem->AsCStr("Lights Off") : pNote->GetText();
            if (text == "Lights Off") {
                m_lightsOffStamp = pNote->GetTime();
                found = true;
            }
        }
    }
    return found;
}

bool CLegacyFileReader::Close()
{
    NV_TRACE("CLegacyFileReader::Close");
    const char *pszOperation = "CLegacyFileReader::Close";
    bool result = true;
    try {
        for (IReadNvLegacyChannelPtr &channel : m_channels)
            channel = nullptr;
        m_channels.clear();
        if (m_pDataStore) {
            pszOperation = "INvDataStore::CloseDataStore";
            m_pDataStore->CloseDataStore();
            m_pDataStore = nullptr;
            if (m_pTimeConverter)
                m_pTimeConverter = nullptr;
        }
        if (m_pCalibration) {
            CCalibrationRef::UnregisterTree(m_pCalibration);
            delete m_pCalibration;
            m_pCalibration = nullptr;
        }
    } catch (_com_error &e) {
        NV_TRACE_FAILURE("CLegacyFileReader::Close Error - %s:0x%08x (%s)\n", pszOperation, e);
        result = false;
    }
    m_nChannels = 0;
    return result;
}

bool CLegacyFileReader::GetSampleInfo(double *rate, LONG *count) const
{
    if (rate)
        *rate = m_dSampleRate;
    if (count)
        *count = m_nChannels;
    return true;
}
