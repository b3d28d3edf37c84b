// 16-bit string helpers.
#include "wstr.h"
#include <new>
#include <stdio.h>
#include <string.h>

namespace nvkit {

// The copy is released with delete[]. Null input and lack of memory both give nullptr.
WCHAR *WDupNew(const WCHAR *s)
{
    if (s == nullptr)
        return nullptr;
    size_t n = WLen(s);
    WCHAR *p = new (std::nothrow) WCHAR[n + 1];
    if (p != nullptr)
        memcpy(p, s, (n + 1) * sizeof(WCHAR));
    return p;
}

// Like WDupNew, but for strings handed out through COM methods such as QueryId: the receiver frees
// them with CoTaskMemFree.
WCHAR *WDupTask(const WCHAR *s)
{
    if (s == nullptr)
        return nullptr;
    size_t n = WLen(s);
    WCHAR *p = (WCHAR *)CoTaskMemAlloc((n + 1) * sizeof(WCHAR));
    if (p != nullptr)
        memcpy(p, s, (n + 1) * sizeof(WCHAR));
    return p;
}

// cch counts characters including the terminator, so cch = 4 turns "abcdef" into "abc". A null
// source gives an empty string, and a zero cch writes nothing.
void WCopy(WCHAR *dst, size_t cch, const WCHAR *src)
{
    if (cch == 0)
        return;
    size_t i = 0;
    if (src != nullptr)
        for (; i + 1 < cch && src[i] != 0; i++)
            dst[i] = src[i];
    dst[i] = 0;
}

// UTF-16 <-> UTF-8 done here, so the kit does not depend on code page
// tables (the ANSI code page is UTF-8 on this platform).
std::string ToAnsi(const WCHAR *s)
{
    std::string out;
    if (s == nullptr)
        return out;
    for (size_t i = 0; s[i] != 0; i++) {
        uint32_t c = s[i];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // Reading s[i + 1] stays in bounds, as it is at worst the terminator.
        if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Half of a pair on its own has no UTF-8 form, so it becomes the replacement
            // character.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            // The lead byte gives the length, and each later byte carries six bits: U+00E9 becomes
            // C3 A9.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string FromAnsi(const char *s)
{
    std::u16string out;
    if (s == nullptr)
        return out;
    const unsigned char *p = (const unsigned char *)s;
    while (*p != 0) {
        uint32_t c = *p;
        int extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07;
            extra = 3;
        } else {
            // A continuation byte without a lead, or an invalid lead, costs one byte and gives one
            // replacement character.
            out += (char16_t)0xFFFD;
            p++;
            continue;
        }
        p++;
        bool ok = true;
        for (int k = 0; k < extra; k++) {
            // The terminating zero fails this test too, so a sequence cut off at the end is not
            // read past. The byte that fails is not consumed: C3 41 gives U+FFFD and then "A".
            if ((*p & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (*p & 0x3F);
            p++;
        }
        if (!ok) {
            out += (char16_t)0xFFFD;
            continue;
        }
        if (c >= 0x10000) {
            // Splits into a pair: 0x1F600 leaves 0xF600, which gives D83D and DE00.
            c -= 0x10000;
            out += (char16_t)(0xD800 + (c >> 10));
            out += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            out += (char16_t)c;
        }
    }
    return out;
}

std::string GuidToAnsi(REFGUID g)
{
    // The text has 38 characters, so 40 bytes hold it with its terminator.
    char buf[40];
    snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g.Data1,
             (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
             g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the form GuidToAnsi writes, in either letter case. On failure *pGuid is left untouched.
bool GuidFromAnsi(const char *s, GUID *pGuid)
{
    // {8-4-4-4-12}
    if (s == nullptr || strlen(s) != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' ||
        s[19] != '-' || s[24] != '-')
        return false;
    unsigned char bytes[16];
    // Offsets of the first digit of each pair, stepping over the brace and the hyphens at 9, 14,
    // 19 and 24.
    int positions[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 16; i++) {
        int hi = HexDigit(s[positions[i]]), lo = HexDigit(s[positions[i] + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = (unsigned char)(hi * 16 + lo);
    }
    // The first three fields are written as numbers, highest byte first, so they are assembled by
    // shifting: 12 34 56 78 gives 0x12345678. Data4 is a plain byte array and is copied.
    pGuid->Data1 = ((uint32_t)bytes[0] << 24) | ((uint32_t)bytes[1] << 16) | ((uint32_t)bytes[2] << 8) | bytes[3];
    pGuid->Data2 = (uint16_t)((bytes[4] << 8) | bytes[5]);
    pGuid->Data3 = (uint16_t)((bytes[6] << 8) | bytes[7]);
    memcpy(pGuid->Data4, bytes + 8, 8);
    return true;
}

} // namespace nvkit
