// Test helpers for the data store: a temporary folder, a temporary registry
// hive with nvdatastore.so registered through its own DllRegisterServer,
// and opening a study through CoCreateInstance and the store's interfaces.
#pragma once

#include "NvDataStore.h"
#include "StudyWriter.h"

#include <StudyHeaderFormat.h>

#include <gtest/gtest.h>

#include <objbase.h>
#include <winreg.h>

#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dstest {

// Wave and box types of the test studies (any GUIDs do).
// {727D10C0-EB04-11D3-88BB-00105AA89390}
constexpr GUID kEegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
// {8546FD95-A82C-41FE-BD52-136222C2AE00}
constexpr GUID kO2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
// {11111111-2222-3333-4444-555555555555}: a wave type nobody knows
constexpr GUID kOddType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr GUID kBoxTypeA = {0xAAAA0001, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kBoxTypeB = {0xBBBB0002, 0x0002, 0x0002, {8, 7, 6, 5, 4, 3, 2, 1}};

// 1 January 2024 00:00 UTC as MTime.
constexpr LONGLONG kJan2024 = 133485408000000000LL;
constexpr LONGLONG kSecond = 10000000LL;

class CTempDir
{
public:
    CTempDir()
    {
        const char *dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/nvds-XXXXXX";
        m_path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~CTempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A fresh hive with the store registered, COM initialised, for one test.
class CStoreEnvironment
{
public:
    CStoreEnvironment()
    {
        std::string tmpl = m_dir.File("hive-XXXXXX");
        int fd = mkstemp(tmpl.data());
        if (fd >= 0)
            close(fd);
        m_hive = tmpl;
        setenv("NV_REGISTRY", m_hive.c_str(), 1);
        m_module = dlopen(NV_DATASTORE_MODULE, RTLD_NOW);
        auto reg = m_module ? reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer")) : nullptr;
        m_registered = reg ? reg() : E_FAIL;
        CoInitialize(nullptr);
    }
    ~CStoreEnvironment()
    {
        CoUninitialize();
        if (m_module)
            dlclose(m_module);
    }
    HRESULT Registered() const { return m_registered; }
    void *Module() const { return m_module; }
    const CTempDir &Dir() const { return m_dir; }

private:
    CTempDir m_dir;
    std::string m_hive;
    void *m_module = nullptr;
    HRESULT m_registered = E_FAIL;
};

// Creates a store the way the reader does: for IUnknown, run, then asked for
// INvDataStore.
// Every file in a folder, by name, with its bytes.
inline std::map<std::string, std::string> FolderContents(const std::string &folder)
{
    std::map<std::string, std::string> files;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return files;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st {};
        if (name != "." && name != ".." && lstat((folder + "/" + name).c_str(), &st) == 0)
            files[name] = S_ISREG(st.st_mode) ? ReadFile(folder + "/" + name) : std::string("(not a file)");
    }
    closedir(d);
    return files;
}

// A small good study at base: one channel at 4/s with n values of 1, 2,
// 3, ...; what the writer said when it fails goes to *pError.
inline HRESULT WriteSmallStudy(const std::string &base, int n, bool replace = false, std::string *pError = nullptr,
                               bool durable = true)
{
    CStudyWriter w;
    w.SetReplaceExisting(replace);
    w.SetDurable(durable);
    w.AddWaveChannel("C3", kEegType, 4.0, w.AddBox(kBoxTypeA, "A"));
    HRESULT hr = w.Begin(base);
    if (SUCCEEDED(hr))
        hr = w.BeginRange(kJan2024);
    for (int i = 0; i < n && SUCCEEDED(hr); ++i) {
        const float v = (float)(i + 1);
        hr = w.AppendRow(&v, 1);
    }
    if (SUCCEEDED(hr))
        hr = w.EndRange();
    if (SUCCEEDED(hr))
        hr = w.Finish();
    if (pError != nullptr)
        *pError = w.LastError();
    return hr;
}

inline INvDataStore *CreateStore()
{
    IUnknown *pUnknown = nullptr;
    if (FAILED(CoCreateInstance(CLSID_NvDataStore, nullptr, 7, IID_IUnknown, reinterpret_cast<void **>(&pUnknown))))
        return nullptr;
    OleRun(pUnknown);
    INvDataStore *pStore = nullptr;
    pUnknown->QueryInterface(IID_INvDataStore, reinterpret_cast<void **>(&pStore));
    pUnknown->Release();
    return pStore;
}

// OpenDataStore with the four files of the study at base.
inline HRESULT OpenStudy(INvDataStore *pStore, const std::string &base)
{
    BSTR paths[4];
    const char *exts[4] = {".eeg", ".erd", ".etc", ".snc"};
    for (int i = 0; i < 4; ++i) {
        std::string p = base + exts[i];
        std::u16string w(p.begin(), p.end());
        paths[i] = SysAllocString(w.c_str());
    }
    HRESULT hr = pStore->raw_OpenDataStore(4, paths, 0);
    for (BSTR b : paths)
        SysFreeString(b);
    return hr;
}

template <typename T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

// Every channel of the directory, in order (each with one reference).
inline std::vector<INvChannel *> AllChannels(INvChannelDirectory *pDir)
{
    std::vector<INvChannel *> out;
    IEnumNvChannels *pEnum = nullptr;
    if (FAILED(pDir->raw_EnumAllChannels(&pEnum)) || !pEnum)
        return out;
    INvChannel *p = nullptr;
    ULONG fetched = 0;
    while (pEnum->raw_Next(1, &p, &fetched) == S_OK && fetched == 1)
        out.push_back(p);
    pEnum->Release();
    return out;
}

inline void ReleaseAll(std::vector<INvChannel *> &channels)
{
    for (INvChannel *p : channels)
        p->Release();
    channels.clear();
}

inline uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float FromBits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

} // namespace dstest
