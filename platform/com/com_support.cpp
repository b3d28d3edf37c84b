// The task allocator and GUID text conversion (objbase.h).
#include <objbase.h>

#include <cstdlib>

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T cb) { return malloc(cb ? cb : 1); }

LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return realloc(pv, cb ? cb : 1); }

void CoTaskMemFree(LPVOID pv) { free(pv); }

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < 39)
        return 0;
    static const char hex[] = "0123456789ABCDEF";
    int i = 0;
    auto put = [&](uint32_t v, int digits) {
        for (int k = digits - 1; k >= 0; --k)
            lpsz[i++] = static_cast<OLECHAR>(hex[(v >> (4 * k)) & 15]);
    };
    lpsz[i++] = u'{';
    put(rguid.Data1, 8);
    lpsz[i++] = u'-';
    put(rguid.Data2, 4);
    lpsz[i++] = u'-';
    put(rguid.Data3, 4);
    lpsz[i++] = u'-';
    put(rguid.Data4[0], 2);
    put(rguid.Data4[1], 2);
    lpsz[i++] = u'-';
    for (int k = 2; k < 8; ++k)
        put(rguid.Data4[k], 2);
    lpsz[i++] = u'}';
    lpsz[i++] = 0;
    return i;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR *lplpsz)
{
    if (lplpsz == nullptr)
        return E_INVALIDARG;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (*lplpsz == nullptr)
        return E_OUTOFMEMORY;
    StringFromGUID2(rclsid, *lplpsz, 39);
    return S_OK;
}

HRESULT StringFromIID(REFIID riid, LPOLESTR *lplpsz) { return StringFromCLSID(riid, lplpsz); }

} // extern "C"

namespace {

int HexValue(OLECHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and nothing after it.
bool ParseGuid(LPCOLESTR s, GUID &g)
{
    static const char shape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    uint8_t nibbles[32];
    int n = 0;
    for (int i = 0; shape[i]; ++i) {
        if (s[i] == 0)
            return false;
        if (shape[i] == 'X') {
            int v = HexValue(s[i]);
            if (v < 0)
                return false;
            nibbles[n++] = static_cast<uint8_t>(v);
        } else if (s[i] != static_cast<OLECHAR>(shape[i])) {
            return false;
        }
    }
    if (s[sizeof shape - 1] != 0)
        return false;
    auto take = [&](int from, int count) {
        uint32_t v = 0;
        for (int k = 0; k < count; ++k)
            v = v << 4 | nibbles[from + k];
        return v;
    };
    g.Data1 = take(0, 8);
    g.Data2 = static_cast<uint16_t>(take(8, 4));
    g.Data3 = static_cast<uint16_t>(take(12, 4));
    for (int k = 0; k < 8; ++k)
        g.Data4[k] = static_cast<uint8_t>(take(16 + 2 * k, 2));
    return true;
}

} // namespace

extern "C" {

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (lpsz == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    if (!ParseGuid(lpsz, *pclsid)) {
        *pclsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    if (lpsz == nullptr || lpiid == nullptr)
        return E_INVALIDARG;
    if (!ParseGuid(lpsz, *lpiid)) {
        *lpiid = GUID_NULL;
        return CO_E_IIDSTRING;
    }
    return S_OK;
}

} // extern "C"
