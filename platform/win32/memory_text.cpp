// Local memory, code-page conversion and 16-bit string helpers.
//
// LocalAlloc memory comes from malloc; a handle is the block's address.
// The ANSI and OEM code pages are UTF-8 here, so CP_ACP, CP_OEMCP and
// CP_UTF8 all convert between UTF-8 and UTF-16. Malformed input is replaced
// by U+FFFD (one per maximal ill-formed subsequence), or refused with
// ERROR_NO_UNICODE_TRANSLATION when the caller asks for strict conversion.
#include "win32_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    // A zero-byte request still yields a unique block that LocalFree accepts.
    size_t n = uBytes ? uBytes : 1;
    void *p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, n) : std::malloc(n);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    std::free(hMem);
    return nullptr;
}

namespace {

bool IsUtf8CodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// Decodes one UTF-8 sequence at s[0..n). Returns the code point, or -1 for
// an ill-formed subsequence; `used` is the length consumed either way.
long DecodeUtf8(const unsigned char *s, size_t n, size_t &used)
{
    unsigned char c = s[0];
    used = 1;
    if (c < 0x80) return c;
    size_t len;
    long cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;       // no overlong forms
        else if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= n) return -1;
        unsigned char b = s[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
        cp = (cp << 6) | (b & 0x3F);
        used = i + 1;
    }
    return cp;
}

} // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!IsUtf8CodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) ||
        (cchWideChar > 0 && static_cast<const void *>(lpMultiByteStr) == static_cast<const void *>(lpWideCharStr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool strict = dwFlags & MB_ERR_INVALID_CHARS;
    const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const auto *s = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    size_t out = 0;
    auto put = [&](WCHAR w) -> bool {
        if (cchWideChar > 0) {
            if (out >= static_cast<size_t>(cchWideChar)) return false;
            lpWideCharStr[out] = w;
        }
        ++out;
        return true;
    };
    for (size_t i = 0; i < n;) {
        size_t used;
        long cp = DecodeUtf8(s + i, n - i, used);
        i += used;
        if (cp < 0) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
        }
        bool ok;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            ok = put(static_cast<WCHAR>(0xD800 + (cp >> 10))) && put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            ok = put(static_cast<WCHAR>(cp));
        }
        if (!ok) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (out > 0x7FFFFFFF) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
    }
    return static_cast<int>(out);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (!IsUtf8CodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) ||
        (cbMultiByte > 0 && static_cast<const void *>(lpMultiByteStr) == static_cast<const void *>(lpWideCharStr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // For CP_UTF8 the default-character arguments must be null (as on Windows);
    // for the ANSI code page they are honoured, a lone surrogate being the one
    // character that has no UTF-8 form.
    if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const bool strict = dwFlags & WC_ERR_INVALID_CHARS;
    size_t n = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[n]) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(cchWideChar);
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t out = 0;
    auto put = [&](const char *bytes, size_t len) -> bool {
        if (cbMultiByte > 0) {
            if (out + len > static_cast<size_t>(cbMultiByte)) return false;
            std::memcpy(lpMultiByteStr + out, bytes, len);
        }
        out += len;
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        unsigned long cp = lpWideCharStr[i];
        bool bad = false;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
            lpWideCharStr[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            bad = true;
        }
        char buf[4];
        size_t len;
        if (bad) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            if (lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
            if (lpDefaultChar && *lpDefaultChar) {
                buf[0] = *lpDefaultChar;
                len = 1;
            } else {
                cp = 0xFFFD;
                bad = false;
            }
        }
        if (!bad) {
            if (cp < 0x80) {
                buf[0] = static_cast<char>(cp);
                len = 1;
            } else if (cp < 0x800) {
                buf[0] = static_cast<char>(0xC0 | (cp >> 6));
                buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
                len = 2;
            } else if (cp < 0x10000) {
                buf[0] = static_cast<char>(0xE0 | (cp >> 12));
                buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
                len = 3;
            } else {
                buf[0] = static_cast<char>(0xF0 | (cp >> 18));
                buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
                len = 4;
            }
        }
        if (!put(buf, len)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (out > 0x7FFFFFFF) {
            SetLastError(ERROR_ARITHMETIC_OVERFLOW);
            return 0;
        }
    }
    return static_cast<int>(out);
}

int lstrlenW(LPCWSTR lpString)
{
    if (!lpString) return 0;
    int n = 0;
    while (lpString[n]) ++n;
    return n;
}

namespace {

// Simple case folding: ASCII and the Latin-1 letters.
WCHAR FoldCase(WCHAR c)
{
    if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
    return c;
}

template <bool Fold>
int CompareW(LPCWSTR a, LPCWSTR b)
{
    // A null pointer sorts before every string, the empty one included.
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    for (;; ++a, ++b) {
        WCHAR ca = Fold ? FoldCase(*a) : *a;
        WCHAR cb = Fold ? FoldCase(*b) : *b;
        if (ca != cb) return ca < cb ? -1 : 1;
        if (!ca) return 0;
    }
}

} // namespace

int lstrcmpW(LPCWSTR a, LPCWSTR b) { return CompareW<false>(a, b); }

int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareW<true>(a, b); }
