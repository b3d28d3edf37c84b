/* The application framework classes of this platform: CString (8-bit
 * text), the exception classes, CFile and CMemFile, CArchive (the framework's
 * little-endian binary stream with length-prefixed strings), COleDateTime and
 * CWinApp with its per-module start-up.
 *
 * Ownership: CString, COleDateTime and COleDateTimeSpan are values. A CFile
 * owns its descriptor (closed by Close, Abort or the destructor). A CArchive
 * borrows its CFile and owns its buffer unless one is handed in. Exceptions
 * are thrown as pointers to heap objects (`throw new CFileException(...)`);
 * the catcher owns the object and frees it with Delete().
 *
 * Threads: objects are not shared between threads without the caller's
 * lock; the free functions may be called from any thread. InitInstance and
 * ExitInstance run on the thread that loads and unloads the module.
 *
 * The classes are C++ and exported from libnvplatform.so with default
 * visibility, so modules built with hidden visibility still bind to them. */
#ifndef NV_AFX_H
#define NV_AFX_H

#include "windows.h"

#include <cstdarg>
#include <string>

/* ---- framework macros ---- */
#define AFX_NV_EXPORT __attribute__((visibility("default")))
#define AFXAPI
#define AFX_CDECL
#define AFX_INLINE inline
#define AFX_EXT_CLASS
#define AFX_EXT_API
#define AFX_EXT_DATA
#define AFX_CORE_DATA
#define AFX_DATA
#define AFX_DATADEF
#define AFX_STATIC static
#define AFX_STATIC_DATA static
#define AFX_NOVTABLE
#define AFX_COMDAT
#define AFX_IMPORT_DATA
#define AFX_API_EXPORT AFX_NV_EXPORT

#ifndef _T
#define _T(x) x
#endif
#ifndef _TEXT
#define _TEXT(x) x
#endif
#ifndef TEXT
#define TEXT(x) x
#endif

/* Checks are compiled out in release builds; VERIFY always evaluates. */
#ifdef _DEBUG
#include <cassert>
#define ASSERT(f) assert(f)
#else
#define ASSERT(f) ((void)0)
#endif
#define VERIFY(f) ((void)(f))
#define ASSERT_VALID(p) ((void)0)
#define ASSERT_KINDOF(c, p) ((void)0)
#define TRACE(...) ((void)0)
#define TRACE0(s) ((void)0)
#define TRACE1(s, a) ((void)0)
#define TRACE2(s, a, b) ((void)0)
#define TRACE3(s, a, b, c) ((void)0)
#define DEBUG_NEW new
#define UNUSED_ALWAYS(x) ((void)(x))

/* No run-time class registry: the declarations compile to nothing. */
#define DECLARE_DYNAMIC(class_name)
#define IMPLEMENT_DYNAMIC(class_name, base_class_name)
#define DECLARE_DYNCREATE(class_name)
#define IMPLEMENT_DYNCREATE(class_name, base_class_name)
#define DECLARE_SERIAL(class_name)
#define IMPLEMENT_SERIAL(class_name, base_class_name, wSchema)
/* No window messages: an empty map that still checks the base class. */
#define DECLARE_MESSAGE_MAP()
#define BEGIN_MESSAGE_MAP(theClass, baseClass) \
    static_assert(__is_base_of(baseClass, theClass), "message map base class");
#define END_MESSAGE_MAP()

/* The old exception macros map onto try/catch. The caught exception is
 * not deleted for the caller: call e->Delete() in the handler. */
#define TRY try
#define CATCH(class_name, e) catch (class_name * e)
#define AND_CATCH(class_name, e) catch (class_name * e)
#define END_CATCH
#define CATCH_ALL(e) catch (CException * e)
#define AND_CATCH_ALL(e) catch (CException * e)
#define END_CATCH_ALL
#define THROW(e) throw e
#define THROW_LAST() throw

class CArchive;
class CString;

/* ---- CObject: the common root ---- */
class AFX_NV_EXPORT CObject {
public:
    virtual ~CObject();
    virtual void Serialize(CArchive &ar);
    virtual BOOL IsSerializable() const { return FALSE; }

protected:
    CObject() = default;
    CObject(const CObject &) = default;
    CObject &operator=(const CObject &) = default;
};

/* ---- CString: an 8-bit text value ----
 * Pass a CString to printf-style functions as (LPCTSTR)s: the object itself
 * is not a character pointer. Comparisons follow C string rules (they stop
 * at the first NUL). Indexes
 * outside the text throw CInvalidArgException*. A pointer argument that is
 * null or a small integer (a resource id: there are no string resources
 * here) counts as the empty text. */
class AFX_NV_EXPORT CString {
public:
    typedef char XCHAR;
    typedef char *PXSTR;
    typedef const char *PCXSTR;

    CString() = default;
    CString(const CString &other) = default;
    CString(CString &&other) noexcept = default;
    CString(LPCSTR psz);
    CString(LPCSTR pch, int nLength);
    CString(char ch, int nRepeat = 1);
    CString(const unsigned char *psz);
    /* 16-bit text, converted to UTF-8 (the ANSI code page here). */
    CString(LPCWSTR pwsz);
    CString(LPCWSTR pwch, int nLength);
    explicit CString(const std::string &s) : m_str(s) {}
    ~CString();

    CString &operator=(const CString &other) = default;
    CString &operator=(CString &&other) noexcept = default;
    CString &operator=(LPCSTR psz);
    CString &operator=(LPCWSTR pwsz);
    CString &operator=(char ch);
    CString &operator=(const unsigned char *psz);

    CString &operator+=(const CString &s);
    CString &operator+=(LPCSTR psz);
    CString &operator+=(char ch);

    operator LPCTSTR() const { return m_str.c_str(); }
    LPCTSTR GetString() const { return m_str.c_str(); }
    int GetLength() const { return (int)m_str.size(); }
    BOOL IsEmpty() const { return m_str.empty() ? TRUE : FALSE; }
    void Empty() { m_str.clear(); }
    char GetAt(int nIndex) const;
    char operator[](int nIndex) const { return GetAt(nIndex); }
    void SetAt(int nIndex, char ch);
    void Append(LPCSTR psz) { *this += psz; }
    void Append(LPCSTR pch, int nLength);
    void Append(const CString &s) { *this += s; }
    void AppendChar(char ch) { m_str.push_back(ch); }
    void SetString(LPCSTR psz) { *this = psz; }
    void SetString(LPCSTR pch, int nLength);

    /* printf rules. A format error leaves the text empty. */
    void Format(LPCSTR pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void AppendFormat(LPCSTR pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void FormatV(LPCSTR pszFormat, va_list args);
    void AppendFormatV(LPCSTR pszFormat, va_list args);
    /* Loads a string resource: there are none, so the text is emptied and
     * FALSE returned. */
    BOOL LoadString(UINT nID);

    int Compare(LPCSTR psz) const;
    int CompareNoCase(LPCSTR psz) const;
    int Collate(LPCSTR psz) const { return Compare(psz); }
    int CollateNoCase(LPCSTR psz) const { return CompareNoCase(psz); }

    CString Left(int nCount) const;
    CString Mid(int iFirst) const;
    CString Mid(int iFirst, int nCount) const;
    CString Right(int nCount) const;
    CString SpanIncluding(LPCSTR pszCharSet) const;
    CString SpanExcluding(LPCSTR pszCharSet) const;
    /* Next token after iStart, delimiters skipped; iStart -1 at the end. */
    CString Tokenize(LPCSTR pszTokens, int &iStart) const;

    /* -1 when not found or iStart is outside the text. */
    int Find(char ch, int iStart = 0) const;
    int Find(LPCSTR pszSub, int iStart = 0) const;
    int ReverseFind(char ch) const;
    int FindOneOf(LPCSTR pszCharSet) const;

    CString &MakeUpper();
    CString &MakeLower();
    CString &MakeReverse();
    /* Without an argument, white space (isspace in the C locale). */
    CString &Trim();
    CString &Trim(char chTarget);
    CString &Trim(LPCSTR pszTargets);
    CString &TrimLeft();
    CString &TrimLeft(char chTarget);
    CString &TrimLeft(LPCSTR pszTargets);
    CString &TrimRight();
    CString &TrimRight(char chTarget);
    CString &TrimRight(LPCSTR pszTargets);
    /* Number of replacements made; an empty old text replaces nothing. */
    int Replace(char chOld, char chNew);
    int Replace(LPCSTR pszOld, LPCSTR pszNew);
    int Remove(char chRemove);
    int Insert(int iIndex, char ch);
    int Insert(int iIndex, LPCSTR psz);
    int Delete(int iIndex, int nCount = 1);
    void Truncate(int nNewLength);

    /* A writable buffer of at least nMinBufferLength + 1 characters that
     * holds the current text; ReleaseBuffer folds it back (nNewLength -1:
     * up to the first NUL, else that many characters, at most the buffer). */
    LPTSTR GetBuffer(int nMinBufferLength);
    LPTSTR GetBuffer() { return GetBuffer(0); }
    LPTSTR GetBufferSetLength(int nNewLength);
    void ReleaseBuffer(int nNewLength = -1);
    void ReleaseBufferSetLength(int nNewLength) { ReleaseBuffer(nNewLength); }
    LPTSTR LockBuffer() { return GetBuffer(0); }
    void UnlockBuffer() {}
    void FreeExtra() { m_str.shrink_to_fit(); }
    int GetAllocLength() const { return (int)m_str.capacity(); }

    /* A new BSTR holding the text converted from UTF-8 (the ANSI code
     * page here); the caller frees it with SysFreeString. Null when out of
     * memory. */
    BSTR AllocSysString() const;

    /* The text as a std::string (embedded NULs kept). */
    const std::string &str() const { return m_str; }

    friend AFX_NV_EXPORT CString operator+(const CString &a, const CString &b);
    friend AFX_NV_EXPORT CString operator+(const CString &a, LPCSTR b);
    friend AFX_NV_EXPORT CString operator+(LPCSTR a, const CString &b);
    friend AFX_NV_EXPORT CString operator+(const CString &a, char b);
    friend AFX_NV_EXPORT CString operator+(char a, const CString &b);

private:
    std::string m_str;
};

inline bool operator==(const CString &a, const CString &b) { return a.Compare(b) == 0; }
inline bool operator==(const CString &a, LPCSTR b) { return a.Compare(b) == 0; }
inline bool operator==(LPCSTR a, const CString &b) { return b.Compare(a) == 0; }
inline bool operator!=(const CString &a, const CString &b) { return a.Compare(b) != 0; }
inline bool operator!=(const CString &a, LPCSTR b) { return a.Compare(b) != 0; }
inline bool operator!=(LPCSTR a, const CString &b) { return b.Compare(a) != 0; }
inline bool operator<(const CString &a, const CString &b) { return a.Compare(b) < 0; }
inline bool operator<(const CString &a, LPCSTR b) { return a.Compare(b) < 0; }
inline bool operator<(LPCSTR a, const CString &b) { return b.Compare(a) > 0; }
inline bool operator>(const CString &a, const CString &b) { return a.Compare(b) > 0; }
inline bool operator>(const CString &a, LPCSTR b) { return a.Compare(b) > 0; }
inline bool operator>(LPCSTR a, const CString &b) { return b.Compare(a) < 0; }
inline bool operator<=(const CString &a, const CString &b) { return a.Compare(b) <= 0; }
inline bool operator<=(const CString &a, LPCSTR b) { return a.Compare(b) <= 0; }
inline bool operator<=(LPCSTR a, const CString &b) { return b.Compare(a) >= 0; }
inline bool operator>=(const CString &a, const CString &b) { return a.Compare(b) >= 0; }
inline bool operator>=(const CString &a, LPCSTR b) { return a.Compare(b) >= 0; }
inline bool operator>=(LPCSTR a, const CString &b) { return b.Compare(a) <= 0; }

typedef CString CStringA;

/* ---- exceptions (thrown as pointers; the catcher calls Delete) ---- */
class AFX_NV_EXPORT CException : public CObject {
public:
    explicit CException(BOOL bAutoDelete = TRUE);
    ~CException() override;
    /* Frees the object when it was made with new and m_bAutoDelete is
     * set; on an object of the stack or of another owner it does nothing. */
    void Delete();
    static void *operator new(size_t nSize);
    static void *operator new(size_t, void *pWhere) noexcept { return pWhere; }
    static void operator delete(void *p) noexcept;
    static void operator delete(void *, void *) noexcept {}
    /* Copies the message text (cut to nMaxError - 1 characters and always
     * NUL-terminated). FALSE when no text is available. */
    virtual BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const;
    /* No user interface: writes the message to standard error; returns 0. */
    virtual int ReportError(UINT nType = 0, UINT nMessageID = 0);
    BOOL m_bAutoDelete;
};

class AFX_NV_EXPORT CSimpleException : public CException {
public:
    explicit CSimpleException(BOOL bAutoDelete = TRUE) : CException(bAutoDelete) {}
    ~CSimpleException() override;
};

class AFX_NV_EXPORT CMemoryException : public CSimpleException {
public:
    CMemoryException() = default;
    ~CMemoryException() override;
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const override;
};

class AFX_NV_EXPORT CNotSupportedException : public CSimpleException {
public:
    CNotSupportedException() = default;
    ~CNotSupportedException() override;
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const override;
};

class AFX_NV_EXPORT CInvalidArgException : public CSimpleException {
public:
    CInvalidArgException() = default;
    ~CInvalidArgException() override;
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const override;
};

class AFX_NV_EXPORT CFileException : public CException {
public:
    enum {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        tooManyOpenFiles = 4,
        accessDenied = 5,
        invalidFile = 6,
        removeCurrentDir = 7,
        directoryFull = 8,
        badSeek = 9,
        hardIO = 10,
        sharingViolation = 11,
        lockViolation = 12,
        diskFull = 13,
        endOfFile = 14
    };
    explicit CFileException(int cause = none, LONG lOsError = -1, LPCTSTR lpszArchiveName = nullptr);
    ~CFileException() override;
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const override;
    /* Maps a host errno value to a cause. */
    static int ErrnoToException(int nErrno);
    /* Maps a Win32 error number (as in m_lOsError) to a cause. */
    static int OsErrorToException(LONG lOsError);
    [[noreturn]] static void ThrowErrno(int nErrno, LPCTSTR lpszFileName = nullptr);
    [[noreturn]] static void ThrowOsError(LONG lOsError, LPCTSTR lpszFileName = nullptr);

    int m_cause;
    /* The Win32 error number of the failure (ERROR_FILE_NOT_FOUND, ...),
     * -1 when none. */
    LONG m_lOsError;
    CString m_strFileName;
};

class AFX_NV_EXPORT CArchiveException : public CException {
public:
    enum {
        none = 0,
        genericException = 1,
        readOnly = 2,
        endOfFile = 3,
        writeOnly = 4,
        badIndex = 5,
        badClass = 6,
        badSchema = 7
    };
    explicit CArchiveException(int cause = none, LPCTSTR lpszArchiveName = nullptr);
    ~CArchiveException() override;
    BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT *pnHelpContext = nullptr) const override;

    int m_cause;
    CString m_strFileName;
};

[[noreturn]] AFX_NV_EXPORT void AfxThrowMemoryException();
[[noreturn]] AFX_NV_EXPORT void AfxThrowNotSupportedException();
[[noreturn]] AFX_NV_EXPORT void AfxThrowInvalidArgException();
[[noreturn]] AFX_NV_EXPORT void AfxThrowFileException(int cause, LONG lOsError = -1, LPCTSTR lpszFileName = nullptr);
[[noreturn]] AFX_NV_EXPORT void AfxThrowArchiveException(int cause, LPCTSTR lpszArchiveName = nullptr);

/* ---- CFile: a binary file on a host descriptor ----
 * Sharing modes are accepted and not enforced. Text mode is binary.
 * Read returns fewer bytes only at the end of the file; read, write and
 * seek failures throw CFileException*. Open never throws. */
class AFX_NV_EXPORT CFile : public CObject {
public:
    enum OpenFlags : UINT {
        modeRead = 0x00000,
        modeWrite = 0x00001,
        modeReadWrite = 0x00002,
        shareCompat = 0x00000,
        shareExclusive = 0x00010,
        shareDenyWrite = 0x00020,
        shareDenyRead = 0x00030,
        shareDenyNone = 0x00040,
        modeNoInherit = 0x00080,
        modeCreate = 0x01000,
        modeNoTruncate = 0x02000,
        typeText = 0x04000,
        typeBinary = 0x08000,
        osNoBuffer = 0x10000,
        osWriteThrough = 0x20000,
        osRandomAccess = 0x40000,
        osSequentialScan = 0x80000
    };
    enum Attribute { normal = 0x00, readOnly = 0x01, hidden = 0x02, system = 0x04, volume = 0x08, directory = 0x10,
                     archive = 0x20 };
    enum SeekPosition { begin = 0x0, current = 0x1, end = 0x2 };
    static const HANDLE hFileNull;

    CFile();
    /* Works on an open descriptor (a host fd cast to HANDLE, the form
     * m_hFile has). Close closes it; the destructor leaves it open. */
    explicit CFile(HANDLE hFile);
    /* Opens the file; failure throws CFileException*. */
    CFile(LPCTSTR lpszFileName, UINT nOpenFlags);
    ~CFile() override;
    CFile(const CFile &) = delete;
    CFile &operator=(const CFile &) = delete;

    /* FALSE on failure, with the cause in *pError when given. */
    virtual BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError = nullptr);
    virtual UINT Read(void *lpBuf, UINT nCount);
    virtual void Write(const void *lpBuf, UINT nCount);
    /* The new position from the file's start; a negative result throws
     * badSeek. */
    virtual ULONGLONG Seek(LONGLONG lOff, UINT nFrom);
    void SeekToBegin() { Seek(0, begin); }
    ULONGLONG SeekToEnd() { return Seek(0, end); }
    virtual ULONGLONG GetPosition() const;
    virtual ULONGLONG GetLength() const;
    virtual void SetLength(ULONGLONG dwNewLen);
    /* Commits written data to the device. */
    virtual void Flush();
    /* Closes the file; an error throws after the handle is released. */
    virtual void Close();
    /* Closes the file and ignores every error. */
    virtual void Abort();
    virtual CString GetFilePath() const;
    virtual CString GetFileName() const;
    virtual CString GetFileTitle() const;
    virtual void SetFilePath(LPCTSTR lpszNewName);
    operator HANDLE() const { return m_hFile; }

    /* Delete and rename; failure throws CFileException*. */
    static void Remove(LPCTSTR lpszFileName);
    static void Rename(LPCTSTR lpszOldName, LPCTSTR lpszNewName);

    HANDLE m_hFile;

protected:
    int Fd() const;
    BOOL m_bCloseOnDelete;
    CString m_strFileName;
};

/* ---- CMemFile: a file in a growable memory block ---- */
class AFX_NV_EXPORT CMemFile : public CFile {
public:
    explicit CMemFile(UINT nGrowBytes = 1024);
    /* Works on the caller's block, which is never freed or resized here.
     * With nGrowBytes 0 the block is the file's content and its size the
     * limit (writing past it throws CMemoryException*); otherwise the file
     * starts empty and moves to a block of its own when it outgrows it. */
    CMemFile(BYTE *lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    ~CMemFile() override;

    void Attach(BYTE *lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
    /* Hands the block to the caller (who frees it with free() when it was
     * allocated here) and empties the file. */
    BYTE *Detach();

    BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException *pError = nullptr) override;
    UINT Read(void *lpBuf, UINT nCount) override;
    void Write(const void *lpBuf, UINT nCount) override;
    ULONGLONG Seek(LONGLONG lOff, UINT nFrom) override;
    ULONGLONG GetPosition() const override;
    ULONGLONG GetLength() const override;
    void SetLength(ULONGLONG dwNewLen) override;
    void Flush() override;
    void Close() override;
    void Abort() override;

private:
    void Grow(size_t nNewSize);
    BYTE *m_lpBuffer;
    size_t m_nBufferSize;
    size_t m_nFileSize;
    size_t m_nPosition;
    UINT m_nGrowBytes;
    bool m_bOwnsBuffer;
};

/* ---- CArchive: buffered little-endian stream on a CFile ----
 * Strings are stored as a length prefix and the 8-bit characters: one
 * byte below 0xFF; else 0xFF and a 16-bit length below 0xFFFE; else 0xFF,
 * 0xFFFF and a 32-bit length (below 0xFFFFFFFF; else that and a 64-bit
 * one). On load a 16-bit string (prefix 0xFF 0xFFFE) and a length beyond
 * what a CString holds throw CArchiveException* (genericException), and
 * loading past the data throws CArchiveException* (endOfFile) without
 * reading past the file; Read returns fewer bytes instead. Numbers take
 * their type's width: LONG, DWORD and int 4 bytes, LONGLONG 8 (the host's
 * long is 64-bit and goes as LONGLONG). */
class AFX_NV_EXPORT CArchive {
public:
    enum Mode { store = 0, load = 1, bNoFlushOnDelete = 2, bNoByteSwap = 4 };
    CArchive(CFile *pFile, UINT nMode, int nBufSize = 4096, void *lpBuf = nullptr);
    /* Closes (storing: flushes) unless made with bNoFlushOnDelete; errors
     * are dropped here, call Close to see them. */
    ~CArchive();
    CArchive(const CArchive &) = delete;
    CArchive &operator=(const CArchive &) = delete;

    BOOL IsLoading() const { return (m_nMode & load) != 0 ? TRUE : FALSE; }
    BOOL IsStoring() const { return (m_nMode & load) == 0 ? TRUE : FALSE; }
    BOOL IsByteSwapping() const { return FALSE; }
    /* TRUE when a loading archive holds no unread byte in its buffer. */
    BOOL IsBufferEmpty() const;
    CFile *GetFile() const { return m_pFile; }

    UINT Read(void *lpBuf, UINT nMax);
    void Write(const void *lpBuf, UINT nMax);
    /* Storing: writes the buffer to the file. Loading: drops the unread
     * buffer and moves the file back to the archive's position. */
    void Flush();
    /* Flushes and detaches from the file (the file stays open). */
    void Close();
    /* Detaches without writing; never throws. */
    void Abort();

    /* A line of text without its line end (LF or CR LF); FALSE at the end. */
    BOOL ReadString(CString &rString);
    LPTSTR ReadString(LPTSTR lpsz, UINT nMax);
    /* Writes the characters only, no length and no line end. */
    void WriteString(LPCTSTR lpsz);

    CArchive &operator<<(BYTE by);
    CArchive &operator<<(char ch);
    CArchive &operator<<(signed char ch);
    CArchive &operator<<(bool b);
    CArchive &operator<<(WORD w);
    CArchive &operator<<(short w);
    CArchive &operator<<(int i);
    CArchive &operator<<(unsigned int u);
    CArchive &operator<<(LONGLONG ll);
    CArchive &operator<<(ULONGLONG ull);
    CArchive &operator<<(float f);
    CArchive &operator<<(double d);
    CArchive &operator<<(const CString &s);
    CArchive &operator<<(LPCSTR psz);

    CArchive &operator>>(BYTE &by);
    CArchive &operator>>(char &ch);
    CArchive &operator>>(signed char &ch);
    CArchive &operator>>(bool &b);
    CArchive &operator>>(WORD &w);
    CArchive &operator>>(short &w);
    CArchive &operator>>(int &i);
    CArchive &operator>>(unsigned int &u);
    CArchive &operator>>(LONGLONG &ll);
    CArchive &operator>>(ULONGLONG &ull);
    CArchive &operator>>(float &f);
    CArchive &operator>>(double &d);
    CArchive &operator>>(CString &s);

    /* The string length prefix alone. */
    void WriteStringLength(ULONGLONG nLength);
    ULONGLONG ReadStringLength();

    void *m_pDocument;

private:
    void FillExact(void *p, size_t n);
    size_t FillBuffer(size_t nWanted);
    void StoreBytes(const void *p, size_t n);
    void FlushStore();
    template <class T> CArchive &StoreLE(T v);
    template <class T> CArchive &LoadLE(T &v);

    CFile *m_pFile;
    UINT m_nMode;
    BYTE *m_lpBufStart;
    size_t m_nBufSize;
    size_t m_nBufCur; /* next byte to read or write */
    size_t m_nBufMax; /* loading: bytes valid in the buffer */
    bool m_bUserBuf;
    bool m_bEof;
};

/* ---- COleDateTime: a DATE (days since 30 December 1899) ----
 * Valid from 1 January 100 to 31 December 9999; seconds are rounded to
 * the nearest. */
class COleDateTimeSpan;

class AFX_NV_EXPORT COleDateTime {
public:
    enum DateTimeStatus { error = -1, valid = 0, invalid = 1, null = 2 };

    COleDateTime() : m_dt(0.0), m_status(valid) {}
    COleDateTime(DATE dtSrc);
    /* wYear to wSecond are used; wDayOfWeek and wMilliseconds are ignored. */
    COleDateTime(const SYSTEMTIME &systimeSrc);
    /* A UTC file time, shown as this machine's local time. */
    COleDateTime(const FILETIME &filetimeSrc);
    /* Seconds since 1970 (UTC), shown as this machine's local time. */
    COleDateTime(time_t timeSrc);
    COleDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);

    COleDateTime &operator=(DATE dtSrc);
    COleDateTime &operator=(const SYSTEMTIME &systimeSrc);
    COleDateTime &operator=(const FILETIME &filetimeSrc);
    COleDateTime &operator=(time_t timeSrc);

    static COleDateTime GetCurrentTime();

    DateTimeStatus GetStatus() const { return m_status; }
    void SetStatus(DateTimeStatus status) { m_status = status; }
    operator DATE() const { return m_dt; }

    /* Returns 0 when the value was set, 1 when it is invalid. */
    int SetDateTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec);
    int SetDate(int nYear, int nMonth, int nDay) { return SetDateTime(nYear, nMonth, nDay, 0, 0, 0); }
    int SetTime(int nHour, int nMin, int nSec) { return SetDateTime(1899, 12, 30, nHour, nMin, nSec); }

    BOOL GetAsSystemTime(SYSTEMTIME &sysTime) const;
    /* Each -1 when the value is not valid. GetDayOfWeek: 1 is Sunday. */
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;
    int GetDayOfYear() const;

    /* strftime-like conversions in the C locale: %a %A %b %B %c %d %H %I %j
     * %m %M %p %S %U %w %W %x %X %y %Y %z %Z %%; the '#' flag drops leading
     * zeros. %c is "%m/%d/%y %H:%M:%S", %x "%m/%d/%y", %X "%H:%M:%S"; %z and
     * %Z give nothing. An unknown conversion is copied as it stands. A null
     * value gives "", an invalid one "Invalid DateTime". */
    CString Format(LPCTSTR pFormat) const;
    /* "%m/%d/%Y %H:%M:%S"; flags and locale are not used. */
    CString Format(DWORD dwFlags = 0, LCID lcid = 0) const;

    bool operator==(const COleDateTime &o) const;
    bool operator!=(const COleDateTime &o) const { return !(*this == o); }
    bool operator<(const COleDateTime &o) const;
    bool operator>(const COleDateTime &o) const { return o < *this; }
    bool operator<=(const COleDateTime &o) const { return !(o < *this); }
    bool operator>=(const COleDateTime &o) const { return !(*this < o); }

    COleDateTime operator+(const COleDateTimeSpan &span) const;
    COleDateTime operator-(const COleDateTimeSpan &span) const;
    COleDateTime &operator+=(const COleDateTimeSpan &span);
    COleDateTime &operator-=(const COleDateTimeSpan &span);
    COleDateTimeSpan operator-(const COleDateTime &date) const;

    DATE m_dt;
    DateTimeStatus m_status;
};

/* A length of time in days (a double). */
class AFX_NV_EXPORT COleDateTimeSpan {
public:
    enum DateTimeSpanStatus { valid = 0, invalid = 1, null = 2 };
    COleDateTimeSpan() : m_span(0.0), m_status(valid) {}
    COleDateTimeSpan(double dblSpanSrc) : m_span(dblSpanSrc), m_status(valid) {}
    COleDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs);
    void SetDateTimeSpan(LONG lDays, int nHours, int nMins, int nSecs);
    DateTimeSpanStatus GetStatus() const { return m_status; }
    double GetTotalDays() const { return m_span; }
    double GetTotalHours() const { return m_span * 24.0; }
    double GetTotalMinutes() const { return m_span * 1440.0; }
    double GetTotalSeconds() const { return m_span * 86400.0; }
    LONG GetDays() const;
    LONG GetHours() const;
    LONG GetMinutes() const;
    LONG GetSeconds() const;
    operator double() const { return m_span; }

    double m_span;
    DateTimeSpanStatus m_status;
};

/* ---- application object and module state ---- */
class AFX_NV_EXPORT CCmdTarget : public CObject {
public:
    CCmdTarget() = default;
    ~CCmdTarget() override;
};

class AFX_NV_EXPORT CWinThread : public CCmdTarget {
public:
    CWinThread() = default;
    ~CWinThread() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();
};

/* One global object per module. At load, once the module's static
 * constructors have run, the module start-up sets m_hInstance to the
 * module's instance handle and calls InitInstance; at unload, before the
 * module's static destructors, it calls ExitInstance. A module gets its
 * start-up by linking through nv_mfc_module() in CMake. */
class AFX_NV_EXPORT CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp &) = delete;
    CWinApp &operator=(const CWinApp &) = delete;

    BOOL InitInstance() override;
    int ExitInstance() override;

    HINSTANCE m_hInstance;
    /* The name given to the constructor, else the module's file name
     * without directory and extension (set at load). */
    LPCTSTR m_pszAppName;
    LPCTSTR m_pszExeName;
    LPCTSTR m_pszRegistryKey;
    LPCTSTR m_pszProfileName;
    LPTSTR m_lpCmdLine;
    int m_nCmdShow;

private:
    friend struct CNvMfcModuleAccess;
    CString m_strAppName;
    CString m_strExeName;
};

/* Per-module framework state. There is one state for the whole process;
 * it names the application object that was started first. */
struct AFX_NV_EXPORT AFX_MODULE_STATE {
    CWinApp *m_pCurrentWinApp;
    HINSTANCE m_hCurrentInstanceHandle;
    HINSTANCE m_hCurrentResourceHandle;
    LPCTSTR m_lpszCurrentAppName;
};

AFX_NV_EXPORT AFX_MODULE_STATE *AfxGetStaticModuleState();
AFX_NV_EXPORT AFX_MODULE_STATE *AfxGetModuleState();
AFX_NV_EXPORT AFX_MODULE_STATE *AfxGetAppModuleState();

/* Switching module state is not needed here: the guard does nothing. */
class AFX_NV_EXPORT AFX_MAINTAIN_STATE2 {
public:
    explicit AFX_MAINTAIN_STATE2(AFX_MODULE_STATE *pModuleState) noexcept { (void)pModuleState; }
    ~AFX_MAINTAIN_STATE2() = default;
    AFX_MAINTAIN_STATE2(const AFX_MAINTAIN_STATE2 &) = delete;
    AFX_MAINTAIN_STATE2 &operator=(const AFX_MAINTAIN_STATE2 &) = delete;
};
typedef AFX_MAINTAIN_STATE2 AFX_MAINTAIN_STATE;
#define NV_AFX_CAT2(a, b) a##b
#define NV_AFX_CAT(a, b) NV_AFX_CAT2(a, b)
#define AFX_MANAGE_STATE(p) AFX_MAINTAIN_STATE2 NV_AFX_CAT(_afxManageState, __LINE__)(p)

/* The application object of the calling module, else the one started
 * first; null when there is none. */
AFX_NV_EXPORT CWinApp *AfxGetApp();
/* The calling module's application instance handle, else the calling
 * module's own handle. */
AFX_NV_EXPORT HINSTANCE AfxGetInstanceHandle();
AFX_NV_EXPORT HINSTANCE AfxGetResourceHandle();
AFX_NV_EXPORT void AfxSetResourceHandle(HINSTANCE hInstResource);
AFX_NV_EXPORT LPCTSTR AfxGetAppName();

/* Module start-up hooks, called by the start-up object that nv_mfc_module()
 * links into each module, with an address inside that module; not for
 * other callers. Attach returns the result of InitInstance (TRUE when the
 * module has no application object). */
extern "C" AFX_NV_EXPORT BOOL NvMfcModuleAttach(const void *pAddressInModule);
extern "C" AFX_NV_EXPORT void NvMfcModuleDetach(const void *pAddressInModule);

#endif /* NV_AFX_H */
