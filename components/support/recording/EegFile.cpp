// CHeader and CEegFile: the study file's fixed part and its settings string.
#include "EegFile.h"

#include "RecordingIo.h"

#include <new>
#include <sys/stat.h>

using namespace nvrec;

CHeader::CHeader() { Clear(); }

void CHeader::Clear()
{
    m_dwMagic = 0;
    m_dwVersion = 0;
    m_ullFileLength = 0;
    m_ullSettingsOffset = 0;
    m_ullSettingsLength = 0;
}

CEegFile::CEegFile(CHeader &header) : m_pHeader(&header), m_hrOpen(S_OK) {}

CEegFile::CEegFile(CHeader *pHeader) : m_pHeader(pHeader != nullptr ? pHeader : &m_ownHeader), m_hrOpen(S_OK) {}

CEegFile::~CEegFile() = default;

static void FillError(CFileException *pError, int cause, LONG osError, LPCTSTR name)
{
    if (pError == nullptr)
        return;
    pError->m_cause = cause;
    pError->m_lOsError = osError;
    pError->m_strFileName = name != nullptr ? name : "";
}

BOOL CEegFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError, void *pReserved)
{
    if (pReserved != nullptr) {
        Abort();
        m_pHeader->Clear();
        m_hrOpen = E_INVALIDARG;
        FillError(pError, CFileException::genericException, ERROR_INVALID_PARAMETER, lpszFileName);
        return FALSE;
    }
    return Open(lpszFileName, nOpenFlags, pError);
}

BOOL CEegFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError)
{
    Abort(); // a reopened object starts closed
    m_pHeader->Clear();
    if ((nOpenFlags & (modeWrite | modeReadWrite | modeCreate | modeNoTruncate)) != 0 || lpszFileName == nullptr) {
        m_hrOpen = E_INVALIDARG;
        FillError(pError, CFileException::accessDenied, ERROR_INVALID_PARAMETER, lpszFileName);
        return FALSE;
    }
    // Opening a FIFO or a device for reading could wait for ever; only a
    // regular file (or a missing one, reported by the open) goes on.
    struct stat st {};
    if (::stat(lpszFileName, &st) == 0 && !S_ISREG(st.st_mode)) {
        m_hrOpen = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        FillError(pError, CFileException::accessDenied, ERROR_ACCESS_DENIED, lpszFileName);
        return FALSE;
    }
    CFileException local;
    CFileException *pErr = pError != nullptr ? pError : &local;
    if (!CFile::Open(lpszFileName, nOpenFlags, pErr)) {
        m_hrOpen = pErr->m_lOsError > 0 ? HRESULT_FROM_WIN32((unsigned long)pErr->m_lOsError)
                                        : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    m_hrOpen = CheckFixedPart();
    if (FAILED(m_hrOpen)) {
        Abort();
        m_pHeader->Clear();
        if (m_hrOpen == NV_E_BAD_EEG_FILE)
            FillError(pError, CFileException::invalidFile, ERROR_BAD_FORMAT, lpszFileName);
        else
            FillError(pError, CFileException::hardIO, ERROR_READ_FAULT, lpszFileName);
        return FALSE;
    }
    return TRUE;
}

HRESULT CEegFile::CheckFixedPart()
{
    try {
        ULONGLONG fileLength = GetLength();
        SeekToBegin();
        // Magic, version and the longest length prefix.
        unsigned char start[NV_EEG_PREFIX_SIZE + 15];
        UINT got = 0;
        while (got < sizeof start) {
            UINT n = CFile::Read(start + got, (UINT)sizeof start - got);
            if (n == 0)
                break;
            got += n;
        }
        if (got < NV_EEG_PREFIX_SIZE || !NvIsStudyHeaderStart(start, got))
            return NV_E_BAD_EEG_FILE;
        uint64_t length = 0;
        size_t prefixSize = 0;
        if (GetStringLength(start + NV_EEG_PREFIX_SIZE, got - NV_EEG_PREFIX_SIZE, &length, &prefixSize) !=
            PrefixResult::ok)
            return NV_E_BAD_EEG_FILE;
        ULONGLONG before = NV_EEG_PREFIX_SIZE + prefixSize;
        if (fileLength < before || length != fileLength - before)
            return NV_E_BAD_EEG_FILE; // the string must fill the rest of the file exactly
        Seek(NV_EEG_PREFIX_SIZE, begin);
        m_pHeader->m_dwMagic = GetU32(start);
        m_pHeader->m_dwVersion = GetU32(start + 4);
        m_pHeader->m_ullFileLength = fileLength;
        m_pHeader->m_ullSettingsOffset = NV_EEG_PREFIX_SIZE;
        m_pHeader->m_ullSettingsLength = length;
        return S_OK;
    } catch (CException *e) {
        e->Delete();
        return STG_E_READFAULT;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}

UINT CEegFile::Read(void *lpBuf, UINT nCount)
{
    if (m_hFile == hFileNull)
        return 0;
    return CFile::Read(lpBuf, nCount);
}

HRESULT CEegFile::ReadSettingsText(CString &text)
{
    text.Empty();
    if (m_hFile == hFileNull)
        return FAILED(m_hrOpen) ? m_hrOpen : E_HANDLE;
    try {
        Seek((LONGLONG)m_pHeader->m_ullSettingsOffset, begin);
        CArchive ar(this, CArchive::load, 4096);
        ar >> text;
        ar.Close();
        return S_OK;
    } catch (CArchiveException *e) {
        e->Delete();
        text.Empty();
        return NV_E_BAD_EEG_FILE;
    } catch (CMemoryException *e) {
        e->Delete();
        text.Empty();
        return E_OUTOFMEMORY;
    } catch (CException *e) {
        e->Delete();
        text.Empty();
        return STG_E_READFAULT;
    } catch (const std::bad_alloc &) {
        text.Empty();
        return E_OUTOFMEMORY;
    }
}

HRESULT NvReadStudyHeaderText(const char *path, CString &text)
{
    text.Empty();
    try {
        CHeader header;
        CEegFile file(header);
        if (!file.Open(path, CFile::modeRead, nullptr, nullptr))
            return file.GetOpenResult();
        HRESULT hr = file.ReadSettingsText(text);
        file.Abort();
        return hr;
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
}
