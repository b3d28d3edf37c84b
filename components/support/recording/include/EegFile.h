/* CHeader and CEegFile: reading the study file (".eeg").
 *
 * The study file starts with the magic "NVEG" and a version (StudyHeaderFormat.h),
 * followed by the study settings as one archived string (key-tree text).
 * The usual way to read it:
 *
 *     CHeader header;
 *     CEegFile file(header);
 *     file.Open(path, 0, nullptr, nullptr);      // read; position at the string
 *     CArchive ar(&file, CArchive::load, 4096);
 *     CString text;
 *     ar >> text;                                 // may throw, see below
 *     ar.Close();
 *     file.Close();
 *
 * Open checks the magic, the version and that the archived string with its
 * length prefix fills the rest of the file exactly; a file that is missing,
 * of another kind, too short or too long fails (FALSE, *pError filled) and is
 * left closed. Reading from a closed CEegFile gives no bytes, so a loading
 * archive on a file whose Open failed throws CArchiveException* (endOfFile)
 * instead of touching a bad descriptor.
 *
 * Exceptions while reading the string through an archive: CArchiveException*
 * (endOfFile: truncated string or a file whose Open failed; genericException:
 * a string stored as 16-bit text), CFileException* (an I/O error of the
 * host), CMemoryException* (no memory). Open itself never throws;
 * ReadSettingsText catches everything and answers with an HRESULT.
 *
 * Ownership: the CEegFile borrows its CHeader, which must outlive it, and
 * fills it on a successful Open. One thread uses a file at a time. */
#ifndef NV_EEG_FILE_H
#define NV_EEG_FILE_H

#include "StudyHeaderFormat.h"

#include <afx.h>

#define NVRECORDING_API __attribute__((visibility("default")))

/* What Open found in the study file's fixed part. */
class NVRECORDING_API CHeader {
public:
    CHeader();
    void Clear();

    DWORD m_dwMagic;              /* NV_EEG_MAGIC after a good Open */
    DWORD m_dwVersion;            /* NV_EEG_VERSION after a good Open */
    ULONGLONG m_ullFileLength;    /* bytes in the file */
    ULONGLONG m_ullSettingsOffset;/* where the archived string starts (8) */
    ULONGLONG m_ullSettingsLength;/* characters of the settings text */
};

class NVRECORDING_API CEegFile : public CFile {
public:
    explicit CEegFile(CHeader &header);
    explicit CEegFile(CHeader *pHeader);
    ~CEegFile() override;

    /* Opens the study file for reading (nOpenFlags must be a read mode,
     * i.e. 0 possibly with share or type bits; write modes fail). pReserved
     * must be null. Never throws. */
    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError, void *pReserved);
    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError = nullptr) override;

    /* No bytes from a closed file (so archives see the end of the file). */
    UINT Read(void *lpBuf, UINT nCount) override;

    /* After a good Open: reads the settings string through a loading archive
     * and leaves the file at its end. S_OK, NV_E_BAD_EEG_FILE (truncated or
     * not 8-bit text), E_OUTOFMEMORY, STG_E_READFAULT; never throws. */
    HRESULT ReadSettingsText(CString &text);

    /* Why the last Open failed (S_OK after a good one). */
    HRESULT GetOpenResult() const { return m_hrOpen; }

    CHeader &GetHeader() const { return *m_pHeader; }

private:
    HRESULT CheckFixedPart();

    CHeader *m_pHeader;
    CHeader m_ownHeader; /* used when constructed on a null header */
    HRESULT m_hrOpen;
};

/* Opens a study file and reads its settings text in one step (for tools).
 * S_OK, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and the like, NV_E_BAD_EEG_FILE. */
NVRECORDING_API HRESULT NvReadStudyHeaderText(const char *path, CString &text);

#endif
