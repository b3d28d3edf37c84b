// CArchive: a buffered little-endian stream over a CFile.
#include "afx.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>

// Moves typed values, strings, raw blocks and text lines between memory and a CFile through one
// byte buffer. When storing, the operators end in StoreBytes, which fills the buffer and lets
// FlushStore empty it into the file. When loading, they end in Read or FillExact, which draw on
// FillBuffer; Read accepts a short result at the end of the file, FillExact throws. Both
// directions share m_nBufCur, while m_nBufMax marks the end of loaded data only. Close or Flush
// must run before the file's position or contents can be relied on.
static_assert(std::endian::native == std::endian::little, "the archive form is little-endian");

namespace {

constexpr size_t kDefaultBufSize = 4096;
// Step by which operator>> for CString grows its text while loading.
constexpr size_t kStringChunk = 64 * 1024;

// pFile is null when the archive has already been closed or aborted; the exception then carries no
// file name.
[[noreturn]] void ThrowArchive(int cause, CFile *pFile)
{
    CString name;
    if (pFile != nullptr)
        name = pFile->GetFilePath();
    AfxThrowArchiveException(cause, name.IsEmpty() ? nullptr : (LPCTSTR)name);
}

} // namespace

CArchive::CArchive(CFile *pFile, UINT nMode, int nBufSize, void *lpBuf)
    : m_pDocument(nullptr), m_pFile(pFile), m_nMode(nMode), m_lpBufStart(nullptr), m_nBufSize(0), m_nBufCur(0),
      m_nBufMax(0), m_bUserBuf(false), m_bEof(false)
{
    if (pFile == nullptr)
        AfxThrowInvalidArgException();
    // A caller's buffer is used only with a positive size and stays the caller's to free.
    // Otherwise the archive allocates its own, of kDefaultBufSize if nBufSize is zero or negative.
    if (lpBuf != nullptr && nBufSize > 0) {
        m_lpBufStart = (BYTE *)lpBuf;
        m_nBufSize = (size_t)nBufSize;
        m_bUserBuf = true;
    } else {
        m_nBufSize = nBufSize > 0 ? (size_t)nBufSize : kDefaultBufSize;
        m_lpBufStart = (BYTE *)malloc(m_nBufSize);
        if (m_lpBufStart == nullptr)
            AfxThrowMemoryException();
    }
}

CArchive::~CArchive()
{
    // A null m_pFile means Close or Abort has already run, so only the buffer is left to release.
    if (m_pFile != nullptr) {
        if (m_nMode & bNoFlushOnDelete) {
            Abort();
        } else {
            try {
                Close();
            } catch (CException *e) {
                // A failed flush must not leave the destructor as an exception, so the error
                // object is released and the pending data dropped.
                e->Delete();
                Abort();
            }
        }
    }
    if (!m_bUserBuf)
        free(m_lpBufStart);
}

BOOL CArchive::IsBufferEmpty() const { return m_nBufCur >= m_nBufMax ? TRUE : FALSE; }

// ---- storing ----

void CArchive::FlushStore()
{
    if (m_nBufCur > 0) {
        size_t n = m_nBufCur;
        // Emptied before the write, so that if Write throws, a later flush does not send the same
        // bytes again.
        m_nBufCur = 0;
        m_pFile->Write(m_lpBufStart, (UINT)n);
    }
}

void CArchive::StoreBytes(const void *p, size_t n)
{
    if (m_pFile == nullptr)
        ThrowArchive(CArchiveException::genericException, nullptr);
    if (IsLoading())
        ThrowArchive(CArchiveException::readOnly, m_pFile);
    const BYTE *src = (const BYTE *)p;
    while (n > 0) {
        // The direct path needs an empty buffer, or these bytes would overtake older ones. With
        // 100 bytes held in a 4096-byte buffer, a 10000-byte store first copies 3996 to fill and
        // flush it, then writes the other 6004 directly.
        if (m_nBufCur == 0 && n >= m_nBufSize) {
            // Large blocks go straight to the file.
            size_t chunk = std::min(n, (size_t)UINT_MAX);
            m_pFile->Write(src, (UINT)chunk);
            src += chunk;
            n -= chunk;
            continue;
        }
        size_t room = m_nBufSize - m_nBufCur;
        size_t chunk = std::min(n, room);
        memcpy(m_lpBufStart + m_nBufCur, src, chunk);
        m_nBufCur += chunk;
        src += chunk;
        n -= chunk;
        // Flushing as soon as the buffer is full keeps room above zero on each pass; otherwise the
        // loop would copy nothing and never end.
        if (m_nBufCur == m_nBufSize)
            FlushStore();
    }
}

void CArchive::Write(const void *lpBuf, UINT nMax)
{
    // A zero length returns before the pointer and mode checks, so a null lpBuf is accepted with
    // it.
    if (nMax == 0)
        return;
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    StoreBytes(lpBuf, nMax);
}

// Copies the value's bytes as they lie in memory, which gives the little-endian form only because
// of the static_assert at the top.
template <class T> CArchive &CArchive::StoreLE(T v)
{
    StoreBytes(&v, sizeof v);
    return *this;
}

// ---- loading ----

size_t CArchive::FillBuffer(size_t nWanted)
{
    // Moves the unread rest to the front and reads more behind it; returns
    // the bytes now available (fewer than wanted only at the file's end).
    size_t avail = m_nBufMax - m_nBufCur;
    // Callers cap nWanted at m_nBufSize, since more could never fit. Once m_bEof is set the file
    // is not asked again until Flush clears it.
    if (avail >= nWanted || m_bEof)
        return avail;
    // Makes room behind the unread bytes. With 6 left at offset 4090 of 4096 and 8 wanted, the 6
    // move to offset 0 and up to 4090 more are read after them.
    if (m_nBufCur > 0) {
        memmove(m_lpBufStart, m_lpBufStart + m_nBufCur, avail);
        m_nBufCur = 0;
        m_nBufMax = avail;
    }
    // CFile::Read may return less than asked, so it is repeated until nWanted is met. Each call
    // asks for all the free space, to read ahead.
    while (m_nBufMax < m_nBufSize && m_nBufMax < nWanted) {
        UINT n = m_pFile->Read(m_lpBufStart + m_nBufMax, (UINT)std::min(m_nBufSize - m_nBufMax, (size_t)UINT_MAX));
        if (n == 0) {
            m_bEof = true;
            break;
        }
        m_nBufMax += n;
    }
    return m_nBufMax - m_nBufCur;
}

UINT CArchive::Read(void *lpBuf, UINT nMax)
{
    if (m_pFile == nullptr)
        ThrowArchive(CArchiveException::genericException, nullptr);
    if (IsStoring())
        ThrowArchive(CArchiveException::writeOnly, m_pFile);
    if (nMax == 0)
        return 0;
    if (lpBuf == nullptr)
        AfxThrowInvalidArgException();
    BYTE *dst = (BYTE *)lpBuf;
    size_t done = 0;
    while (done < nMax) {
        // Requests larger than the buffer are served in buffer-sized pieces. A return value below
        // nMax means the file ended.
        size_t avail = FillBuffer(std::min((size_t)(nMax - done), m_nBufSize));
        if (avail == 0)
            break;
        size_t chunk = std::min(avail, (size_t)(nMax - done));
        memcpy(dst + done, m_lpBufStart + m_nBufCur, chunk);
        m_nBufCur += chunk;
        done += chunk;
    }
    return (UINT)done;
}

void CArchive::FillExact(void *p, size_t n)
{
    if (m_pFile == nullptr)
        ThrowArchive(CArchiveException::genericException, nullptr);
    if (IsStoring())
        ThrowArchive(CArchiveException::writeOnly, m_pFile);
    BYTE *dst = (BYTE *)p;
    while (n > 0) {
        size_t avail = FillBuffer(std::min(n, m_nBufSize));
        // The end of the file is an error here, unlike in Read. Bytes copied before the throw have
        // already been consumed.
        if (avail == 0)
            ThrowArchive(CArchiveException::endOfFile, m_pFile);
        size_t chunk = std::min(avail, n);
        memcpy(dst, m_lpBufStart + m_nBufCur, chunk);
        m_nBufCur += chunk;
        dst += chunk;
        n -= chunk;
    }
}

template <class T> CArchive &CArchive::LoadLE(T &v)
{
    // Loading into a temporary leaves v unchanged if the file ends inside the value.
    T tmp;
    FillExact(&tmp, sizeof tmp);
    v = tmp;
    return *this;
}

// ---- flush and close ----

void CArchive::Flush()
{
    if (m_pFile == nullptr)
        return;
    if (IsStoring()) {
        FlushStore();
        return;
    }
    // Hand the unread bytes back so the file stands where the archive does.
    size_t unread = m_nBufMax - m_nBufCur;
    // Both indexes are cleared before the seek, so stale bytes cannot be served if Seek throws.
    // After taking 10 bytes of a 4096-byte fill, the file moves back 4086.
    m_nBufCur = m_nBufMax = 0;
    m_bEof = false;
    if (unread > 0)
        m_pFile->Seek(-(LONGLONG)unread, CFile::current);
}

void CArchive::Close()
{
    if (m_pFile == nullptr)
        return;
    try {
        Flush();
    } catch (...) {
        // Detached even on failure, so that the destructor does not try the flush again. The CFile
        // itself is neither closed nor deleted here.
        m_pFile = nullptr;
        throw;
    }
    m_pFile = nullptr;
}

void CArchive::Abort()
{
    // Drops buffered data without touching the file; bytes stored since the last flush are lost.
    m_pFile = nullptr;
    m_nBufCur = m_nBufMax = 0;
}

// ---- text lines ----

BOOL CArchive::ReadString(CString &rString)
{
    std::string line;
    bool any = false;
    for (;;) {
        BYTE ch;
        if (Read(&ch, 1) != 1)
            break;
        any = true;
        if (ch == '\n')
            break;
        line.push_back((char)ch);
    }
    // Drops one carriage return, so "ab\r\n" gives "ab". An empty line returns TRUE with an empty
    // string; FALSE means that no byte was left.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    rString = CString(line);
    return any ? TRUE : FALSE;
}

LPTSTR CArchive::ReadString(LPTSTR lpsz, UINT nMax)
{
    if (lpsz == nullptr || nMax == 0)
        AfxThrowInvalidArgException();
    UINT n = 0;
    bool any = false;
    // One place is kept for the terminator. The rest of a long line stays for the next call: with
    // nMax 4, "abcdef" comes out as "abc", then "def".
    while (n + 1 < nMax) {
        BYTE ch;
        if (Read(&ch, 1) != 1)
            break;
        any = true;
        if (ch == '\n')
            break;
        lpsz[n++] = (char)ch;
    }
    if (n > 0 && lpsz[n - 1] == '\r')
        --n;
    lpsz[n] = '\0';
    return any ? lpsz : nullptr;
}

void CArchive::WriteString(LPCTSTR lpsz)
{
    // Writes neither a terminator, a line end nor a length; text meant for ReadString needs its
    // own '\n'.
    if (lpsz != nullptr)
        StoreBytes(lpsz, strlen(lpsz));
}

// ---- strings ----

void CArchive::WriteStringLength(ULONGLONG nLength)
{
    // The length takes the shortest form, each wider one announced by all-ones in the narrower.
    // 254 is the single byte FE, while 300 is FF 2C 01.
    if (nLength < 0xFF) {
        *this << (BYTE)nLength;
        return;
    }
    *this << (BYTE)0xFF;
    // The limit is 0xFFFE, not 0xFFFF, because ReadStringLength takes that word as a mark. A
    // length of 65534 therefore goes out in the DWORD form.
    if (nLength < 0xFFFE) {
        *this << (WORD)nLength;
        return;
    }
    *this << (WORD)0xFFFF;
    if (nLength < 0xFFFFFFFFull) {
        *this << (DWORD)nLength;
        return;
    }
    *this << (DWORD)0xFFFFFFFF;
    *this << nLength;
}

ULONGLONG CArchive::ReadStringLength()
{
    BYTE b;
    *this >> b;
    // Mirrors the steps of WriteStringLength: a value of all ones means that the next wider field
    // follows.
    if (b < 0xFF)
        return b;
    WORD w;
    *this >> w;
    if (w == 0xFFFE) // the mark of a 16-bit string, which this side does not read
        ThrowArchive(CArchiveException::genericException, m_pFile);
    if (w < 0xFFFF)
        return w;
    DWORD d;
    *this >> d;
    if (d < 0xFFFFFFFF)
        return d;
    ULONGLONG q;
    *this >> q;
    return q;
}

CArchive &CArchive::operator<<(const CString &s)
{
    WriteStringLength((ULONGLONG)s.GetLength());
    StoreBytes(s.GetString(), (size_t)s.GetLength());
    return *this;
}

CArchive &CArchive::operator<<(LPCSTR psz) { return *this << CString(psz); }

CArchive &CArchive::operator>>(CString &s)
{
    ULONGLONG len = ReadStringLength();
    // Rejects a length beyond what an int-sized string can hold, before any text is read.
    if (len > (ULONGLONG)INT_MAX - 1)
        ThrowArchive(CArchiveException::genericException, m_pFile);
    // Grow only as the data arrives, so a damaged length cannot make a huge
    // allocation before the end of the file is found.
    std::string text;
    size_t left = (size_t)len;
    while (left > 0) {
        size_t chunk = std::min(left, kStringChunk);
        size_t at = text.size();
        text.resize(at + chunk);
        FillExact(text.data() + at, chunk);
        left -= chunk;
    }
    // Assigned only after all the text has arrived, so s keeps its old value if FillExact throws.
    s = CString(text);
    return *this;
}

// ---- numbers ----

CArchive &CArchive::operator<<(BYTE by) { return StoreLE(by); }
CArchive &CArchive::operator<<(char ch) { return StoreLE((BYTE)ch); }
CArchive &CArchive::operator<<(signed char ch) { return StoreLE((BYTE)ch); }
// Stored as exactly 0 or 1 in one byte, whatever size bool has; loading takes any nonzero byte as
// true.
CArchive &CArchive::operator<<(bool b) { return StoreLE((BYTE)(b ? 1 : 0)); }
CArchive &CArchive::operator<<(WORD w) { return StoreLE(w); }
CArchive &CArchive::operator<<(short w) { return StoreLE(w); }
// The fixed-width cast pins the stored size to four bytes.
CArchive &CArchive::operator<<(int i) { return StoreLE((int32_t)i); }
CArchive &CArchive::operator<<(unsigned int u) { return StoreLE((uint32_t)u); }
CArchive &CArchive::operator<<(LONGLONG ll) { return StoreLE(ll); }
CArchive &CArchive::operator<<(ULONGLONG ull) { return StoreLE(ull); }
CArchive &CArchive::operator<<(float f) { return StoreLE(f); }
CArchive &CArchive::operator<<(double d) { return StoreLE(d); }

CArchive &CArchive::operator>>(BYTE &by) { return LoadLE(by); }

CArchive &CArchive::operator>>(char &ch)
{
    BYTE b;
    LoadLE(b);
    ch = (char)b;
    return *this;
}

CArchive &CArchive::operator>>(signed char &ch)
{
    BYTE b;
    LoadLE(b);
    ch = (signed char)b;
    return *this;
}

CArchive &CArchive::operator>>(bool &b)
{
    BYTE v;
    LoadLE(v);
    b = v != 0;
    return *this;
}

CArchive &CArchive::operator>>(WORD &w) { return LoadLE(w); }
CArchive &CArchive::operator>>(short &w) { return LoadLE(w); }
CArchive &CArchive::operator>>(int &i) { return LoadLE(i); }
CArchive &CArchive::operator>>(unsigned int &u) { return LoadLE(u); }
CArchive &CArchive::operator>>(LONGLONG &ll) { return LoadLE(ll); }
CArchive &CArchive::operator>>(ULONGLONG &ull) { return LoadLE(ull); }
CArchive &CArchive::operator>>(float &f) { return LoadLE(f); }
CArchive &CArchive::operator>>(double &d) { return LoadLE(d); }
