// CEpochFileWriter: naming and opening the epoch file, setting a new one up,
// recording summary samples at their epochs, re-anchoring the grid at the
// zero stamp and committing.

#include "EpochFileWriter.h"

#include "NvFileNames.h"
#include "NvMediaFormats.h"
#include "NvTrace.h"

#include <nvcrt.h>
#include <oleauto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

NV_TRACE_UNIT("EpochFileWriter");

namespace {

template <class T> void ReleaseAndClear(T *&p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// The interface riid of p, or null.
template <class T> T *Query(IUnknown *p, REFIID riid)
{
    void *pv = nullptr;
    if (!p || FAILED(p->QueryInterface(riid, &pv)))
        return nullptr;
    return static_cast<T *>(pv);
}

// A BSTR of the first cch bytes of an ANSI text (they need no terminator);
// null when out of memory or not convertible.
BSTR AnsiToBstr(const char *psz, int cch)
{
    if (cch == 0)
        return SysAllocStringLen(u"", 0);
    const int cwch = MultiByteToWideChar(CP_ACP, 0, psz, cch, nullptr, 0);
    if (cwch <= 0)
        return nullptr;
    BSTR bstr = SysAllocStringLen(nullptr, static_cast<UINT>(cwch));
    if (bstr && MultiByteToWideChar(CP_ACP, 0, psz, cch, bstr, cwch) != cwch) {
        SysFreeString(bstr);
        bstr = nullptr;
    }
    return bstr;
}

BSTR AnsiToBstr(const char *psz)
{
    return AnsiToBstr(psz, static_cast<int>(std::strlen(psz)));
}

// The epoch count from origin to the end stamp: ceil((end - origin) / S) in
// 8-byte reals, held inside the 32-bit range.
LONG EpochCountFrom(LONG origin, LONG endStamp, LONG samplesPerEpoch)
{
    const double span = static_cast<double>(static_cast<int64_t>(endStamp) - origin);
    const double count = std::ceil(span / samplesPerEpoch);
    if (!(count > INT32_MIN)) // also NaN
        return INT32_MIN;
    if (count > INT32_MAX)
        return INT32_MAX;
    return static_cast<LONG>(count);
}

const char kStagingSetName[] = "Default Staging Set";
const char kMarkListName[] = "Default Mark List";

// A format block the writer can read its fields from.
bool FormatReadable(const CMediaType *pmt)
{
    return pmt->Format() && pmt->FormatLength() >= offsetof(NvSummaryFormat, reserved2);
}

template <class T> T ReadAt(const BYTE *p, size_t offset)
{
    T value;
    std::memcpy(&value, p + offset, sizeof value);
    return value;
}

// The number of 16-bit values a channel record holds per epoch.
constexpr LONG kMaxRowLength = NV_SUMMARY_MAX_SECONDS;

LONG ClampRowLength(LONG length)
{
    return std::clamp<LONG>(length, 1, kMaxRowLength);
}

} // namespace

CUnknown *WINAPI CEpochFileWriter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    // An allocation failure leaves *phr alone; the class factory reports it.
    return new (std::nothrow) CEpochFileWriter(pUnk, phr);
}

CEpochFileWriter::CEpochFileWriter(LPUNKNOWN pUnk, HRESULT *phr)
    : CBaseRenderer(CLSID_NvEpochFileWriter, nullptr, pUnk, phr), m_pRootObject(nullptr), m_pFileRoot(nullptr),
      m_pEpochStore(nullptr), m_pRootCommit(nullptr), m_channelCount(0), m_epochLength(0), m_samplesPerEpoch(0),
      m_epochCount(0), m_startStamp(0), m_currentStamp(0), m_endStamp(0), m_currentEpoch(1), m_zeroStamp(0),
      m_bValid(0)
{
    NV_TRACE("CEpochFileWriter::CEpochFileWriter");
    if (phr)
        *phr = S_OK;
}

CEpochFileWriter::~CEpochFileWriter()
{
    NV_TRACE("CEpochFileWriter::~CEpochFileWriter");
    for (IEpochElement *&pChannel : m_channels)
        ReleaseAndClear(pChannel);
    m_channels.clear();
    for (CRecordPosition &position : m_positions) {
        ReleaseAndClear(position.pValues);
        ReleaseAndClear(position.pDetail);
        ReleaseAndClear(position.pRowSize);
    }
    m_mediaType.ResetFormatBuffer();
    ReleaseAndClear(m_pRootCommit);
    ReleaseAndClear(m_pEpochStore);
    ReleaseAndClear(m_pFileRoot);
    ReleaseAndClear(m_pRootObject);
}

STDMETHODIMP CEpochFileWriter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_IFileSinkFilter2)
        return GetInterface(static_cast<IFileSinkFilter2 *>(this), ppv);
    if (riid == IID_INvFilter)
        return GetInterface(static_cast<INvFilter *>(this), ppv);
    if (riid == IID_IEpochFileWriter)
        return GetInterface(static_cast<IEpochFileWriter *>(this), ppv);
    return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// ---- renderer base ----

HRESULT CEpochFileWriter::OnStartStreaming()
{
    NV_TRACE("CEpochFileWriter::OnStartStreaming");
    m_currentEpoch = 1;
    return S_OK;
}

HRESULT CEpochFileWriter::OnStopStreaming()
{
    NV_TRACE("CEpochFileWriter::OnStopStreaming");
    const HRESULT hr = SetZeroTime(m_zeroStamp);
    if (FAILED(hr))
        return hr;
    return Commit();
}

// The writer keeps its epoch file objects, channel list and media type
// across a disconnection.
HRESULT CEpochFileWriter::BreakConnect()
{
    return S_OK;
}

HRESULT CEpochFileWriter::SetMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_POINTER;
    // A summary connection needs the whole format block (CheckMediaType
    // refuses a shorter one); a stage connection may come without one.
    const bool bReadable = FormatReadable(pmt);
    if (!bReadable && *pmt->Type() == MEDIATYPE_NvSummaryData)
        return E_INVALIDARG;
    if (FAILED(m_mediaType.Set(*pmt)))
        return E_OUTOFMEMORY;
    NvSummaryFormat format = {};
    if (bReadable)
        std::memcpy(&format, pmt->Format(), offsetof(NvSummaryFormat, reserved2));
    m_channelCount = format.recordCount;
    m_epochLength = format.epochLength;
    m_samplesPerEpoch = format.samplesPerEpoch;
    m_startStamp = format.startStamp;
    m_endStamp = format.endStamp;
    m_zeroStamp = format.zeroStamp;
    // Every record position may be set up once on this connection.
    for (CRecordPosition &position : m_positions)
        position.bSetUpTried = false;
    ValidateEpochFile();
    return S_OK;
}

HRESULT CEpochFileWriter::DoRenderSample(IMediaSample *pSample)
{
    if (!pSample)
        return S_OK;
    BYTE *p = nullptr;
    if (FAILED(pSample->GetPointer(&p)) || !p)
        return S_OK;
    // Stage data samples, and anything but summary samples, are dropped.
    if (*m_mediaType.Type() != MEDIATYPE_NvSummaryData)
        return S_OK;
    // Nothing is read beyond the sample's data.
    const LONG cbData = pSample->GetActualDataLength();
    if (cbData < static_cast<LONG>(sizeof(NvSummaryHeader)))
        return S_OK;
    const auto recordCount = ReadAt<int32_t>(p, offsetof(NvSummaryHeader, recordCount));
    const auto epoch = ReadAt<int32_t>(p, offsetof(NvSummaryHeader, epochNumber));
    m_currentEpoch = epoch;
    NV_TRACE("CEpochFileWriter::DoRenderSample epoch=%d", epoch);
    if (recordCount < 0 || NvSummarySampleSize(static_cast<size_t>(recordCount)) > static_cast<size_t>(cbData))
        return S_OK;
    // Epoch 1 is the first position; there is none before it.
    if (epoch < 1 || !m_pEpochStore)
        return S_OK;
    const size_t records = static_cast<size_t>(recordCount);

    // Each record position is set up once per connection, on the first
    // sample that carries it; a failed one stays empty.
    if (m_channels.size() < records) {
        try {
            m_channels.resize(records, nullptr);
            m_positions.resize(records);
        } catch (...) {
            // Out of memory: the sample is skipped, the lists stay as long
            // as each other (shrinking frees nothing and cannot fail).
            m_channels.resize(std::min(m_channels.size(), m_positions.size()));
            return S_OK;
        }
    }
    for (size_t k = 0; k < records; ++k)
        if (!m_channels[k] && !m_positions[k].bSetUpTried)
            SetUpPosition(k, reinterpret_cast<const BYTE *>(NvSummaryRecordAt(p, k)));

    for (size_t k = 0; k < records; ++k)
        if (m_channels[k])
            RecordChannel(m_positions[k], epoch, reinterpret_cast<const BYTE *>(NvSummaryRecordAt(p, k)));
    return S_OK;
}

HRESULT CEpochFileWriter::CheckMediaType(const CMediaType *pmt)
{
    if (!pmt)
        return E_INVALIDARG;
    const GUID &major = *pmt->Type();
    if (major == MEDIATYPE_NvStageData)
        return S_OK;
    // Summary samples are read by the layout of the format block: without
    // all of it there is no epoch grid to write them into.
    if (major == MEDIATYPE_NvSummaryData)
        return FormatReadable(pmt) ? S_OK : E_INVALIDARG;
    return E_INVALIDARG;
}

STDMETHODIMP CEpochFileWriter::Pause()
{
    return CBaseRenderer::Pause();
}

// ---- epoch file set-up ----

bool CEpochFileWriter::ValidateEpochFile()
{
    NV_TRACE("CEpochFileWriter::ValidateEpochFile");
    m_bValid = 0;
    if (m_samplesPerEpoch <= 0 || !m_pFileRoot)
        return false;
    // The flag is a LONG; its first byte says whether the file is set up.
    LONG valid = 0;
    if (FAILED(m_pFileRoot->get_Valid(&valid)))
        return false;
    m_bValid = static_cast<BYTE>(static_cast<ULONG>(valid) & 0xFF);
    if (m_bValid)
        return true;

    m_epochCount = EpochCountFrom(m_startStamp, m_endStamp, m_samplesPerEpoch);
    if (FAILED(m_pFileRoot->put_EpochSeconds(m_epochLength)) || FAILED(m_pFileRoot->put_StartTime(m_startStamp)) ||
        FAILED(m_pFileRoot->put_EpochCount(m_epochCount)) || FAILED(m_pFileRoot->put_CurrentEpoch(m_currentEpoch)) ||
        FAILED(CreateDefaultChannels()) || FAILED(m_pFileRoot->put_Valid(1)))
        return false;
    if (!m_pRootCommit || FAILED(m_pRootCommit->Commit()))
        return false;
    if (!m_pEpochStore || FAILED(m_pEpochStore->Save()))
        return false;
    m_bValid = 1;
    return true;
}

HRESULT CEpochFileWriter::CreateDefaultChannels()
{
    NV_TRACE("CEpochFileWriter::CreateDefaultChannels");
    HRESULT hr = CreateDefaultChannel(NV_EPOCH_ELEMENT_STAGING_SET, kStagingSetName, IID_IEpochStageStream, 8);
    if (FAILED(hr))
        return hr;
    hr = CreateDefaultChannel(NV_EPOCH_ELEMENT_MARK_LIST, kMarkListName, IID_IEpochMarkStream, 0);
    if (FAILED(hr))
        return hr;
    if (!m_pFileRoot) {
        NV_REPORT_TO_EVENT_LOG();
        return E_FAIL;
    }
    BSTR bstrName = AnsiToBstr(kStagingSetName);
    if (!bstrName)
        return E_OUTOFMEMORY;
    hr = m_pFileRoot->put_StagingSet(bstrName);
    SysFreeString(bstrName);
    return hr;
}

// The staging set and the mark list have the same shape: one byte per epoch,
// the same value in every epoch.
namespace {

template <class TStream> HRESULT FillByteStream(TStream *pStream, LONG epochCount, BYTE value)
{
    LONGLONG position = -1;
    if (SUCCEEDED(pStream->Seek(0, NV_EPOCH_SEEK_SET, &position)) && position == 0) {
        for (LONG e = 0; e < epochCount; ++e) {
            LONG written = 1;
            if (FAILED(pStream->Write(&value, 1, &written)) || written != 1)
                break;
        }
    }
    IEpochCommit *pCommit = Query<IEpochCommit>(pStream, IID_IEpochCommit);
    if (!pCommit)
        return E_POINTER;
    const HRESULT hr = pCommit->Commit();
    pCommit->Release();
    return hr;
}

} // namespace

HRESULT CEpochFileWriter::CreateDefaultChannel(LONG kind, const char *pszName, REFIID riidStream, BYTE value)
{
    if (!m_pEpochStore)
        return E_POINTER;
    BSTR bstrName = AnsiToBstr(pszName);
    if (!bstrName)
        return E_OUTOFMEMORY;
    IEpochElement *pElement = nullptr;
    HRESULT hr = m_pEpochStore->CreateElement(kind, bstrName, NV_EPOCH_MODE, &pElement);
    SysFreeString(bstrName);
    if (FAILED(hr))
        return hr;
    if (!pElement)
        return E_POINTER;
    IUnknown *pStream = Query<IUnknown>(pElement, riidStream);
    pElement->Release();
    if (!pStream)
        return E_POINTER;
    if (riidStream == IID_IEpochStageStream)
        hr = FillByteStream(static_cast<IEpochStageStream *>(pStream), m_epochCount, value);
    else
        hr = FillByteStream(static_cast<IEpochMarkStream *>(pStream), m_epochCount, value);
    pStream->Release();
    return hr;
}

// ---- recording ----

// Sets up record position k from its channel record, once per connection.
// A record of the same kind and name as one that another position already
// writes to is not set up: its element holds that position's epochs.
void CEpochFileWriter::SetUpPosition(size_t k, const BYTE *pRecord)
{
    CRecordPosition &position = m_positions[k];
    position.bSetUpTried = true;
    try {
        const auto kind = ReadAt<int32_t>(pRecord, offsetof(NvSummaryRecord, elementKind));
        const char *pszName = reinterpret_cast<const char *>(pRecord + offsetof(NvSummaryRecord, name));
        std::string name(pszName, strnlen(pszName, NV_SUMMARY_NAME_SIZE));
        for (size_t j = 0; j < m_channels.size(); ++j)
            if (m_channels[j] && m_positions[j].kind == kind && m_positions[j].name == name)
                return;
        if (SUCCEEDED(SetUpChannel(pRecord, &m_channels[k]))) {
            position.kind = kind;
            position.name = std::move(name);
            ReleaseAndClear(position.pValues);
            ReleaseAndClear(position.pDetail);
            ReleaseAndClear(position.pRowSize);
            position.pValues = Query<IEpochValueStream>(m_channels[k], IID_IEpochValueStream);
            position.pDetail = Query<IEpochDetailStream>(m_channels[k], IID_IEpochDetailStream);
            if (position.pDetail)
                position.pRowSize = Query<IEpochRowSize>(m_channels[k], IID_IEpochRowSize);
        }
    } catch (...) {
        // Out of memory: the position stays empty for this connection.
    }
}

// Sets up the epoch channel of one channel record: opens or creates its
// element, gives it the record's settings, fills every epoch with the
// no-value marker and every row with the fill value, and commits it. On
// success *ppElement takes the element's reference.
HRESULT CEpochFileWriter::SetUpChannel(const BYTE *pRecord, IEpochElement **ppElement)
{
    *ppElement = nullptr;
    const auto kind = ReadAt<int32_t>(pRecord, offsetof(NvSummaryRecord, elementKind));
    const auto parameter = ReadAt<int32_t>(pRecord, offsetof(NvSummaryRecord, parameter));
    const auto calculation = ReadAt<int32_t>(pRecord, offsetof(NvSummaryRecord, calculation));
    const bool bBackup = pRecord[offsetof(NvSummaryRecord, backup)] != 0;
    // The name ends at its NUL, and at the end of its field at the latest.
    const char *pszName = reinterpret_cast<const char *>(pRecord + offsetof(NvSummaryRecord, name));
    const int cchName = static_cast<int>(strnlen(pszName, NV_SUMMARY_NAME_SIZE));

    IEpochElement *pElement = nullptr;
    BSTR bstrName = AnsiToBstr(pszName, cchName);
    HRESULT hr = bstrName ? m_pEpochStore->OpenElement(kind, bstrName, NV_EPOCH_MODE, &pElement) : E_OUTOFMEMORY;
    if (FAILED(hr) || !pElement) {
        if (pElement)
            ReleaseAndClear(pElement);
        // The name made for opening serves for creating too.
        if (!bstrName)
            bstrName = AnsiToBstr(pszName, cchName);
        hr = bstrName ? m_pEpochStore->CreateElement(kind, bstrName, NV_EPOCH_MODE, &pElement) : E_OUTOFMEMORY;
    }
    SysFreeString(bstrName);

    IEpochChannelInfo *pInfo = Query<IEpochChannelInfo>(pElement, IID_IEpochChannelInfo);
    if (!pInfo)
        hr = E_POINTER;
    else if (SUCCEEDED(hr)) {
        hr = pElement->put_Flag(bBackup ? -1 : 0);
        if (SUCCEEDED(hr))
            hr = pInfo->put_Calculation(calculation);
        if (SUCCEEDED(hr))
            hr = pInfo->put_Parameter(parameter);
    }

    if (SUCCEEDED(hr)) {
        if (IEpochValueStream *pValues = Query<IEpochValueStream>(pElement, IID_IEpochValueStream)) {
            LONGLONG position = -1;
            hr = pValues->Seek(0, NV_EPOCH_SEEK_SET, &position);
            if (SUCCEEDED(hr) && position != 0)
                hr = E_FAIL;
            for (LONG e = 0; SUCCEEDED(hr) && e < m_epochCount; ++e) {
                LONG written = 1;
                hr = pValues->Write(&NV_NO_VALUE, 1, &written);
                if (SUCCEEDED(hr) && written != 1)
                    hr = E_FAIL;
            }
            pValues->Release();
        }
    }

    if (SUCCEEDED(hr)) {
        if (IEpochDetailStream *pDetail = Query<IEpochDetailStream>(pElement, IID_IEpochDetailStream)) {
            LONG length = 1;
            if (IEpochRowSize *pRowSize = Query<IEpochRowSize>(pElement, IID_IEpochRowSize)) {
                pRowSize->put_RowMode(1);
                if (FAILED(pRowSize->get_RowLength(&length)))
                    length = 1;
                pRowSize->Release();
            }
            // No row is longer than a channel record's per-second values.
            length = ClampRowLength(length);
            LONGLONG position = -1;
            hr = pDetail->Seek(0, NV_EPOCH_SEEK_SET, &position);
            if (SUCCEEDED(hr) && position != 0)
                hr = E_FAIL;
            SHORT fill = NV_NO_VALUE_SHORT;
            if (FAILED(pDetail->get_FillValue(&fill)))
                fill = NV_NO_VALUE_SHORT;
            SHORT row[kMaxRowLength];
            std::fill_n(row, length, fill);
            for (LONG e = 0; SUCCEEDED(hr) && e < m_epochCount; ++e) {
                LONG written = 1;
                hr = pDetail->Write(row, length, &written);
                if (SUCCEEDED(hr) && written != length)
                    hr = E_FAIL;
            }
            pDetail->Release();
        }
    }

    if (SUCCEEDED(hr)) {
        IEpochCommit *pCommit = Query<IEpochCommit>(pElement, IID_IEpochCommit);
        hr = pCommit ? pCommit->Commit() : E_POINTER;
        if (pCommit)
            pCommit->Release();
    }

    if (pInfo)
        pInfo->Release();
    if (SUCCEEDED(hr))
        *ppElement = pElement;
    else if (pElement)
        pElement->Release();
    return hr;
}

// Writes one record's epoch value and per-second row at the epoch's
// position; failures leave that epoch unwritten for this channel.
void CEpochFileWriter::RecordChannel(const CRecordPosition &position, LONG epoch, const BYTE *pRecord)
{
    const LONGLONG at = static_cast<LONGLONG>(epoch) - 1;
    if (IEpochValueStream *pValues = position.pValues) {
        LONGLONG newPosition = 0;
        if (SUCCEEDED(pValues->Seek(at, NV_EPOCH_SEEK_SET, &newPosition))) {
            const auto value = ReadAt<double>(pRecord, offsetof(NvSummaryRecord, epochValue));
            LONG written = 0;
            pValues->Write(&value, 1, &written);
        }
    }
    if (IEpochDetailStream *pDetail = position.pDetail) {
        LONG length = 1;
        if (position.pRowSize && FAILED(position.pRowSize->get_RowLength(&length)))
            length = 1;
        length = ClampRowLength(length);
        LONGLONG newPosition = 0;
        if (SUCCEEDED(pDetail->Seek(at, NV_EPOCH_SEEK_SET, &newPosition))) {
            SHORT row[kMaxRowLength];
            std::memcpy(row, pRecord + offsetof(NvSummaryRecord, perSecond), sizeof(SHORT) * length);
            LONG written = 0;
            pDetail->Write(row, length, &written);
        }
    }
}

HRESULT CEpochFileWriter::SetZeroTime(LONG zeroStamp)
{
    NV_TRACE("CEpochFileWriter::SetZeroTime %d", zeroStamp);
    if (m_samplesPerEpoch <= 0)
        return STG_E_INVALIDPARAMETER;
    if (!m_pFileRoot)
        return E_POINTER;
    LONG t = zeroStamp;
    // A lights-off after the recording's last stamp would leave a grid of
    // no epoch, which the component refuses: the grid stays anchored at the
    // start stamp, as for a study without a lights-off note, so that the
    // stop still commits.
    if (t > m_endStamp && m_endStamp >= m_startStamp)
        t = m_startStamp;
    if (t >= 0) {
        // 32-bit division and remainder, truncating toward zero.
        const int64_t offset = static_cast<int64_t>(t) - m_startStamp;
        m_pFileRoot->put_ZeroEpoch(static_cast<LONG>(offset / m_samplesPerEpoch));
        t = static_cast<LONG>(t - offset % m_samplesPerEpoch);
    }
    m_epochCount = EpochCountFrom(t, m_endStamp, m_samplesPerEpoch);
    const HRESULT hr = m_pFileRoot->put_EpochCount(m_epochCount);
    if (FAILED(hr))
        return hr;
    return m_pFileRoot->put_ZeroTime(t);
}

// ---- IFileSinkFilter2 ----

STDMETHODIMP CEpochFileWriter::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE * /*pmt*/)
{
    if (!pszFileName)
        return E_POINTER;
    try {
        m_strStudyFile = pszFileName;
        if (m_pEpochStore)
            return S_OK;

        // The epoch file: the study's drive, folder and base name with ".epo".
        // A name the platform cannot take apart is refused before the
        // component is called.
        CString epochPath;
        const HRESULT hrPath = NvSiblingPath(pszFileName, ".epo", epochPath);
        if (FAILED(hrPath))
            return hrPath;
        BSTR bstrEpochFile = AnsiToBstr(epochPath, epochPath.GetLength());
        if (!bstrEpochFile)
            return E_OUTOFMEMORY;

        HRESULT hr = CoCreateInstance(CLSID_EpochStore, nullptr,
                                      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                      IID_IEpochStore, reinterpret_cast<void **>(&m_pEpochStore));
        if (FAILED(hr) || !m_pEpochStore) {
            m_pEpochStore = nullptr;
            SysFreeString(bstrEpochFile);
            return FAILED(hr) ? hr : E_POINTER;
        }
        hr = m_pEpochStore->Open(bstrEpochFile, NV_EPOCH_MODE);
        if (hr == STG_E_FILENOTFOUND || hr == STG_E_FILEALREADYEXISTS)
            hr = m_pEpochStore->Create(bstrEpochFile, NV_EPOCH_MODE);
        else
            hr = S_OK; // any other result of Open is not examined
        SysFreeString(bstrEpochFile);
        if (FAILED(hr))
            return hr;
        return TakeRoot();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The store's root object, its IEpochFileRoot and that one's IEpochCommit.
HRESULT CEpochFileWriter::TakeRoot()
{
    IUnknown *pRoot = nullptr;
    const HRESULT hr = m_pEpochStore->get_Root(&pRoot);
    if (FAILED(hr)) {
        if (pRoot)
            pRoot->Release();
        return hr;
    }
    ReleaseAndClear(m_pRootObject);
    m_pRootObject = pRoot;
    ReleaseAndClear(m_pFileRoot);
    ReleaseAndClear(m_pRootCommit);
    m_pFileRoot = Query<IEpochFileRoot>(m_pRootObject, IID_IEpochFileRoot);
    if (m_pFileRoot)
        m_pRootCommit = Query<IEpochCommit>(m_pFileRoot, IID_IEpochCommit);
    if (!m_pFileRoot || !m_pRootCommit)
        return E_POINTER;
    return hr;
}

STDMETHODIMP CEpochFileWriter::GetCurFile(LPOLESTR *ppszFileName, AM_MEDIA_TYPE * /*pmt*/)
{
    if (!ppszFileName)
        return E_POINTER;
    return NvCopyFileName(m_strStudyFile, ppszFileName);
}

STDMETHODIMP CEpochFileWriter::SetMode(DWORD)
{
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::GetMode(DWORD *)
{
    return S_OK;
}

// ---- INvFilter ----

STDMETHODIMP CEpochFileWriter::get_StartStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::get_CurrentStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_currentStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::get_EndStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_endStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::put_StartStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::put_CurrentStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::put_EndStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CEpochFileWriter::get_ZeroStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_zeroStamp;
    return S_OK;
}

STDMETHODIMP CEpochFileWriter::put_ZeroStamp(LONG)
{
    return E_NOTIMPL;
}

// ---- IEpochFileWriter ----

STDMETHODIMP CEpochFileWriter::Commit()
{
    NV_TRACE("CEpochFileWriter::Commit");
    HRESULT hr = S_OK;
    for (IEpochElement *pChannel : m_channels) {
        if (IEpochCommit *pCommit = Query<IEpochCommit>(pChannel, IID_IEpochCommit)) {
            hr = pCommit->Commit();
            pCommit->Release();
        }
    }
    if (m_pFileRoot) {
        if (IEpochCommit *pCommit = Query<IEpochCommit>(m_pFileRoot, IID_IEpochCommit)) {
            hr = pCommit->Commit();
            pCommit->Release();
        }
    }
    if (m_pEpochStore)
        return m_pEpochStore->Save();
    return hr;
}

STDMETHODIMP CEpochFileWriter::SetEpochStore(IEpochStore *pStore)
{
    if (!pStore)
        return E_POINTER;
    pStore->AddRef();
    ReleaseAndClear(m_pEpochStore);
    m_pEpochStore = pStore;
    return TakeRoot();
}
