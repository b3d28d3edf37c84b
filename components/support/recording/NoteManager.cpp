// The notes of a study: loading, filtering and walking them in stamp order.
#include "NoteManager.h"

#include "RecordingIo.h"

#include <Item.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

using namespace nvrec;

class CNote final : public INote {
public:
    CNote(LONG stamp, DWORD flags, const char *text, size_t textLength, std::unique_ptr<CKeyTree> data)
        : m_stamp(stamp), m_flags(flags), m_text(text, static_cast<int>(textLength)), m_data(std::move(data))
    {
    }
    LONG GetTime() const override { return m_stamp; }
    CString GetText() const override { return m_text; }
    CItem *GetItem(LPCTSTR pszKey) const override
    {
        if (!m_data || pszKey == nullptr)
            return nullptr;
        return m_data->GetAt(pszKey);
    }
    const CKeyTree *GetData() const override { return m_data.get(); }
    DWORD GetFlags() const override { return m_flags; }

private:
    LONG m_stamp;
    DWORD m_flags;
    CString m_text;
    std::unique_ptr<CKeyTree> m_data;
};

namespace {

// Parses a whole notes file. Every count and length is checked against the
// bytes that are left before it is used.
HRESULT ParseNotes(const unsigned char *p, size_t n, bool hideDeleted, std::vector<std::unique_ptr<CNote>> &out)
{
    out.clear();
    if (n < NV_ENT_PREFIX_SIZE || GetU32(p) != NV_ENT_MAGIC || GetU32(p + 4) != NV_ENT_VERSION)
        return NV_E_BAD_ENT_FILE;
    uint64_t count = GetU32(p + 8);
    size_t pos = NV_ENT_PREFIX_SIZE;
    if (count > (n - pos) / NV_ENT_MIN_RECORD_SIZE)
        return NV_E_BAD_ENT_FILE;
    out.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        if (n - pos < 12)
            return NV_E_BAD_ENT_FILE;
        LONG stamp = static_cast<LONG>(GetU32(p + pos));
        DWORD flags = GetU32(p + pos + 4);
        uint64_t textLength = GetU32(p + pos + 8);
        pos += 12;
        if ((flags & ~NV_NOTE_KNOWN_FLAGS) != 0 || textLength > INT_MAX || textLength > n - pos)
            return NV_E_BAD_ENT_FILE;
        const char *text = reinterpret_cast<const char *>(p + pos);
        if (std::memchr(text, '\0', static_cast<size_t>(textLength)) != nullptr)
            return NV_E_BAD_ENT_FILE;
        pos += static_cast<size_t>(textLength);
        if (n - pos < 4)
            return NV_E_BAD_ENT_FILE;
        uint64_t dataLength = GetU32(p + pos);
        pos += 4;
        if (dataLength > INT_MAX || dataLength > n - pos)
            return NV_E_BAD_ENT_FILE;
        std::unique_ptr<CKeyTree> data;
        if (dataLength > 0) {
            data = std::make_unique<CKeyTree>();
            if (!data->FromString(reinterpret_cast<const char *>(p + pos), static_cast<int>(dataLength)))
                return NV_E_BAD_ENT_FILE;
            pos += static_cast<size_t>(dataLength);
        }
        if (hideDeleted && (flags & NV_NOTE_DELETED) != 0)
            continue;
        out.push_back(std::make_unique<CNote>(stamp, flags, text, static_cast<size_t>(textLength), std::move(data)));
    }
    if (pos != n)
        return NV_E_BAD_ENT_FILE; // bytes after the last note
    std::stable_sort(out.begin(), out.end(),
                     [](const std::unique_ptr<CNote> &a, const std::unique_ptr<CNote> &b) {
                         return a->GetTime() < b->GetTime();
                     });
    return S_OK;
}

int CauseOf(HRESULT hr)
{
    switch (hr) {
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
        return CFileException::fileNotFound;
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
        return CFileException::badPath;
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
        return CFileException::accessDenied;
    case HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES):
        return CFileException::tooManyOpenFiles;
    case NV_E_BAD_ENT_FILE:
        return CFileException::invalidFile;
    case STG_E_READFAULT:
        return CFileException::hardIO;
    default:
        return CFileException::genericException;
    }
}

} // namespace

CNoteManager::CNoteManager() : m_bHideDeleted(FALSE), m_hrLoad(S_FALSE) {}

CNoteManager::~CNoteManager() = default;

void CNoteManager::setPath(LPCTSTR pszPath) { m_strPath = pszPath != nullptr ? pszPath : ""; }

INote *CNoteManager::GetNote(int nIndex) const
{
    if (nIndex < 0 || nIndex >= GetCount())
        return nullptr;
    return m_notes[static_cast<size_t>(nIndex)].get();
}

BOOL CNoteManager::LoadFromMemory(const void *pData, size_t cbData)
{
    try {
        m_notes.clear();
        static const unsigned char empty = 0;
        const unsigned char *p = pData != nullptr ? static_cast<const unsigned char *>(pData) : &empty;
        m_hrLoad = ParseNotes(p, pData != nullptr ? cbData : 0, m_bHideDeleted != FALSE, m_notes);
    } catch (const std::bad_alloc &) {
        m_hrLoad = E_OUTOFMEMORY;
    }
    if (FAILED(m_hrLoad))
        m_notes.clear();
    return SUCCEEDED(m_hrLoad) ? TRUE : FALSE;
}

BOOL CNoteManager::Load(CFileException *pError)
{
    m_notes.clear();
    try {
        std::string bytes;
        m_hrLoad = ReadWholeFile(m_strPath, bytes);
        if (SUCCEEDED(m_hrLoad))
            LoadFromMemory(bytes.data(), bytes.size());
    } catch (const std::bad_alloc &) {
        m_hrLoad = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(m_hrLoad))
        return TRUE;
    m_notes.clear();
    if (pError != nullptr) {
        pError->m_cause = CauseOf(m_hrLoad);
        pError->m_lOsError = HRESULT_FACILITY(m_hrLoad) == FACILITY_WIN32 ? HRESULT_CODE(m_hrLoad) : -1;
        pError->m_strFileName = m_strPath;
    }
    return FALSE;
}

CNoteFilter::CNoteFilter(LPCTSTR pszText, LPCTSTR pszDataKey, BOOL bSkipDeleted)
    : m_text(pszText != nullptr ? pszText : ""), m_dataKey(pszDataKey != nullptr ? pszDataKey : ""),
      m_bSkipDeleted(bSkipDeleted)
{
}

BOOL CNoteFilter::Accepts(const INote &note) const
{
    if (m_bSkipDeleted && note.IsDeleted())
        return FALSE;
    if (!m_text.empty() && note.GetText() != m_text.c_str())
        return FALSE;
    if (!m_dataKey.empty() && note.GetItem(m_dataKey.c_str()) == nullptr)
        return FALSE;
    return TRUE;
}

CNoteMapIterator::CNoteMapIterator(const CNoteManager *pManager, LONG nFrom, LONG nTo, const CNoteFilter *pFilter,
                                   int nStartMode)
    : m_pManager(pManager), m_filter(pFilter != nullptr ? *pFilter : CNoteFilter(nullptr, nullptr, FALSE)),
      m_bHasFilter(pFilter != nullptr), m_nStartMode(nStartMode), m_nFirst(0), m_nEnd(0), m_nPos(-1)
{
    if (m_pManager != nullptr && nFrom <= nTo) {
        const auto &notes = m_pManager->m_notes;
        auto first = std::lower_bound(notes.begin(), notes.end(), nFrom,
                                      [](const std::unique_ptr<CNote> &a, LONG v) { return a->GetTime() < v; });
        auto end = std::upper_bound(first, notes.end(), nTo,
                                    [](LONG v, const std::unique_ptr<CNote> &a) { return v < a->GetTime(); });
        m_nFirst = static_cast<int>(first - notes.begin());
        m_nEnd = static_cast<int>(end - notes.begin());
    }
    Reset();
}

int CNoteMapIterator::Seek(int nPos, int nStep) const
{
    for (; nPos >= m_nFirst && nPos < m_nEnd; nPos += nStep) {
        if (!m_bHasFilter || m_filter.Accepts(*m_pManager->m_notes[static_cast<size_t>(nPos)]))
            return nPos;
    }
    return -1;
}

void CNoteMapIterator::Reset()
{
    m_nPos = -1;
    if (m_nFirst >= m_nEnd)
        return;
    if (m_nStartMode == NV_NOTE_START_FIRST)
        m_nPos = Seek(m_nFirst, 1);
    else if (m_nStartMode == NV_NOTE_START_LAST)
        m_nPos = Seek(m_nEnd - 1, -1);
}

void CNoteMapIterator::Next()
{
    if (m_nPos < 0)
        return;
    m_nPos = m_nStartMode == NV_NOTE_START_LAST ? Seek(m_nPos - 1, -1) : Seek(m_nPos + 1, 1);
}

INote *CNoteMapIterator::GetCurrent() const
{
    if (m_nPos < 0)
        return nullptr;
    return m_pManager->m_notes[static_cast<size_t>(m_nPos)].get();
}
