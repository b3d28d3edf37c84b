// CFile on a host file descriptor, and CMemFile on a memory block.
#include "afx.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif

const HANDLE CFile::hFileNull = INVALID_HANDLE_VALUE;

namespace {

// Many-to-one: EDQUOT and EFBIG count as disk full along with ENOSPC, so the errno cannot be
// recovered from the result. An errno with no case of its own becomes ERROR_GEN_FAILURE, which
// OsErrorToException then reports as hardIO.
LONG ErrnoToOsError(int e)
{
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EIO: return ERROR_GEN_FAILURE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ETXTBSY:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EDEADLK:
    case ENOLCK: return ERROR_LOCK_VIOLATION;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

// A missing file in an existing directory is "file not found"; a missing
// directory on the way is "path not found", as Windows reports them.
LONG MissingFileError(const char *path)
{
    std::string dir(path);
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    // "/a/b.txt" is cut to "/a". For "/b.txt" the slash is at 0, and one character is kept so that
    // the root is checked and not an empty path.
    dir.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

[[noreturn]] void ThrowLastErrno(const CString &name)
{
    // Saved before the name is converted, since any later library call may change errno.
    int e = errno;
    CFileException::ThrowErrno(e, name.IsEmpty() ? nullptr : (LPCTSTR)name);
}

// Reading a file opened only for writing, or the other way round, is
// "access denied", as on Windows; the host reports a bad descriptor.
[[noreturn]] void ThrowTransferErrno(const CString &name)
{
    // Read and Write have already turned away a closed file, so EBADF here is taken to mean that
    // the descriptor lacks the needed access mode.
    if (errno == EBADF)
        CFileException::ThrowOsError(ERROR_ACCESS_DENIED, name.IsEmpty() ? nullptr : (LPCTSTR)name);
    ThrowLastErrno(name);
}

CString NamePart(const CString &path)
{
    // Either separator counts and the later one wins. With neither present both searches give -1,
    // so Mid(0) returns the whole path; a path ending in a separator gives an empty name.
    int cut = std::max(path.ReverseFind('/'), path.ReverseFind('\\'));
    return path.Mid(cut + 1);
}

} // namespace

// Goes through the OS code, so a cause derived from an errno agrees with one derived from the
// matching Windows error.
int CFileException::ErrnoToException(int nErrno) { return OsErrorToException(ErrnoToOsError(nErrno)); }

// Picks the portable cause for an OS error. For example ENAMETOOLONG becomes
// ERROR_FILENAME_EXCED_RANGE and then badPath. Codes without a case, such as
// ERROR_INVALID_PARAMETER, end as genericException, so m_lOsError is where the detail survives.
int CFileException::OsErrorToException(LONG lOsError)
{
    switch (lOsError) {
    case ERROR_SUCCESS: return none;
    case ERROR_FILE_NOT_FOUND: return fileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return accessDenied;
    case ERROR_INVALID_HANDLE: return invalidFile;
    case ERROR_NEGATIVE_SEEK: return badSeek;
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE: return hardIO;
    case ERROR_SHARING_VIOLATION: return sharingViolation;
    case ERROR_LOCK_VIOLATION: return lockViolation;
    case ERROR_DISK_FULL: return diskFull;
    case ERROR_HANDLE_EOF: return endOfFile;
    default: return genericException;
    }
}

void CFileException::ThrowErrno(int nErrno, LPCTSTR lpszFileName)
{
    LONG os = ErrnoToOsError(nErrno);
    AfxThrowFileException(OsErrorToException(os), os, lpszFileName);
}

void CFileException::ThrowOsError(LONG lOsError, LPCTSTR lpszFileName)
{
    AfxThrowFileException(OsErrorToException(lOsError), lOsError, lpszFileName);
}

// ---- CFile ----

CFile::CFile() : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {}

// The handle is borrowed: with m_bCloseOnDelete FALSE the destructor leaves it open. An explicit
// Close or Abort, or a new Open, still closes it.
CFile::CFile(HANDLE hFile) : m_hFile(hFile), m_bCloseOnDelete(FALSE) {}

CFile::CFile(LPCTSTR lpszFileName, UINT nOpenFlags) : m_hFile(hFileNull), m_bCloseOnDelete(FALSE)
{
    // Open reports failure through err and a return value; the constructor turns that into an
    // exception. Nothing leaks when it throws, because a failed Open leaves no descriptor behind.
    CFileException err;
    if (!Open(lpszFileName, nOpenFlags, &err))
        AfxThrowFileException(err.m_cause, err.m_lOsError, err.m_strFileName);
}

// Closes an owned descriptor through Abort, which drops a close error where Close would throw.
// Code that must know whether closing worked has to call Close first.
CFile::~CFile()
{
    if (m_hFile != hFileNull && m_bCloseOnDelete)
        CFile::Abort();
}

// The handle value is the descriptor number itself, and Open makes the opposite cast. Descriptor 0
// is valid, so "is it open" must be tested against hFileNull and not against null.
int CFile::Fd() const { return (int)(intptr_t)m_hFile; }

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError)
{
    // Reopening drops the file that was open.
    if (m_hFile != hFileNull)
        CFile::Abort();

    // Holds the first failure. The later steps run while it is still ERROR_SUCCESS, so the caller
    // gets the earliest cause, and fd stays -1 unless the open succeeds.
    LONG os = ERROR_SUCCESS;
    // O_CLOEXEC keeps the descriptor from being inherited by programs started through exec.
    int flags = O_CLOEXEC;
    // The low two bits select the access mode, and a value that matches none of the three is
    // refused. Apart from these, modeCreate and modeNoTruncate, the flag bits have no effect here.
    switch (nOpenFlags & 3) {
    case modeRead: flags |= O_RDONLY; break;
    case modeWrite: flags |= O_WRONLY; break;
    case modeReadWrite: flags |= O_RDWR; break;
    default: os = ERROR_INVALID_PARAMETER; break;
    }
    // modeCreate alone empties an existing file; together with modeNoTruncate it keeps the
    // content. modeNoTruncate without modeCreate changes nothing.
    if (nOpenFlags & modeCreate)
        flags |= (nOpenFlags & modeNoTruncate) ? O_CREAT : (O_CREAT | O_TRUNC);

    int fd = -1;
    if (os == ERROR_SUCCESS && (lpszFileName == nullptr || *lpszFileName == '\0'))
        os = ERROR_PATH_NOT_FOUND;
    if (os == ERROR_SUCCESS) {
        // A signal can interrupt the open before it completes, so that case is tried again. The
        // 0666 permissions are narrowed by the process umask.
        do {
            fd = ::open(lpszFileName, flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            int e = errno;
            // ENOENT needs a second look, because the host uses it both for an absent file and for
            // an absent directory on the way.
            os = e == ENOENT ? MissingFileError(lpszFileName) : ErrnoToOsError(e);
        }
    }
    if (fd >= 0) {
        // A directory is not a file, as on Windows.
        struct stat st;
        // The host lets a directory be opened for reading, so the check has to follow the open.
        // Opening one for writing already fails with EISDIR, which maps to the same error code.
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            fd = -1;
            os = ERROR_ACCESS_DENIED;
        }
    }
    // The object stays closed on failure, even if it held an open file before the call. pError is
    // optional; without it the caller learns only that the open failed.
    if (fd < 0) {
        if (pError != nullptr) {
            pError->m_cause = CFileException::OsErrorToException(os);
            pError->m_lOsError = os;
            pError->m_strFileName = lpszFileName;
        }
        return FALSE;
    }
    m_hFile = (HANDLE)(intptr_t)fd;
    m_bCloseOnDelete = TRUE;
    m_strFileName = lpszFileName;
    return TRUE;
}

// Keeps reading until nCount bytes have arrived or the file ends, so a short count means end of
// file and not a slow pipe. A zero count returns before the handle check and so succeeds on a
// closed file. An error after some bytes throws without reporting how many were read.
UINT CFile::Read(void *lpBuf, UINT nCount)
{
    if (nCount == 0)
        return 0;
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    size_t done = 0;
    while (done < nCount) {
        ssize_t n = ::read(Fd(), (char *)lpBuf + done, nCount - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowTransferErrno(m_strFileName);
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (UINT)done;
}

// Returns only when all nCount bytes have been accepted. If the host takes 60 of 100 bytes, the
// next round sends the other 40 from offset 60. When an error throws midway, the part already
// written stays in the file.
void CFile::Write(const void *lpBuf, UINT nCount)
{
    if (nCount == 0)
        return;
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    size_t done = 0;
    while (done < nCount) {
        ssize_t n = ::write(Fd(), (const char *)lpBuf + done, nCount - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowTransferErrno(m_strFileName);
        }
        // Accepting no bytes would make the loop spin forever, so it is reported as a full disk.
        if (n == 0)
            CFileException::ThrowOsError(ERROR_DISK_FULL, m_strFileName);
        done += (size_t)n;
    }
}

ULONGLONG CFile::Seek(LONGLONG lOff, UINT nFrom)
{
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    // The -1 marks an unknown origin; the host's SEEK_ constants are not negative, so it cannot be
    // confused with them.
    int whence = nFrom == begin ? SEEK_SET : nFrom == current ? SEEK_CUR : nFrom == end ? SEEK_END : -1;
    if (whence < 0)
        CFileException::ThrowOsError(ERROR_INVALID_PARAMETER, m_strFileName);
    off_t pos = ::lseek(Fd(), (off_t)lOff, whence);
    if (pos < 0) {
        // The origin was checked above, so EINVAL is put down to the resulting offset, typically
        // one before the start of the file.
        if (errno == EINVAL)
            CFileException::ThrowOsError(ERROR_NEGATIVE_SEEK, m_strFileName);
        ThrowLastErrno(m_strFileName);
    }
    return (ULONGLONG)pos;
}

ULONGLONG CFile::GetPosition() const
{
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    // Moving by zero from the current place reads the position without changing it.
    off_t pos = ::lseek(Fd(), 0, SEEK_CUR);
    if (pos < 0)
        ThrowLastErrno(m_strFileName);
    return (ULONGLONG)pos;
}

ULONGLONG CFile::GetLength() const
{
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    // The size comes from the descriptor's status, so the file position is not disturbed, as it
    // would be by seeking to the end.
    struct stat st;
    if (fstat(Fd(), &st) != 0)
        ThrowLastErrno(m_strFileName);
    return (ULONGLONG)st.st_size;
}

void CFile::SetLength(ULONGLONG dwNewLen)
{
    if (m_hFile == hFileNull)
        CFileException::ThrowOsError(ERROR_INVALID_HANDLE, m_strFileName);
    // off_t is signed, so a larger value would not survive the cast below.
    if (dwNewLen > (ULONGLONG)std::numeric_limits<off_t>::max())
        CFileException::ThrowOsError(ERROR_INVALID_PARAMETER, m_strFileName);
    int rc;
    do {
        // Growing fills the new range with zeros. The file position is left alone, even past a
        // shortened end; CMemFile::SetLength pulls its position back instead.
        rc = ftruncate(Fd(), (off_t)dwNewLen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        ThrowLastErrno(m_strFileName);
}

void CFile::Flush()
{
    if (m_hFile == hFileNull)
        return;
    // Pipes and other special files cannot be synced: nothing to commit.
    if (fsync(Fd()) != 0 && errno != EINVAL && errno != EROFS)
        ThrowLastErrno(m_strFileName);
}

void CFile::Close()
{
    if (m_hFile == hFileNull)
        return;
    int fd = Fd();
    // The name is copied because the member is emptied before an error can be thrown. The handle
    // is cleared before close() for the same reason: after an exception the object must count as
    // closed, or the destructor would close a descriptor number that may already be in use
    // elsewhere.
    CString name = m_strFileName;
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    m_strFileName.Empty();
    // close() releases the descriptor even when it reports an error.
    if (::close(fd) != 0 && errno != EINTR)
        ThrowLastErrno(name);
}

// Same end state as Close, but a close error is ignored. This lets the destructor and a reopening
// Open use it. Calling it on a closed file does nothing.
void CFile::Abort()
{
    if (m_hFile == hFileNull)
        return;
    ::close(Fd());
    m_hFile = hFileNull;
    m_bCloseOnDelete = FALSE;
    m_strFileName.Empty();
}

CString CFile::GetFilePath() const { return m_strFileName; }

CString CFile::GetFileName() const { return NamePart(m_strFileName); }

CString CFile::GetFileTitle() const
{
    CString name = GetFileName();
    int dot = name.ReverseFind('.');
    // The test is above zero so that a name starting with its only dot, like ".profile", is kept
    // whole. "a.tar.gz" gives "a.tar".
    return dot > 0 ? name.Left(dot) : name;
}

// Changes only the stored name, which the getters and the error reports use; nothing is renamed on
// disk.
void CFile::SetFilePath(LPCTSTR lpszNewName) { m_strFileName = lpszNewName; }

void CFile::Remove(LPCTSTR lpszFileName)
{
    if (lpszFileName == nullptr || *lpszFileName == '\0')
        CFileException::ThrowOsError(ERROR_PATH_NOT_FOUND, lpszFileName);
    if (::unlink(lpszFileName) != 0) {
        int e = errno;
        if (e == ENOENT)
            CFileException::ThrowOsError(MissingFileError(lpszFileName), lpszFileName);
        CFileException::ThrowErrno(e, lpszFileName);
    }
}

void CFile::Rename(LPCTSTR lpszOldName, LPCTSTR lpszNewName)
{
    if (lpszOldName == nullptr || *lpszOldName == '\0' || lpszNewName == nullptr || *lpszNewName == '\0')
        CFileException::ThrowOsError(ERROR_PATH_NOT_FOUND, lpszOldName);
    // The host's rename replaces an existing file at the new name.
    if (::rename(lpszOldName, lpszNewName) != 0) {
        int e = errno;
        if (e == ENOENT)
            CFileException::ThrowOsError(MissingFileError(lpszOldName), lpszOldName);
        CFileException::ThrowErrno(e, lpszOldName);
    }
}

// ---- CMemFile ----

CMemFile::CMemFile(UINT nGrowBytes)
    : m_lpBuffer(nullptr), m_nBufferSize(0), m_nFileSize(0), m_nPosition(0), m_nGrowBytes(nGrowBytes),
      m_bOwnsBuffer(true)
{
}

// Delegating first gives the members a valid empty state, which Attach needs because it begins
// with Abort, and Abort reads the block pointer and the ownership flag.
CMemFile::CMemFile(BYTE *lpBuffer, UINT nBufferSize, UINT nGrowBytes) : CMemFile(0)
{
    Attach(lpBuffer, nBufferSize, nGrowBytes);
}

CMemFile::~CMemFile() { CMemFile::Abort(); }

// Releases the previous block if it was owned, then borrows the new one: the caller keeps
// ownership and must keep it alive while it is attached.
void CMemFile::Attach(BYTE *lpBuffer, UINT nBufferSize, UINT nGrowBytes)
{
    CMemFile::Abort();
    m_lpBuffer = lpBuffer;
    m_nBufferSize = lpBuffer != nullptr ? nBufferSize : 0;
    // A fixed block is the file's content; a growable one starts empty.
    m_nFileSize = nGrowBytes == 0 ? m_nBufferSize : 0;
    m_nPosition = 0;
    m_nGrowBytes = nGrowBytes;
    m_bOwnsBuffer = false;
}

// Hands the block to the caller and leaves an empty file that keeps its growth step. A block that
// Grow allocated must be released with free(); an attached block that never grew is returned as it
// was given.
BYTE *CMemFile::Detach()
{
    BYTE *p = m_lpBuffer;
    m_lpBuffer = nullptr;
    m_nBufferSize = m_nFileSize = m_nPosition = 0;
    m_bOwnsBuffer = true;
    return p;
}

// There is no path behind a memory file, so this fails every time and leaves the current content
// untouched.
BOOL CMemFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError)
{
    (void)nOpenFlags;
    if (pError != nullptr) {
        pError->m_cause = CFileException::genericException;
        pError->m_lOsError = ERROR_NOT_SUPPORTED;
        pError->m_strFileName = lpszFileName;
    }
    return FALSE;
}

// Makes room for nNewSize bytes without changing the file size or position. The new bytes are
// uninitialised, so the callers clear any gap themselves.
void CMemFile::Grow(size_t nNewSize)
{
    if (nNewSize <= m_nBufferSize)
        return;
    if (m_nGrowBytes == 0)
        AfxThrowMemoryException();
    size_t step = m_nGrowBytes;
    // Grows by at least one step, then rounds up to a multiple of it. With step 1024, an empty
    // buffer and 1500 bytes needed, size is 1500 and is rounded to 2048.
    size_t size = std::max(nNewSize, m_nBufferSize + step);
    size = (size + step - 1) / step * step;
    BYTE *p;
    if (m_bOwnsBuffer) {
        p = (BYTE *)realloc(m_lpBuffer, size);
    } else {
        // An attached block is the caller's and must not go to realloc. Its content is copied, the
        // caller's block is left unfreed, and from here on the file owns the copy.
        p = (BYTE *)malloc(size);
        if (p != nullptr && m_nFileSize > 0)
            memcpy(p, m_lpBuffer, m_nFileSize);
    }
    // The members are still unchanged, and a failed realloc leaves the old block valid, so the
    // content survives this exception.
    if (p == nullptr)
        AfxThrowMemoryException();
    m_lpBuffer = p;
    m_nBufferSize = size;
    m_bOwnsBuffer = true;
}

UINT CMemFile::Read(void *lpBuf, UINT nCount)
{
    // Also covers a position that Seek put past the end; without it the subtraction below would
    // wrap around.
    if (nCount == 0 || m_nPosition >= m_nFileSize)
        return 0;
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    size_t n = std::min((size_t)nCount, m_nFileSize - m_nPosition);
    memcpy(lpBuf, m_lpBuffer + m_nPosition, n);
    m_nPosition += n;
    return (UINT)n;
}

void CMemFile::Write(const void *lpBuf, UINT nCount)
{
    if (nCount == 0)
        return;
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    size_t end = m_nPosition + nCount;
    Grow(end);
    // Seek may have gone past the end, and the gap can hold uninitialised or old bytes. With size
    // 10, position 15 and 4 bytes to write, bytes 10 to 14 are cleared and the size becomes 19.
    if (m_nPosition > m_nFileSize)
        memset(m_lpBuffer + m_nFileSize, 0, m_nPosition - m_nFileSize);
    memmove(m_lpBuffer + m_nPosition, lpBuf, nCount);
    m_nPosition = end;
    m_nFileSize = std::max(m_nFileSize, end);
}

ULONGLONG CMemFile::Seek(LONGLONG lOff, UINT nFrom)
{
    // The -1 marks an unknown origin. A target past the end is accepted and does not change the
    // size; a later Write fills the gap.
    LONGLONG base = nFrom == begin ? 0 : nFrom == current ? (LONGLONG)m_nPosition
                                     : nFrom == end       ? (LONGLONG)m_nFileSize
                                                          : -1;
    if (base < 0)
        CFileException::ThrowOsError(ERROR_INVALID_PARAMETER);
    LONGLONG pos;
    // Catches a sum that overflows as well as a target before the start. The position is stored
    // only after both tests.
    if (__builtin_add_overflow(base, lOff, &pos) || pos < 0)
        CFileException::ThrowOsError(ERROR_NEGATIVE_SEEK);
    m_nPosition = (size_t)pos;
    return (ULONGLONG)pos;
}

ULONGLONG CMemFile::GetPosition() const { return m_nPosition; }

ULONGLONG CMemFile::GetLength() const { return m_nFileSize; }

void CMemFile::SetLength(ULONGLONG dwNewLen)
{
    // Refuses lengths beyond what could be allocated before the value is narrowed to size_t.
    if (dwNewLen > (ULONGLONG)SIZE_MAX / 2)
        AfxThrowMemoryException();
    size_t n = (size_t)dwNewLen;
    if (n > m_nFileSize) {
        Grow(n);
        memset(m_lpBuffer + m_nFileSize, 0, n - m_nFileSize);
    }
    // Shrinking keeps the block and its old bytes, which is why growing clears the range again.
    // The position is pulled back so that it does not lie past the new end.
    m_nFileSize = n;
    m_nPosition = std::min(m_nPosition, n);
}

void CMemFile::Flush() {}

// Closing discards the content; call Detach first to keep it.
void CMemFile::Close() { CMemFile::Abort(); }

// Frees the block only if the file owns it, then returns to the empty owned state, so a second
// call is harmless. m_nGrowBytes is kept, and a growable file can be written again afterwards.
void CMemFile::Abort()
{
    if (m_bOwnsBuffer)
        free(m_lpBuffer);
    m_lpBuffer = nullptr;
    m_nBufferSize = m_nFileSize = m_nPosition = 0;
    m_bOwnsBuffer = true;
}
