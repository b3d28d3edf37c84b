// CString: the framework's 8-bit text value, kept in a std::string.
#include "afx.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Null and resource-id pointers (no string resources exist) read as "".
bool IsText(const void *p) { return p != nullptr && ((uintptr_t)p >> 16) != 0; }
// Returns the same pointer, not a copy, so the result lives no longer than the argument.
const char *Safe(const char *p) { return IsText(p) ? p : ""; }

// Appends n UTF-16 units to out as UTF-8. The count decides where the text ends, so an embedded
// NUL is carried over as a zero byte.
void AppendUtf16(std::string &out, const char16_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = p[i];
        // A pair is joined only when its second half lies within n. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD; // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
}

size_t Utf16Len(const char16_t *p)
{
    size_t n = 0;
    while (p[n] != 0)
        ++n;
    return n;
}

// The cast is needed because isspace is undefined for negative values, and bytes from 0x80 up are
// negative where char is signed.
bool IsSpace(char c) { return std::isspace((unsigned char)c) != 0; }

// UTF-8 to UTF-16; a byte that does not start a well-formed sequence
// becomes U+FFFD.
std::u16string ToUtf16(const std::string &s)
{
    std::u16string out;
    // Enough for any input: one to three bytes give one unit, four bytes give two, and a bad byte
    // gives one.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = (unsigned char)s[i];
        uint32_t c;
        size_t n;
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b >= 0xC2 && b < 0xE0) {
            c = b & 0x1F;
            n = 2;
        } else if (b >= 0xE0 && b < 0xF0) {
            c = b & 0x0F;
            n = 3;
        } else if (b >= 0xF0 && b < 0xF5) {
            c = b & 0x07;
            n = 4;
        } else {
            // Reached by a continuation byte without a lead, by C0 and C1, which could only start
            // overlong forms, and by F5 and above, which lie beyond the Unicode range.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The whole sequence must fit before its trailing bytes are read; a cut-off sequence at
        // the end skips the loop.
        bool ok = i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            unsigned char t = (unsigned char)s[i + k];
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        // Well-formed bytes can still encode a forbidden value: overlong forms such as E0 80 80,
        // surrogates, and anything above 0x10FFFF, such as F4 90 80 80.
        if (ok && ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))))
            ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so the following bytes are judged afresh. E2 82
            // followed by "A" gives two U+FFFD and then the "A".
            ++i;
            continue;
        }
        // Reverses the joining in AppendUtf16: 0x1F600 less 0x10000 is 0xF600, which splits into
        // D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back((char16_t)(0xD800 + (c >> 10)));
            out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back((char16_t)c);
        }
        i += n;
    }
    return out;
}

} // namespace

CString::CString(LPCSTR psz) : m_str(Safe(psz)) {}

// The length rules here, so pch needs no terminator and NULs inside it are kept. Null or a length
// of zero or less gives an empty string.
CString::CString(LPCSTR pch, int nLength)
{
    if (pch != nullptr && nLength > 0)
        m_str.assign(pch, (size_t)nLength);
}

CString::CString(char ch, int nRepeat)
{
    if (nRepeat > 0)
        m_str.assign((size_t)nRepeat, ch);
}

CString::CString(const unsigned char *psz) : m_str(Safe((const char *)psz)) {}

// Wide text is stored as UTF-8, so GetLength counts bytes and may exceed the number of wide
// characters.
CString::CString(LPCWSTR pwsz)
{
    if (IsText(pwsz))
        AppendUtf16(m_str, pwsz, Utf16Len(pwsz));
}

CString::CString(LPCWSTR pwch, int nLength)
{
    if (pwch != nullptr && nLength > 0)
        AppendUtf16(m_str, pwch, (size_t)nLength);
}

CString::~CString() = default;

CString &CString::operator=(LPCSTR psz)
{
    // The source may point into this string's own buffer.
    std::string tmp(Safe(psz));
    m_str.swap(tmp);
    return *this;
}

CString &CString::operator=(LPCWSTR pwsz)
{
    *this = CString(pwsz);
    return *this;
}

CString &CString::operator=(char ch)
{
    m_str.assign(1, ch);
    return *this;
}

CString &CString::operator=(const unsigned char *psz) { return *this = (const char *)psz; }

CString &CString::operator+=(const CString &s)
{
    m_str += s.m_str;
    return *this;
}

CString &CString::operator+=(LPCSTR psz)
{
    // psz may point into this string, whose buffer can move while growing, so the text is copied
    // first.
    std::string tmp(Safe(psz));
    m_str += tmp;
    return *this;
}

CString &CString::operator+=(char ch)
{
    m_str.push_back(ch);
    return *this;
}

char CString::GetAt(int nIndex) const
{
    // The terminator may be read, as with a C string.
    if (nIndex < 0 || nIndex > GetLength())
        AfxThrowInvalidArgException();
    return m_str.c_str()[nIndex];
}

void CString::SetAt(int nIndex, char ch)
{
    // Stricter than GetAt: the terminator's position can be read but not written.
    if (nIndex < 0 || nIndex >= GetLength())
        AfxThrowInvalidArgException();
    m_str[(size_t)nIndex] = ch;
}

void CString::Append(LPCSTR pch, int nLength)
{
    if (pch != nullptr && nLength > 0) {
        std::string tmp(pch, (size_t)nLength);
        m_str += tmp;
    }
}

// The temporary is built before the assignment, so pch may point into this string.
void CString::SetString(LPCSTR pch, int nLength) { *this = CString(pch, nLength); }

void CString::Format(LPCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    FormatV(pszFormat, args);
    va_end(args);
}

void CString::AppendFormat(LPCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    AppendFormatV(pszFormat, args);
    va_end(args);
}

void CString::FormatV(LPCSTR pszFormat, va_list args)
{
    // Arguments may point into this string: build aside, then swap.
    CString tmp;
    // A null format or a formatting error adds nothing to tmp, so the swap then leaves this string
    // empty.
    tmp.AppendFormatV(pszFormat, args);
    m_str.swap(tmp.m_str);
}

// Formats into a stack buffer first and uses the heap only for longer results. The text is
// appended after formatting is done, so arguments may point into this string. On a null format or
// an error the string is unchanged.
void CString::AppendFormatV(LPCSTR pszFormat, va_list args)
{
    if (pszFormat == nullptr)
        return;
    char small[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass gets its own copy; args itself remains
    // for the caller to end.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, pszFormat, copy);
    va_end(copy);
    if (n < 0)
        return;
    // n leaves out the terminator: 255 characters fit in small, while 256 would have been cut and
    // need the second pass.
    if ((size_t)n < sizeof small) {
        m_str.append(small, (size_t)n);
        return;
    }
    std::string big((size_t)n + 1, '\0');
    va_copy(copy, args);
    int m = vsnprintf(big.data(), big.size(), pszFormat, copy);
    va_end(copy);
    if (m < 0)
        return;
    // Drops the extra byte that was reserved for the terminator.
    big.resize((size_t)std::min(m, n));
    m_str += big;
}

BOOL CString::LoadString(UINT nID)
{
    (void)nID;
    m_str.clear();
    return FALSE;
}

// Compares as C strings, so text after an embedded NUL is not seen.
int CString::Compare(LPCSTR psz) const { return strcmp(m_str.c_str(), Safe(psz)); }

int CString::CompareNoCase(LPCSTR psz) const { return strcasecmp(m_str.c_str(), Safe(psz)); }

CString CString::Left(int nCount) const
{
    // A negative count gives an empty string and one that is too large gives the whole text, so
    // substr cannot throw.
    nCount = std::clamp(nCount, 0, GetLength());
    return CString(m_str.substr(0, (size_t)nCount));
}

CString CString::Mid(int iFirst) const { return Mid(iFirst, GetLength()); }

CString CString::Mid(int iFirst, int nCount) const
{
    iFirst = std::max(iFirst, 0);
    nCount = std::max(nCount, 0);
    if (iFirst >= GetLength())
        return CString();
    // Subtracting avoids the sum iFirst + nCount, which could overflow. For "hello", Mid(3, 10)
    // takes min(10, 2) and returns "lo".
    nCount = std::min(nCount, GetLength() - iFirst);
    return CString(m_str.substr((size_t)iFirst, (size_t)nCount));
}

CString CString::Right(int nCount) const
{
    nCount = std::clamp(nCount, 0, GetLength());
    return CString(m_str.substr(m_str.size() - (size_t)nCount));
}

CString CString::SpanIncluding(LPCSTR pszCharSet) const
{
    const char *p = m_str.c_str();
    return Left((int)strspn(p, Safe(pszCharSet)));
}

CString CString::SpanExcluding(LPCSTR pszCharSet) const
{
    const char *p = m_str.c_str();
    // An empty set stops nothing, so the text up to its first NUL is returned; SpanIncluding with
    // an empty set returns nothing.
    return Left((int)strcspn(p, Safe(pszCharSet)));
}

// The caller starts with iStart at 0 and passes it back until it becomes -1. Runs of delimiters
// count as one, so no empty tokens come from the middle: "a,,b" with "," gives "a" with iStart 2,
// then "b" with iStart 4, and the next call sets -1. The end is told by iStart, not by the
// returned text.
CString CString::Tokenize(LPCSTR pszTokens, int &iStart) const
{
    if (iStart < 0 || iStart >= GetLength()) {
        iStart = -1;
        return CString();
    }
    const char *set = Safe(pszTokens);
    const char *base = m_str.c_str();
    const char *p = base + iStart;
    p += strspn(p, set);
    if (*p == '\0') {
        iStart = -1;
        return CString();
    }
    size_t n = strcspn(p, set);
    CString tok(p, (int)n);
    iStart = (int)(p - base + n);
    // After the last token iStart equals the length, and the next call turns that into -1.
    if (iStart < GetLength())
        ++iStart; // past the delimiter
    return tok;
}

int CString::Find(char ch, int iStart) const
{
    if (iStart < 0 || iStart >= GetLength())
        return -1;
    size_t pos = m_str.find(ch, (size_t)iStart);
    return pos == std::string::npos ? -1 : (int)pos;
}

int CString::Find(LPCSTR pszSub, int iStart) const
{
    // A start equal to the length is allowed here, unlike in the character search, because an
    // empty pszSub matches there.
    if (iStart < 0 || iStart > GetLength() || !IsText(pszSub))
        return -1;
    size_t pos = m_str.find(pszSub, (size_t)iStart);
    return pos == std::string::npos ? -1 : (int)pos;
}

int CString::ReverseFind(char ch) const
{
    size_t pos = m_str.rfind(ch);
    return pos == std::string::npos ? -1 : (int)pos;
}

int CString::FindOneOf(LPCSTR pszCharSet) const
{
    if (!IsText(pszCharSet) || *pszCharSet == '\0')
        return -1;
    size_t pos = m_str.find_first_of(pszCharSet);
    return pos == std::string::npos ? -1 : (int)pos;
}

CString &CString::MakeUpper()
{
    // Works byte by byte in the current C locale, so the length does not change. The cast keeps
    // bytes from 0x80 up within the range toupper accepts.
    for (char &c : m_str)
        c = (char)std::toupper((unsigned char)c);
    return *this;
}

CString &CString::MakeLower()
{
    for (char &c : m_str)
        c = (char)std::tolower((unsigned char)c);
    return *this;
}

CString &CString::MakeReverse()
{
    std::reverse(m_str.begin(), m_str.end());
    return *this;
}

// Trimming the right side first leaves fewer characters for the left side's erase to move.
CString &CString::Trim() { return TrimRight().TrimLeft(); }
CString &CString::Trim(char chTarget) { return TrimRight(chTarget).TrimLeft(chTarget); }
CString &CString::Trim(LPCSTR pszTargets) { return TrimRight(pszTargets).TrimLeft(pszTargets); }

CString &CString::TrimLeft()
{
    size_t i = 0;
    while (i < m_str.size() && IsSpace(m_str[i]))
        ++i;
    m_str.erase(0, i);
    return *this;
}

CString &CString::TrimLeft(char chTarget)
{
    size_t i = 0;
    while (i < m_str.size() && m_str[i] == chTarget)
        ++i;
    m_str.erase(0, i);
    return *this;
}

CString &CString::TrimLeft(LPCSTR pszTargets)
{
    // A null or empty set trims nothing; it does not fall back to white space.
    if (!IsText(pszTargets) || *pszTargets == '\0')
        return *this;
    size_t i = m_str.find_first_not_of(pszTargets);
    // npos means that every character is in the set, so the whole string goes.
    m_str.erase(0, i == std::string::npos ? m_str.size() : i);
    return *this;
}

CString &CString::TrimRight()
{
    size_t n = m_str.size();
    while (n > 0 && IsSpace(m_str[n - 1]))
        --n;
    m_str.resize(n);
    return *this;
}

CString &CString::TrimRight(char chTarget)
{
    size_t n = m_str.size();
    while (n > 0 && m_str[n - 1] == chTarget)
        --n;
    m_str.resize(n);
    return *this;
}

CString &CString::TrimRight(LPCSTR pszTargets)
{
    if (!IsText(pszTargets) || *pszTargets == '\0')
        return *this;
    size_t i = m_str.find_last_not_of(pszTargets);
    // i is the last character to keep, hence the + 1; npos means nothing is kept.
    m_str.resize(i == std::string::npos ? 0 : i + 1);
    return *this;
}

int CString::Replace(char chOld, char chNew)
{
    int n = 0;
    for (char &c : m_str) {
        if (c == chOld) {
            c = chNew;
            ++n;
        }
    }
    return n;
}

int CString::Replace(LPCSTR pszOld, LPCSTR pszNew)
{
    // An empty search text would match at each position without moving forward, and the loop below
    // would not end.
    if (!IsText(pszOld) || *pszOld == '\0')
        return 0;
    const std::string from(pszOld);
    const std::string to(Safe(pszNew));
    std::string out;
    int n = 0;
    size_t pos = 0;
    for (;;) {
        size_t hit = m_str.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(m_str, pos, hit - pos);
        out += to;
        // The search resumes after the match in the old text, so inserted text is not searched
        // again. Replacing "aa" with "b" in "aaa" gives "ba" and a count of 1.
        pos = hit + from.size();
        ++n;
    }
    if (n > 0) {
        out.append(m_str, pos, std::string::npos);
        m_str.swap(out);
    }
    return n;
}

int CString::Remove(char chRemove)
{
    size_t before = m_str.size();
    // std::remove moves the kept characters to the front, and erase then cuts off the leftover
    // tail.
    m_str.erase(std::remove(m_str.begin(), m_str.end(), chRemove), m_str.end());
    return (int)(before - m_str.size());
}

int CString::Insert(int iIndex, char ch)
{
    // A negative index inserts at the front and one past the end appends, so a bad index is not an
    // error.
    iIndex = std::clamp(iIndex, 0, GetLength());
    m_str.insert(m_str.begin() + iIndex, ch);
    return GetLength();
}

int CString::Insert(int iIndex, LPCSTR psz)
{
    iIndex = std::clamp(iIndex, 0, GetLength());
    // Copied first because psz may point into the string that is about to shift.
    std::string tmp(Safe(psz));
    m_str.insert((size_t)iIndex, tmp);
    return GetLength();
}

int CString::Delete(int iIndex, int nCount)
{
    // A negative index becomes 0 without reducing nCount, so Delete(-2, 3) removes the first three
    // characters. A count past the end is cut: Delete(3, 10) on "hello" leaves "hel".
    iIndex = std::max(iIndex, 0);
    if (nCount > 0 && iIndex < GetLength())
        m_str.erase((size_t)iIndex, (size_t)std::min(nCount, GetLength() - iIndex));
    return GetLength();
}

void CString::Truncate(int nNewLength)
{
    // Can shorten but not lengthen, and a length outside the text throws instead of being clamped.
    if (nNewLength < 0 || nNewLength > GetLength())
        AfxThrowInvalidArgException();
    m_str.resize((size_t)nNewLength);
}

LPTSTR CString::GetBuffer(int nMinBufferLength)
{
    // The buffer is the string itself, lengthened with NULs: the caller may
    // write nMinBufferLength characters and the terminator after them.
    if (nMinBufferLength > GetLength())
        m_str.resize((size_t)nMinBufferLength, '\0');
    // The pointer holds until the string is next changed. Until ReleaseBuffer is called the
    // padding counts as text: "abc" after GetBuffer(10) has length 10.
    return m_str.data();
}

LPTSTR CString::GetBufferSetLength(int nNewLength)
{
    // Cuts longer text as well as padding shorter text, and a negative length counts as 0. The
    // length is final, so ReleaseBuffer is needed only to shorten it.
    m_str.resize((size_t)std::max(nNewLength, 0), '\0');
    return m_str.data();
}

void CString::ReleaseBuffer(int nNewLength)
{
    // A negative length means up to the first NUL, with the search bounded by the size in case the
    // buffer was filled completely. A given length is capped at the size, so this call cannot
    // lengthen the string.
    size_t n = nNewLength < 0 ? strnlen(m_str.c_str(), m_str.size())
                              : std::min((size_t)nNewLength, m_str.size());
    m_str.resize(n);
}

BSTR CString::AllocSysString() const
{
    std::u16string wide = ToUtf16(m_str);
    // The length is passed explicitly, so embedded NULs survive. The caller owns the result and
    // releases it with SysFreeString.
    return SysAllocStringLen(wide.c_str(), (UINT)wide.size());
}

CString operator+(const CString &a, const CString &b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(const CString &a, LPCSTR b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(LPCSTR a, const CString &b)
{
    // The constructor reads a null pointer as "", so a null left operand yields just b.
    CString r(a);
    r += b;
    return r;
}

CString operator+(const CString &a, char b)
{
    CString r(a);
    r += b;
    return r;
}

CString operator+(char a, const CString &b)
{
    CString r(a);
    r += b;
    return r;
}
