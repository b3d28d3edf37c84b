// BSTR, VARIANT and DATE conversion (oleauto.h).
//
// A BSTR's block is [4 bytes unused][DWORD byte length][characters][NUL
// character]; the BSTR points at the characters, so it is 8-byte aligned and
// its length sits just before it.
#include <oleauto.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kHeader = 8;

BSTR AllocBytes(const void *src, size_t cb)
{
    if (cb > 0xFFFFFFF0u)
        return nullptr;
    BYTE *block = static_cast<BYTE *>(malloc(kHeader + cb + sizeof(OLECHAR) + 1));
    if (block == nullptr)
        return nullptr;
    DWORD len = static_cast<DWORD>(cb);
    memset(block, 0, 4);
    memcpy(block + 4, &len, 4);
    BYTE *chars = block + kHeader;
    if (src)
        memcpy(chars, src, cb);
    else
        memset(chars, 0, cb);
    // A NUL character after the data, also when the byte length is odd.
    memset(chars + cb, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(chars);
}

BYTE *BlockOf(BSTR b) { return reinterpret_cast<BYTE *>(b) - kHeader; }

DWORD ByteLen(BSTR b)
{
    DWORD len;
    memcpy(&len, reinterpret_cast<BYTE *>(b) - 4, 4);
    return len;
}

size_t WideLen(const OLECHAR *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

bool KnownBaseType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long DaysFromCivil(long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, long &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

unsigned DaysInMonth(long y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

const long kEpochOffset = 25569; // 1899-12-30 to 1970-01-01
const double kMinDate = -657434.0; // 0100-01-01
const double kMaxDate = 2958466.0; // 10000-01-01 (exclusive)

} // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR *psz)
{
    if (psz == nullptr)
        return nullptr;
    return AllocBytes(psz, WideLen(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR *strIn, UINT ui)
{
    if (ui > 0x7FFFFFF0u)
        return nullptr;
    return AllocBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

INT SysReAllocString(BSTR *pbstr, const OLECHAR *psz)
{
    if (pbstr == nullptr)
        return FALSE;
    BSTR b = SysAllocString(psz);
    if (b == nullptr && psz != nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = b;
    return TRUE;
}

INT SysReAllocStringLen(BSTR *pbstr, const OLECHAR *psz, UINT len)
{
    if (pbstr == nullptr)
        return FALSE;
    BSTR b = SysAllocStringLen(psz, len);
    if (b == nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = b;
    return TRUE;
}

void SysFreeString(BSTR bstrString)
{
    if (bstrString)
        free(BlockOf(bstrString));
}

UINT SysStringLen(BSTR bstr) { return bstr ? ByteLen(bstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? ByteLen(bstr) : 0; }

void VariantInit(VARIANTARG *pvarg)
{
    if (pvarg)
        memset(pvarg, 0, sizeof *pvarg);
}

HRESULT VariantClear(VARIANTARG *pvarg)
{
    if (pvarg == nullptr)
        return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    if (vt & VT_BYREF) {
        if (!KnownBaseType(vt & VT_TYPEMASK) && (vt & VT_TYPEMASK) != VT_VARIANT)
            return DISP_E_BADVARTYPE;
    } else if (!KnownBaseType(vt)) {
        return DISP_E_BADVARTYPE; // arrays and records are not supported here
    } else if (vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (pvarg->punkVal)
            pvarg->punkVal->Release();
    }
    memset(pvarg, 0, sizeof *pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG *pvargDest, const VARIANTARG *pvargSrc)
{
    if (pvargDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK;
    VARTYPE vt = pvargSrc->vt;
    if (!(vt & VT_BYREF) && !KnownBaseType(vt))
        return DISP_E_BADVARTYPE;
    VARIANT copy = *pvargSrc;
    if (vt == VT_BSTR && pvargSrc->bstrVal) {
        copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                             SysStringByteLen(pvargSrc->bstrVal));
        if (copy.bstrVal == nullptr)
            return E_OUTOFMEMORY;
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        if (vt == VT_BSTR)
            SysFreeString(copy.bstrVal);
        return hr;
    }
    if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && copy.punkVal)
        copy.punkVal->AddRef();
    *pvargDest = copy;
    return S_OK;
}

INT SystemTimeToVariantTime(const SYSTEMTIME *st, DOUBLE *pvtime)
{
    if (st == nullptr || pvtime == nullptr)
        return FALSE;
    if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
        return FALSE;
    long days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochOffset;
    double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    // Before the epoch the whole days count down and the time of day is
    // still added away from zero: -1.25 is 29 December 1899, 06:00.
    *pvtime = days >= 0 ? days + frac : days - frac;
    return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME *st)
{
    if (st == nullptr || !std::isfinite(vtime) || vtime <= kMinDate - 1.0 || vtime >= kMaxDate)
        return FALSE;
    double whole = std::trunc(vtime);
    double frac = std::fabs(vtime - whole);
    long days = static_cast<long>(whole);
    long secs = std::lround(frac * 86400.0);
    if (secs >= 86400) {
        secs -= 86400;
        days += 1;
    }
    if (days < static_cast<long>(kMinDate) || days >= static_cast<long>(kMaxDate))
        return FALSE;
    long unixDays = days - kEpochOffset;
    long y;
    unsigned m, d;
    CivilFromDays(unixDays, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>(secs / 60 % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

} // extern "C"
