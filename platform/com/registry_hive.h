// The registry hive in memory and in its file.
//
// CRegHive holds every key of one hive file: full key paths (starting with
// a predefined root name such as HKEY_CLASSES_ROOT) in the case they were
// created with, compared without regard to ASCII case, and each key's
// values in the order they were first set. ParseHive/SerializeHive convert
// between that and the export text; LoadHive/UpdateHive do the file work
// (atomic replace under an advisory lock). Used only by registry.cpp, under
// its process-wide mutex; the functions here hold no state of their own
// except LoadHive's cache, which the caller's mutex protects.
#pragma once

#include <windef.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nvreg __attribute__((visibility("hidden"))) {

struct CRegValue {
    std::string m_name; // "" is the default value
    DWORD m_type = 0;
    std::vector<BYTE> m_data;
};

struct CRegKey {
    std::string m_path; // full path as created, e.g. HKEY_CLASSES_ROOT\CLSID
    std::vector<CRegValue> m_values;

    CRegValue *FindValue(const std::string &name);
    const CRegValue *FindValue(const std::string &name) const;
};

// Orders lower-cased paths so that a key's descendants follow it directly:
// the separator ranks below every other character.
struct CPathLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

std::string LowerPath(const std::string &path);
bool EqualNoCase(const std::string &a, const std::string &b);

class CRegHive {
public:
    CRegHive();

    // The key with this full path, or null.
    CRegKey *Find(const std::string &path);
    const CRegKey *Find(const std::string &path) const;
    // Creates the key and any missing parents; *pCreated tells whether the
    // key itself is new. path must start with a root name.
    CRegKey *Create(const std::string &path, bool *pCreated);
    // Names (last component) of the direct subkeys, in hive order.
    std::vector<std::string> SubKeys(const std::string &path) const;
    bool HasSubKeys(const std::string &path) const;
    // Removes the key and everything below it (roots only lose their
    // subkeys and values).
    void RemoveTree(const std::string &path);
    void Remove(const std::string &path);

    const std::map<std::string, CRegKey, CPathLess> &Keys() const { return m_keys; }

private:
    std::map<std::string, CRegKey, CPathLess> m_keys; // by lower-cased path
};

// The root names, in handle order (HKEY_CLASSES_ROOT is 0x80000000).
extern const char *const g_rootNames[4];
// The canonical root name for a path's first component, or null.
const char *CanonicalRoot(const std::string &firstComponent);

// Parses hive text; on failure returns false with a message naming the line.
bool ParseHive(const std::string &text, CRegHive &hive, std::string &error);
std::string SerializeHive(const CRegHive &hive);

// The hive path: NV_REGISTRY, else $XDG_CONFIG_HOME/norvane/registry.reg,
// else ~/.config/norvane/registry.reg. Empty when none can be found.
std::string HivePath(bool *pDefault);

// A loaded hive: the shared, read-only content or the corrupt state.
struct CHiveSnapshot {
    std::shared_ptr<const CRegHive> m_hive; // null when unreadable or corrupt
    LSTATUS m_status = 0;                   // ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT, ...
    FILETIME m_lastWrite = {0, 0};
};

// Reads the hive at path (a missing file is an empty hive).
CHiveSnapshot LoadHive(const std::string &path);

// Applies change to the current hive under the lock and writes the result
// back atomically when change returns ERROR_SUCCESS and sets *pChanged.
// A corrupt hive is never written: ERROR_REGISTRY_CORRUPT.
LSTATUS UpdateHive(const std::string &path, bool isDefault,
                   const std::function<LSTATUS(CRegHive &hive, bool *pChanged)> &change);

// Holds the hive's change lock across several changes of this process, so
// that they are one change to other processes (nested calls count).
LSTATUS BeginExclusive(const std::string &path);
LSTATUS EndExclusive();

} // namespace nvreg
