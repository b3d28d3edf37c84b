// CObject and the framework's exception classes.
#include "afx.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

// Supplies the root object's defaults and the exceptions that the framework throws by pointer. The
// AfxThrow functions create them with CException's operator new, which records each address in a
// shared set guarded by a mutex. A handler ends by calling Delete, which frees the object only if
// its address is in that set. Message texts are picked from the cause code and copied into the
// caller's buffer by CopyMessage, and ReportError prints the result to stderr.
CObject::~CObject() = default;

// The base object has no state to store or load.
void CObject::Serialize(CArchive &ar) { (void)ar; }

namespace {

BOOL CopyMessage(const char *text, LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext)
{
    // Cleared before the buffer is checked, so the caller gets a defined value even when FALSE is
    // returned.
    if (pnHelpContext != nullptr)
        *pnHelpContext = 0;
    if (lpszError == nullptr || nMaxError == 0)
        return FALSE;
    size_t n = strlen(text);
    // Cuts the text to leave room for the terminator: a buffer of 5 receives "Out " from "Out of
    // memory."
    if (n >= nMaxError)
        n = nMaxError - 1;
    memcpy(lpszError, text, n);
    lpszError[n] = '\0';
    return TRUE;
}

// Returns string literals, so the pointer stays good after the call. Codes without a case get the
// general text.
const char *FileCauseText(int cause)
{
    switch (cause) {
    case CFileException::none: return "No error occurred.";
    case CFileException::fileNotFound: return "The file could not be located.";
    case CFileException::badPath: return "All or part of the path is invalid.";
    case CFileException::tooManyOpenFiles: return "The permitted number of open files was exceeded.";
    case CFileException::accessDenied: return "The file could not be accessed.";
    case CFileException::invalidFile: return "There was an attempt to use an invalid file handle.";
    case CFileException::removeCurrentDir: return "The current working directory cannot be removed.";
    case CFileException::directoryFull: return "There are no more directory entries.";
    case CFileException::badSeek: return "There was an error trying to set the file pointer.";
    case CFileException::hardIO: return "There was a hardware error.";
    case CFileException::sharingViolation: return "A sharing violation occurred.";
    case CFileException::lockViolation: return "There was an attempt to lock a region that was already locked.";
    case CFileException::diskFull: return "The disk is full.";
    case CFileException::endOfFile: return "The end of file was reached.";
    default: return "An unspecified error occurred.";
    }
}

const char *ArchiveCauseText(int cause)
{
    switch (cause) {
    case CArchiveException::none: return "No error occurred.";
    // Matches StoreBytes in the archive code, which throws readOnly when the archive is loading;
    // writeOnly is the reverse case.
    case CArchiveException::readOnly: return "Tried to write to an archive opened for loading.";
    case CArchiveException::endOfFile: return "Reached end of file while reading an object.";
    case CArchiveException::writeOnly: return "Tried to read from an archive opened for storing.";
    case CArchiveException::badIndex: return "Invalid file format.";
    case CArchiveException::badClass: return "Tried to read an object into an object of the wrong type.";
    case CArchiveException::badSchema: return "Tried to read an object with a different version of the class.";
    default: return "An unspecified error occurred.";
    }
}

} // namespace

namespace {

// Exception objects made by CException's operator new: only those may be
// freed by Delete. Never destroyed, so it outlives every exception.
struct HeapExceptions {
    // Held for each access to live, since exceptions can be created and released on several
    // threads at once.
    std::mutex lock;
    std::unordered_set<const void *> live;
};

HeapExceptions &Heap()
{
    // Created on first use; the language makes that initialization run once even when threads race
    // for it.
    static HeapExceptions *h = new HeapExceptions;
    return *h;
}

} // namespace

// Registers the address before the constructor runs. If the constructor throws, the matching
// operator delete takes the entry out again.
void *CException::operator new(size_t nSize)
{
    void *p = ::operator new(nSize);
    // Recording the address can itself fail for lack of memory. The block is then returned, so it
    // neither leaks nor stays half registered.
    try {
        std::lock_guard<std::mutex> g(Heap().lock);
        Heap().live.insert(p);
    } catch (...) {
        ::operator delete(p);
        throw;
    }
    return p;
}

void CException::operator delete(void *p) noexcept
{
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(Heap().lock);
        // The entry must go before the memory does. Otherwise another thread could be given the
        // same address and register it, only to have its new entry erased here.
        Heap().live.erase(p);
    }
    ::operator delete(p);
}

CException::CException(BOOL bAutoDelete) : m_bAutoDelete(bAutoDelete) {}

CException::~CException() = default;

void CException::Delete()
{
    // An object made with bAutoDelete false stays alive and remains its owner's to release.
    if (!m_bAutoDelete)
        return;
    // The lock is held only for the lookup. Deleting inside that block would deadlock, since
    // operator delete locks the same mutex and std::mutex is not recursive.
    bool onHeap;
    {
        std::lock_guard<std::mutex> g(Heap().lock);
        onHeap = Heap().live.count(this) != 0;
    }
    // An exception on the stack or in static storage is not in the set, so calling Delete on it
    // does nothing.
    if (onHeap)
        delete this;
}

// The base class has no text: it empties the buffer and returns FALSE, on which ReportError falls
// back to its own message.
BOOL CException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    if (pnHelpContext != nullptr)
        *pnHelpContext = 0;
    if (lpszError != nullptr && nMaxError > 0)
        lpszError[0] = '\0';
    return FALSE;
}

int CException::ReportError(UINT nType, UINT nMessageID)
{
    (void)nType;
    (void)nMessageID;
    // Messages longer than 511 characters are cut by CopyMessage to fit with the terminator.
    char text[512];
    if (!GetErrorMessage(text, sizeof text))
        strcpy(text, "An unspecified error occurred.");
    // The message goes to stderr with no dialog, and the result is always 0.
    fprintf(stderr, "%s\n", text);
    return 0;
}

CSimpleException::~CSimpleException() = default;
CMemoryException::~CMemoryException() = default;
CNotSupportedException::~CNotSupportedException() = default;
CInvalidArgException::~CInvalidArgException() = default;

BOOL CMemoryException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    return CopyMessage("Out of memory.", lpszError, nMaxError, pnHelpContext);
}

BOOL CNotSupportedException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    return CopyMessage("Unsupported operation was attempted.", lpszError, nMaxError, pnHelpContext);
}

BOOL CInvalidArgException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    return CopyMessage("Encountered an improper argument.", lpszError, nMaxError, pnHelpContext);
}

CFileException::CFileException(int cause, LONG lOsError, LPCTSTR lpszArchiveName)
    : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszArchiveName)
{
}

CFileException::~CFileException() = default;

BOOL CFileException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    CString text(FileCauseText(m_cause));
    // Puts the quoted name in front when there is one: "'data.bin': The disk is full."
    if (!m_strFileName.IsEmpty())
        text = CString("'") + m_strFileName + "': " + text;
    return CopyMessage(text, lpszError, nMaxError, pnHelpContext);
}

CArchiveException::CArchiveException(int cause, LPCTSTR lpszArchiveName)
    : m_cause(cause), m_strFileName(lpszArchiveName)
{
}

CArchiveException::~CArchiveException() = default;

BOOL CArchiveException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext) const
{
    CString text(ArchiveCauseText(m_cause));
    // Same form as in CFileException, with the text taken from the archive causes.
    if (!m_strFileName.IsEmpty())
        text = CString("'") + m_strFileName + "': " + text;
    return CopyMessage(text, lpszError, nMaxError, pnHelpContext);
}

// These throw pointers, so handlers must catch by pointer, such as CException *, and call Delete
// once done with the object, as CArchive's destructor does.
void AfxThrowMemoryException() { throw new CMemoryException(); }
void AfxThrowNotSupportedException() { throw new CNotSupportedException(); }
void AfxThrowInvalidArgException() { throw new CInvalidArgException(); }

// cause is one of CFileException's codes and selects the message; lOsError is only carried along
// and does not appear in the text.
void AfxThrowFileException(int cause, LONG lOsError, LPCTSTR lpszFileName)
{
    throw new CFileException(cause, lOsError, lpszFileName);
}

void AfxThrowArchiveException(int cause, LPCTSTR lpszArchiveName)
{
    throw new CArchiveException(cause, lpszArchiveName);
}
