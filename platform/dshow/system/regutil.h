// Registry helpers and the FilterData serialisation shared by the filter
// mapper and the filter enumerator (private to nvdshow.so).
#ifndef NV_DSHOW_REGUTIL_H
#define NV_DSHOW_REGUTIL_H

#include "system.h"
#include <string>
#include <vector>

namespace nvreg {

/* "CLSID\{category}\Instance" */
std::string InstanceRoot(REFCLSID category);
/* "CLSID\{ActiveMovieCategories}\Instance\{category}" */
std::string CategoryKey(REFCLSID category);

/* An open key that is closed when it goes out of scope, also when running
 * out of memory throws past it. */
class CHeldKey
{
public:
    CHeldKey() = default;
    ~CHeldKey() { Close(); }
    CHeldKey(const CHeldKey &) = delete;
    CHeldKey &operator=(const CHeldKey &) = delete;
    /* For the opening call; a key held before is closed first. */
    HKEY *Out()
    {
        Close();
        return &m_hKey;
    }
    operator HKEY() const { return m_hKey; }
    void Close()
    {
        if (m_hKey)
            RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }

private:
    HKEY m_hKey = nullptr;
};

LONG SetString(HKEY hkey, const char *name, const std::string &value);
LONG SetDword(HKEY hkey, const char *name, DWORD value);
LONG SetBinary(HKEY hkey, const char *name, const std::vector<BYTE> &data);
bool GetString(HKEY hkey, const char *name, std::string *pValue);
bool GetDword(HKEY hkey, const char *name, DWORD *pValue);
bool GetBinary(HKEY hkey, const char *name, std::vector<BYTE> *pData);
/* Names of the direct subkeys, in enumeration order. */
std::vector<std::string> SubKeys(HKEY hkey);
bool KeyExists(HKEY root, const std::string &path);

/* One pin of a filter as stored. */
struct PinData {
    std::u16string name;
    DWORD flags = 0; /* REG_PINFLAG_B_* */
    CLSID connectsToFilter = {};
    bool hasConnectsToPin = false;
    std::u16string connectsToPin;
    std::vector<std::pair<GUID, GUID>> types;
};

/* FilterData: DWORD version, DWORD merit, DWORD pin count, then per pin
 * DWORD flags, GUID connects-to filter, name and connects-to pin as
 * DWORD length (0xFFFFFFFF: none) + UTF-16 units, DWORD type count and
 * (major, subtype) GUID pairs. Native byte order. */
std::vector<BYTE> SerialiseFilterData(DWORD dwVersion, DWORD dwMerit, const std::vector<PinData> &pins);
/* Reads version and merit (and pins when asked); false for a short block. */
bool ParseFilterData(const std::vector<BYTE> &data, DWORD *pdwVersion, DWORD *pdwMerit,
                     std::vector<PinData> *pPins);
/* Pins of a REGFILTER2 (version 1 or 2). */
bool PinsFromRegFilter2(const REGFILTER2 *prf2, std::vector<PinData> *pPins);

} // namespace nvreg

#endif
