// Test helpers: a temporary registry hive of the test's own (NV_REGISTRY
// points at it for the fixture's lifetime) and registration of an
// in-process server in it through the registry calls.
#pragma once

#include <objbase.h>
#include <winreg.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Gives a test a private registry file and writes a server's entries into it. The constructor
// creates the file and points NV_REGISTRY at it, so RegisterInprocServer belongs inside the
// lifetime of a CTempHive. The destructor deletes the file and puts the variable back. The
// environment is shared by the whole process, so overlapping hives must end in reverse order of
// creation.
class CTempHive {
public:
    CTempHive()
    {
        const char *dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/nvcom-hive-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
        int fd = mkstemp(tmpl.data());
        if (fd >= 0)
            close(fd);
        m_path = tmpl;
        const char *old = getenv("NV_REGISTRY");
        // Kept apart from m_old so that a variable set to an empty string is restored as empty,
        // not removed.
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("NV_REGISTRY", m_path.c_str(), 1);
    }
    ~CTempHive()
    {
        unlink(m_path.c_str());
        unlink((m_path + ".lock").c_str());
        if (m_hadOld)
            setenv("NV_REGISTRY", m_old.c_str(), 1);
        else
            unsetenv("NV_REGISTRY");
    }
    const std::string &Path() const { return m_path; }
    std::string Read() const
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream f(m_path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Write(const std::string &text) const
    {
        std::ofstream f(m_path, std::ios::binary | std::ios::trunc);
        f << text;
    }

private:
    std::string m_path, m_old;
    bool m_hadOld = false;
};

inline std::string ClsidText(REFCLSID clsid)
{
    // Braces, 32 hex digits and 4 hyphens make 38 characters, plus the terminator.
    OLECHAR w[39];
    StringFromGUID2(clsid, w, 39);
    return std::string(w, w + 38);
}

// Writes CLSID\{clsid}\InprocServer32 = file, as a server's registration does.
inline LSTATUS RegisterInprocServer(REFCLSID clsid, const std::string &file)
{
    HKEY hKey = nullptr;
    std::string sub = "CLSID\\" + ClsidText(clsid) + "\\InprocServer32";
    LSTATUS st = RegCreateKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    if (st != ERROR_SUCCESS)
        return st;
    // The null name selects the key's default value; the size counts the terminating null, as 5
    // does for "Both" below.
    st = RegSetValueExA(hKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                        static_cast<DWORD>(file.size() + 1));
    if (st == ERROR_SUCCESS)
        st = RegSetValueExA(hKey, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE *>("Both"), 5);
    RegCloseKey(hKey);
    return st;
}
