// Registry helpers and the FilterData serialisation.
#include "regutil.h"
#include "../src/wstr.h"
#include <cstring>

namespace nvreg {

std::string InstanceRoot(REFCLSID category) { return "CLSID\\" + nvkit::GuidToAnsi(category) + "\\Instance"; }

std::string CategoryKey(REFCLSID category) { return InstanceRoot(CLSID_ActiveMovieCategories) + "\\" + nvkit::GuidToAnsi(category); }

LONG SetString(HKEY hkey, const char *name, const std::string &value)
{
    return RegSetValueExA(hkey, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)(value.size() + 1));
}

LONG SetDword(HKEY hkey, const char *name, DWORD value)
{
    return RegSetValueExA(hkey, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
}

LONG SetBinary(HKEY hkey, const char *name, const std::vector<BYTE> &data)
{
    return RegSetValueExA(hkey, name, 0, REG_BINARY, data.empty() ? (const BYTE *)"" : data.data(),
                          (DWORD)data.size());
}

bool GetString(HKEY hkey, const char *name, std::string *pValue)
{
    DWORD type = 0, cb = 0;
    if (RegQueryValueExA(hkey, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    std::string buf(cb + 1, '\0');
    DWORD cb2 = cb + 1;
    if (RegQueryValueExA(hkey, name, nullptr, &type, (BYTE *)&buf[0], &cb2) != ERROR_SUCCESS)
        return false;
    buf.resize(strnlen(buf.c_str(), cb2));
    *pValue = buf;
    return true;
}

bool GetDword(HKEY hkey, const char *name, DWORD *pValue)
{
    DWORD type = 0, value = 0, cb = sizeof value;
    if (RegQueryValueExA(hkey, name, nullptr, &type, (BYTE *)&value, &cb) != ERROR_SUCCESS || type != REG_DWORD ||
        cb != sizeof value)
        return false;
    *pValue = value;
    return true;
}

bool GetBinary(HKEY hkey, const char *name, std::vector<BYTE> *pData)
{
    DWORD type = 0, cb = 0;
    if (RegQueryValueExA(hkey, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS || type != REG_BINARY)
        return false;
    pData->assign(cb, 0);
    if (cb == 0)
        return true;
    DWORD cb2 = cb;
    if (RegQueryValueExA(hkey, name, nullptr, &type, pData->data(), &cb2) != ERROR_SUCCESS)
        return false;
    pData->resize(cb2);
    return true;
}

std::vector<std::string> SubKeys(HKEY hkey)
{
    std::vector<std::string> names;
    for (DWORD i = 0;; i++) {
        char name[1024];
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(hkey, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(name, cch);
    }
    return names;
}

bool KeyExists(HKEY root, const std::string &path)
{
    CHeldKey hk;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, hk.Out()) != ERROR_SUCCESS)
        return false;
    hk.Close();
    return true;
}

// Appends n bytes (by resize and copy: GCC 12 misreads a vector insert of
// a small range as an overflow).
static void PutBytes(std::vector<BYTE> &out, const void *p, size_t n)
{
    const size_t at = out.size();
    out.resize(at + n);
    if (n != 0)
        std::memcpy(out.data() + at, p, n);
}

static void PutDword(std::vector<BYTE> &out, DWORD v) { PutBytes(out, &v, sizeof v); }

static void PutGuid(std::vector<BYTE> &out, const GUID &g) { PutBytes(out, &g, sizeof g); }

static void PutText(std::vector<BYTE> &out, bool present, const std::u16string &s)
{
    if (!present) {
        PutDword(out, 0xFFFFFFFFu);
        return;
    }
    PutDword(out, (DWORD)s.size());
    PutBytes(out, s.data(), s.size() * sizeof(char16_t));
}

std::vector<BYTE> SerialiseFilterData(DWORD dwVersion, DWORD dwMerit, const std::vector<PinData> &pins)
{
    std::vector<BYTE> out;
    PutDword(out, dwVersion);
    PutDword(out, dwMerit);
    PutDword(out, (DWORD)pins.size());
    for (const PinData &pin : pins) {
        PutDword(out, pin.flags);
        PutGuid(out, pin.connectsToFilter);
        PutText(out, true, pin.name);
        PutText(out, pin.hasConnectsToPin, pin.connectsToPin);
        PutDword(out, (DWORD)pin.types.size());
        for (const auto &t : pin.types) {
            PutGuid(out, t.first);
            PutGuid(out, t.second);
        }
    }
    return out;
}

namespace {
struct Reader {
    const std::vector<BYTE> &data;
    size_t pos = 0;
    bool Get(void *p, size_t cb)
    {
        if (data.size() - pos < cb)
            return false;
        memcpy(p, data.data() + pos, cb);
        pos += cb;
        return true;
    }
    bool Text(bool *pPresent, std::u16string *pText)
    {
        DWORD n = 0;
        if (!Get(&n, sizeof n))
            return false;
        if (n == 0xFFFFFFFFu) {
            *pPresent = false;
            return true;
        }
        if ((data.size() - pos) / sizeof(char16_t) < n)
            return false;
        pText->resize(n);
        if (n != 0)
            memcpy(&(*pText)[0], data.data() + pos, n * sizeof(char16_t));
        pos += n * sizeof(char16_t);
        *pPresent = true;
        return true;
    }
};
} // namespace

bool ParseFilterData(const std::vector<BYTE> &data, DWORD *pdwVersion, DWORD *pdwMerit, std::vector<PinData> *pPins)
{
    Reader r{data};
    DWORD version = 0, merit = 0, cPins = 0;
    if (!r.Get(&version, 4) || !r.Get(&merit, 4) || !r.Get(&cPins, 4))
        return false;
    if (pdwVersion != nullptr)
        *pdwVersion = version;
    if (pdwMerit != nullptr)
        *pdwMerit = merit;
    if (pPins == nullptr)
        return true;
    pPins->clear();
    for (DWORD i = 0; i < cPins; i++) {
        PinData pin;
        bool present = false;
        DWORD cTypes = 0;
        if (!r.Get(&pin.flags, 4) || !r.Get(&pin.connectsToFilter, 16) || !r.Text(&present, &pin.name) ||
            !r.Text(&pin.hasConnectsToPin, &pin.connectsToPin) || !r.Get(&cTypes, 4))
            return false;
        if ((data.size() - r.pos) / 32 < cTypes)
            return false;
        for (DWORD t = 0; t < cTypes; t++) {
            GUID major = {}, minor = {};
            r.Get(&major, 16);
            r.Get(&minor, 16);
            pin.types.emplace_back(major, minor);
        }
        pPins->push_back(std::move(pin));
    }
    return true;
}

bool PinsFromRegFilter2(const REGFILTER2 *prf2, std::vector<PinData> *pPins)
{
    pPins->clear();
    if (prf2->dwVersion == 1) {
        if (prf2->cPins != 0 && prf2->rgPins == nullptr)
            return false;
        for (ULONG i = 0; i < prf2->cPins; i++) {
            const REGFILTERPINS &src = prf2->rgPins[i];
            PinData pin;
            if (src.strName != nullptr)
                pin.name = src.strName;
            pin.flags = (src.bZero ? REG_PINFLAG_B_ZERO : 0) | (src.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                        (src.bMany ? REG_PINFLAG_B_MANY : 0) | (src.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
            pin.connectsToFilter = src.clsConnectsToFilter != nullptr ? *src.clsConnectsToFilter : GUID_NULL;
            pin.hasConnectsToPin = src.strConnectsToPin != nullptr;
            if (pin.hasConnectsToPin)
                pin.connectsToPin = src.strConnectsToPin;
            if (src.nMediaTypes != 0 && src.lpMediaType == nullptr)
                return false;
            for (UINT t = 0; t < src.nMediaTypes; t++) {
                const REGPINTYPES &mt = src.lpMediaType[t];
                pin.types.emplace_back(mt.clsMajorType != nullptr ? *mt.clsMajorType : GUID_NULL,
                                       mt.clsMinorType != nullptr ? *mt.clsMinorType : GUID_NULL);
            }
            pPins->push_back(std::move(pin));
        }
        return true;
    }
    if (prf2->dwVersion == 2) {
        if (prf2->cPins2 != 0 && prf2->rgPins2 == nullptr)
            return false;
        for (ULONG i = 0; i < prf2->cPins2; i++) {
            const REGFILTERPINS2 &src = prf2->rgPins2[i];
            PinData pin;
            pin.flags = src.dwFlags;
            if (src.nMediaTypes != 0 && src.lpMediaType == nullptr)
                return false;
            for (UINT t = 0; t < src.nMediaTypes; t++) {
                const REGPINTYPES &mt = src.lpMediaType[t];
                pin.types.emplace_back(mt.clsMajorType != nullptr ? *mt.clsMajorType : GUID_NULL,
                                       mt.clsMinorType != nullptr ? *mt.clsMinorType : GUID_NULL);
            }
            pPins->push_back(std::move(pin));
        }
        return true;
    }
    return false;
}

} // namespace nvreg
