// 16-bit string helpers shared by the kit's sources (private).
#ifndef NV_KIT_WSTR_H
#define NV_KIT_WSTR_H

#include "windows.h"
#include <string>

namespace nvkit {

inline size_t WLen(const WCHAR *s)
{
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0)
            n++;
    return n;
}

inline bool WEqual(const WCHAR *a, const WCHAR *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* A new[]-allocated copy; null for null or out of memory. */
WCHAR *WDupNew(const WCHAR *s);
/* A task-allocated copy; null for null or out of memory. */
WCHAR *WDupTask(const WCHAR *s);
/* Copies at most cch - 1 characters and terminates. */
void WCopy(WCHAR *dst, size_t cch, const WCHAR *src);
/* To and from 8-bit text in the ANSI code page (UTF-8 here). */
std::string ToAnsi(const WCHAR *s);
std::u16string FromAnsi(const char *s);
/* "{XXXXXXXX-...}" in registry form. */
std::string GuidToAnsi(REFGUID guid);
bool GuidFromAnsi(const char *s, GUID *pGuid);

} // namespace nvkit

#endif
