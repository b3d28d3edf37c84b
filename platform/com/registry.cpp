// The registry calls (winreg.h) over the hive file of registry_hive.cpp.
//
// A key handle is a heap object naming the key's full path and the access
// it was opened with; handles are checked against the set of live ones, so
// a stale or made-up handle gives ERROR_INVALID_HANDLE. The hive path is
// looked up at every call. One process-wide mutex serialises the calls;
// the hive's own lock file serialises writers across processes.
#include "registry_hive.h"

#include <winreg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>

using namespace nvreg;

namespace {

#define NV_MAXIMUM_ALLOWED 0x02000000u
#define NV_GENERIC_ALL 0x10000000u
#define NV_GENERIC_WRITE 0x40000000u
#define NV_GENERIC_READ 0x80000000u

struct CRegHandle {
    std::string m_path;
    REGSAM m_sam;
};

std::mutex g_mutex;
std::unordered_set<const void *> g_handles;

// What a key handle names: a predefined root (all access) or a live handle.
struct CResolved {
    std::string m_path;
    REGSAM m_sam = 0;
    bool m_root = false;
};

// The index of a root key's handle (HKEY_CLASSES_ROOT and the others), or -1.
int RootIndex(HKEY hKey)
{
    const ULONG_PTR v = reinterpret_cast<ULONG_PTR>(hKey);
    for (int i = 0; i < 4; ++i)
        if (v == static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000u + static_cast<unsigned>(i))))
            return i;
    return -1;
}

LSTATUS Resolve(HKEY hKey, CResolved &out)
{
    const int root = RootIndex(hKey);
    if (root >= 0) {
        out.m_path = g_rootNames[root];
        out.m_sam = NV_MAXIMUM_ALLOWED;
        out.m_root = true;
        return ERROR_SUCCESS;
    }
    if (hKey == nullptr || g_handles.count(hKey) == 0)
        return ERROR_INVALID_HANDLE;
    const CRegHandle *h = reinterpret_cast<const CRegHandle *>(hKey);
    out.m_path = h->m_path;
    out.m_sam = h->m_sam;
    return ERROR_SUCCESS;
}

bool Allowed(REGSAM sam, DWORD need)
{
    if (sam & (NV_MAXIMUM_ALLOWED | NV_GENERIC_ALL))
        return true;
    if (sam & NV_GENERIC_READ)
        sam |= KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
    if (sam & NV_GENERIC_WRITE)
        sam |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    return (sam & need) == need;
}

// base + "\" + sub, checked: no leading separator, no empty part, no line
// breaks, parts of at most 255 characters. A single final separator is dropped.
LSTATUS Combine(const std::string &base, const char *sub, std::string &out)
{
    out = base;
    if (sub == nullptr || *sub == '\0')
        return ERROR_SUCCESS;
    std::string s(sub);
    if (s.front() == '\\')
        return ERROR_BAD_PATHNAME;
    if (s.back() == '\\')
        s.pop_back();
    size_t start = 0;
    for (;;) {
        size_t end = s.find('\\', start);
        size_t len = (end == std::string::npos ? s.size() : end) - start;
        if (len == 0)
            return ERROR_BAD_PATHNAME;
        if (len > 255)
            return ERROR_INVALID_PARAMETER;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (s.find_first_of("\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    out += '\\';
    out += s;
    return ERROR_SUCCESS;
}

bool IsRootPath(const std::string &path) { return path.find('\\') == std::string::npos; }

LSTATUS ValueName(const char *name, std::string &out)
{
    out = name ? name : "";
    if (out.find_first_of("\r\n") != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const std::string &path, REGSAM sam)
{
    // Copying the path and entering the handle in the table can each run out
    // of memory; the half-made handle is never left behind.
    try {
        std::unique_ptr<CRegHandle> h(new CRegHandle{path, sam});
        g_handles.insert(h.get());
        return reinterpret_cast<HKEY>(h.release());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Loads the current hive for a read call.
LSTATUS Snapshot(CHiveSnapshot &snap)
{
    bool isDefault;
    snap = LoadHive(HivePath(&isDefault));
    return snap.m_status;
}

LSTATUS Update(const std::function<LSTATUS(CRegHive &, bool *)> &change)
{
    bool isDefault;
    std::string path = HivePath(&isDefault);
    return UpdateHive(path, isDefault, change);
}

// Copies a name into a caller's buffer of *pcch characters (terminator
// included); on success *pcch is the length without the terminator.
LSTATUS CopyName(const std::string &name, LPSTR buf, LPDWORD pcch)
{
    if (name.size() + 1 > *pcch)
        return ERROR_MORE_DATA;
    memcpy(buf, name.c_str(), name.size() + 1);
    *pcch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Copies value data under the RegQueryValueEx rules.
LSTATUS CopyData(const CRegValue &v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType)
        *lpType = v.m_type;
    DWORD need = static_cast<DWORD>(v.m_data.size());
    if (lpData == nullptr) {
        if (lpcbData)
            *lpcbData = need;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < need) {
        *lpcbData = need;
        return ERROR_MORE_DATA;
    }
    if (need)
        memcpy(lpData, v.m_data.data(), need);
    *lpcbData = need;
    return ERROR_SUCCESS;
}

LSTATUS OpenKey(HKEY hKey, LPCSTR lpSubKey, REGSAM sam, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    std::string full;
    if ((st = Combine(r.m_path, lpSubKey, full)) != ERROR_SUCCESS)
        return st;
    CHiveSnapshot snap;
    if ((st = Snapshot(snap)) != ERROR_SUCCESS)
        return st;
    const CRegKey *k = snap.m_hive->Find(full);
    if (k == nullptr)
        return snap.m_hive->Find(r.m_path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    HKEY h = NewHandle(k->m_path, sam);
    if (h == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phkResult = h;
    return ERROR_SUCCESS;
}

LSTATUS CreateKey(HKEY hKey, LPCSTR lpSubKey, REGSAM sam, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    if (!r.m_root && !Allowed(r.m_sam, KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    std::string full;
    if ((st = Combine(r.m_path, lpSubKey, full)) != ERROR_SUCCESS)
        return st;
    std::string created;
    bool isNew = false;
    CHiveSnapshot snap;
    if ((st = Snapshot(snap)) != ERROR_SUCCESS)
        return st;
    if (const CRegKey *k = snap.m_hive->Find(full)) {
        created = k->m_path; // exists already: nothing to write
    } else {
        st = Update([&](CRegHive &hive, bool *pChanged) -> LSTATUS {
            if (!hive.Find(r.m_path))
                return ERROR_KEY_DELETED;
            CRegKey *k = hive.Create(full, &isNew);
            if (!k)
                return ERROR_BAD_PATHNAME;
            created = k->m_path;
            *pChanged = isNew;
            return ERROR_SUCCESS;
        });
        if (st != ERROR_SUCCESS)
            return st;
    }
    HKEY h = NewHandle(created, sam);
    if (h == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phkResult = h;
    if (lpdwDisposition)
        *lpdwDisposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// The key behind an open handle, read from a fresh snapshot of the hive, for
// a call that needs the access right `need`. The caller holds g_mutex.
LSTATUS ReadableKey(HKEY hKey, REGSAM need, CHiveSnapshot &snap, CResolved &r, const CRegKey *&key)
{
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    if (!Allowed(r.m_sam, need))
        return ERROR_ACCESS_DENIED;
    if ((st = Snapshot(snap)) != ERROR_SUCCESS)
        return st;
    key = snap.m_hive->Find(r.m_path);
    return key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

} // namespace

namespace {


LSTATUS DoRegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return CreateKey(hKey, lpSubKey, samDesired, phkResult, lpdwDisposition);
}

LSTATUS DoRegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return CreateKey(hKey, lpSubKey, NV_MAXIMUM_ALLOWED, phkResult, nullptr);
}

LSTATUS DoRegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    return OpenKey(hKey, lpSubKey, samDesired, phkResult);
}

LSTATUS DoRegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return OpenKey(hKey, lpSubKey, NV_MAXIMUM_ALLOWED, phkResult);
}

LSTATUS DoRegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    if (!Allowed(r.m_sam, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    CRegValue v;
    if ((st = ValueName(lpValueName, v.m_name)) != ERROR_SUCCESS)
        return st;
    v.m_type = dwType;
    if (cbData)
        v.m_data.assign(lpData, lpData + cbData);
    // Strings always keep a terminator, so readers never run off the end.
    if ((dwType == REG_SZ || dwType == REG_EXPAND_SZ) && (v.m_data.empty() || v.m_data.back() != 0))
        v.m_data.push_back(0);
    if (dwType == REG_MULTI_SZ) {
        while (v.m_data.size() < 2 || v.m_data[v.m_data.size() - 1] != 0 || v.m_data[v.m_data.size() - 2] != 0)
            v.m_data.push_back(0);
    }
    return Update([&](CRegHive &hive, bool *pChanged) -> LSTATUS {
        CRegKey *k = hive.Find(r.m_path);
        if (!k)
            return ERROR_KEY_DELETED;
        if (CRegValue *old = k->FindValue(v.m_name)) {
            if (old->m_type == v.m_type && old->m_data == v.m_data)
                return ERROR_SUCCESS;
            old->m_type = v.m_type;
            old->m_data = v.m_data;
        } else {
            k->m_values.push_back(v);
        }
        *pChanged = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS DoRegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    CHiveSnapshot snap;
    const CRegKey *k = nullptr;
    LSTATUS st = ReadableKey(hKey, KEY_QUERY_VALUE, snap, r, k);
    if (st != ERROR_SUCCESS)
        return st;
    const CRegValue *v = k->FindValue(lpValueName ? lpValueName : "");
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    return CopyData(*v, lpType, lpData, lpcbData);
}

LSTATUS DoRegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    CHiveSnapshot snap;
    const CRegKey *k = nullptr;
    LSTATUS st = ReadableKey(hKey, KEY_ENUMERATE_SUB_KEYS, snap, r, k);
    if (st != ERROR_SUCCESS)
        return st;
    std::vector<std::string> names = snap.m_hive->SubKeys(r.m_path);
    if (dwIndex >= names.size())
        return ERROR_NO_MORE_ITEMS;
    if ((st = CopyName(names[dwIndex], lpName, lpcchName)) != ERROR_SUCCESS)
        return st;
    if (lpClass && lpcchClass && *lpcchClass > 0)
        lpClass[0] = '\0';
    if (lpcchClass)
        *lpcchClass = 0;
    if (lpftLastWriteTime)
        *lpftLastWriteTime = snap.m_lastWrite;
    return ERROR_SUCCESS;
}

LSTATUS DoRegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    CHiveSnapshot snap;
    const CRegKey *k = nullptr;
    LSTATUS st = ReadableKey(hKey, KEY_QUERY_VALUE, snap, r, k);
    if (st != ERROR_SUCCESS)
        return st;
    if (dwIndex >= k->m_values.size())
        return ERROR_NO_MORE_ITEMS;
    const CRegValue &v = k->m_values[dwIndex];
    if ((st = CopyName(v.m_name, lpValueName, lpcchValueName)) != ERROR_SUCCESS)
        return st;
    return CopyData(v, lpType, lpData, lpcbData);
}

LSTATUS DoRegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    std::string full;
    if ((st = Combine(r.m_path, lpSubKey, full)) != ERROR_SUCCESS)
        return st;
    if (IsRootPath(full))
        return ERROR_ACCESS_DENIED;
    return Update([&](CRegHive &hive, bool *pChanged) -> LSTATUS {
        if (!hive.Find(full))
            return ERROR_FILE_NOT_FOUND;
        if (hive.HasSubKeys(full))
            return ERROR_ACCESS_DENIED;
        hive.Remove(full);
        *pChanged = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS DoRegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    std::string full;
    if ((st = Combine(r.m_path, lpSubKey, full)) != ERROR_SUCCESS)
        return st;
    bool keepKey = lpSubKey == nullptr || *lpSubKey == '\0';
    return Update([&](CRegHive &hive, bool *pChanged) -> LSTATUS {
        CRegKey *k = hive.Find(full);
        if (!k)
            return keepKey ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        if (keepKey) {
            // The key stays; its values and everything below it go.
            for (const std::string &name : hive.SubKeys(full))
                hive.RemoveTree(full + '\\' + name);
            hive.Find(full)->m_values.clear();
        } else {
            hive.RemoveTree(full);
        }
        *pChanged = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS DoRegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    CResolved r;
    LSTATUS st = Resolve(hKey, r);
    if (st != ERROR_SUCCESS)
        return st;
    if (!Allowed(r.m_sam, KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::string name;
    if ((st = ValueName(lpValueName, name)) != ERROR_SUCCESS)
        return st;
    return Update([&](CRegHive &hive, bool *pChanged) -> LSTATUS {
        CRegKey *k = hive.Find(r.m_path);
        if (!k)
            return ERROR_KEY_DELETED;
        for (auto it = k->m_values.begin(); it != k->m_values.end(); ++it) {
            if (EqualNoCase(it->m_name, name)) {
                k->m_values.erase(it);
                *pChanged = true;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS DoNvRegBeginExclusive()
{
    bool isDefault;
    return BeginExclusive(HivePath(&isDefault));
}

LSTATUS DoNvRegEndExclusive() { return EndExclusive(); }

// Allocates nothing, so that closing a key always works, also when memory
// has run out.
LSTATUS DoRegCloseKey(HKEY hKey)
{
    if (RootIndex(hKey) >= 0)
        return ERROR_SUCCESS; // a root key stays open
    std::lock_guard<std::mutex> lock(g_mutex);
    if (hKey == nullptr || g_handles.erase(hKey) == 0)
        return ERROR_INVALID_HANDLE;
    delete reinterpret_cast<CRegHandle *>(hKey);
    return ERROR_SUCCESS;
}

} // namespace

namespace {

// Every call builds names and copies of the hive in memory: running out of
// it is ERROR_NOT_ENOUGH_MEMORY for the C caller, never an exception.
template <typename... Args>
LSTATUS NoThrow(LSTATUS (*call)(Args...), std::type_identity_t<Args>... args) noexcept
{
    try {
        return call(args...);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

extern "C" {

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD unused2, LPSTR unused3, DWORD unused4, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES unused6, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return NoThrow(DoRegCreateKeyExA, hKey, lpSubKey, unused2, unused3, unused4, samDesired, unused6, phkResult,
                   lpdwDisposition);
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return NoThrow(DoRegCreateKeyA, hKey, lpSubKey, phkResult);
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD unused2, REGSAM samDesired, PHKEY phkResult)
{
    return NoThrow(DoRegOpenKeyExA, hKey, lpSubKey, unused2, samDesired, phkResult);
}

LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult)
{
    return NoThrow(DoRegOpenKeyA, hKey, lpSubKey, phkResult);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD unused2, DWORD dwType, const BYTE *lpData, DWORD cbData)
{
    return NoThrow(DoRegSetValueExA, hKey, lpValueName, unused2, dwType, lpData, cbData);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    return NoThrow(DoRegQueryValueExA, hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD unused4, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return NoThrow(DoRegEnumKeyExA, hKey, dwIndex, lpName, lpcchName, unused4, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return NoThrow(DoRegEnumValueA, hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    return NoThrow(DoRegDeleteKeyA, hKey, lpSubKey);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return NoThrow(DoRegDeleteTreeA, hKey, lpSubKey);
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return NoThrow(DoRegDeleteValueA, hKey, lpValueName);
}

LSTATUS RegCloseKey(HKEY hKey)
{
    return NoThrow(DoRegCloseKey, hKey);
}

LSTATUS NvRegBeginExclusive(void)
{
    return NoThrow(DoNvRegBeginExclusive);
}

DWORD NvRegGetHivePath(LPSTR lpBuffer, DWORD cchBuffer)
{
    try {
        bool isDefault;
        const std::string path = HivePath(&isDefault);
        if (lpBuffer != nullptr && cchBuffer > 0) {
            const size_t n = std::min<size_t>(path.size(), cchBuffer - 1);
            std::memcpy(lpBuffer, path.data(), n);
            lpBuffer[n] = '\0';
        }
        return static_cast<DWORD>(path.size());
    } catch (...) {
        return 0;
    }
}

LSTATUS NvRegEndExclusive(void)
{
    return NoThrow(DoNvRegEndExclusive);
}

} // extern "C"
