// Test helpers for the epoch store: a temporary folder, a temporary hive
// with nvepochstore.so registered through its own DllRegisterServer, owning
// wrappers for BSTRs and interface pointers, and a writer-like fill of a
// small night.
#pragma once

#include "EpochStoreExt.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <sqlite3.h>

#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace eptest {

class CTempDir
{
public:
    CTempDir()
    {
        const char *dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/nvep-XXXXXX";
        m_path = mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~CTempDir()
    {
        if (!m_path.empty())
            std::system(("chmod -R u+rwx '" + m_path + "' 2>/dev/null; rm -rf '" + m_path + "'").c_str());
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
// The names in a folder, without the test's hive and its lock.
inline std::set<std::string> Names(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.rfind("hive.reg", 0) != 0)
                out.insert(name);
        }
        closedir(d);
    }
    return out;
}

// Runs SQL on a file with plain SQLite, as someone editing it by hand.
inline void RunSql(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A BSTR from UTF-8, freed at scope end.
class CBstr
{
public:
    explicit CBstr(const std::string &text)
    {
        std::u16string w;
        for (size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                w.push_back(c);
                ++i;
            } else if ((c & 0xE0) == 0xC0) {
                w.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
                i += 2;
            } else {
                w.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F)));
                i += 3;
            }
        }
        m_text = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
    explicit CBstr(const std::u16string &w) { m_text = SysAllocStringLen(w.data(), static_cast<UINT>(w.size())); }
    ~CBstr() { SysFreeString(m_text); }
    CBstr(const CBstr &) = delete;
    CBstr &operator=(const CBstr &) = delete;
    operator BSTR() const { return m_text; }

private:
    BSTR m_text = nullptr;
};

inline std::u16string Take(BSTR text)
{
    std::u16string out = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
    SysFreeString(text);
    return out;
}

// An owned interface reference.
template <typename T> class CPtr
{
public:
    CPtr() = default;
    explicit CPtr(T *p) : m_p(p) {}
    ~CPtr() { Reset(); }
    CPtr(CPtr &&o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    CPtr &operator=(CPtr &&o) noexcept
    {
        if (this != &o) {
            Reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    void Reset()
    {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }
    T **Out()
    {
        Reset();
        return &m_p;
    }
    T *operator->() const { return m_p; }
    T *Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    template <typename U> CPtr<U> As(REFIID iid) const
    {
        CPtr<U> out;
        if (m_p)
            m_p->QueryInterface(iid, reinterpret_cast<void **>(out.Out()));
        return out;
    }

private:
    T *m_p = nullptr;
};

// A fresh hive with the store registered, COM initialised, for one test.
class CEnvironment
{
public:
    CEnvironment()
    {
        m_hive = m_dir.File("hive.reg");
        setenv("NV_REGISTRY", m_hive.c_str(), 1);
        m_module = dlopen(NV_EPOCHSTORE_MODULE, RTLD_NOW);
        auto reg = m_module ? reinterpret_cast<HRESULT (*)()>(dlsym(m_module, "DllRegisterServer")) : nullptr;
        m_registered = reg ? reg() : E_FAIL;
        CoInitialize(nullptr);
    }
    ~CEnvironment()
    {
        CoUninitialize();
        if (m_module)
            dlclose(m_module);
    }
    HRESULT Registered() const { return m_registered; }
    void *Module() const { return m_module; }
    const CTempDir &Dir() const { return m_dir; }
    std::string File(const std::string &name) const { return m_dir.File(name); }

private:
    CTempDir m_dir;
    std::string m_hive;
    void *m_module = nullptr;
    HRESULT m_registered = E_FAIL;
};

inline CPtr<IEpochStore> NewStore()
{
    CPtr<IEpochStore> store;
    CoCreateInstance(CLSID_EpochStore, nullptr, 7, IID_IEpochStore, reinterpret_cast<void **>(store.Out()));
    return store;
}

inline CPtr<IEpochFileRoot> RootOf(IEpochStore *store)
{
    CPtr<IUnknown> object;
    if (FAILED(store->get_Root(object.Out())))
        return CPtr<IEpochFileRoot>();
    return object.As<IEpochFileRoot>(IID_IEpochFileRoot);
}

inline HRESULT Commit(IUnknown *object)
{
    CPtr<IEpochCommit> commit;
    HRESULT hr = object->QueryInterface(IID_IEpochCommit, reinterpret_cast<void **>(commit.Out()));
    return FAILED(hr) ? hr : commit->Commit();
}

template <typename Stream, typename T> HRESULT WriteAt(Stream *s, LONGLONG position, const T *values, LONG count)
{
    LONGLONG at = -1;
    HRESULT hr = s->Seek(position, NV_EPOCH_SEEK_SET, &at);
    if (FAILED(hr))
        return hr;
    LONG written = -1;
    hr = s->Write(values, count, &written);
    return SUCCEEDED(hr) && written != count ? E_FAIL : hr;
}

template <typename Stream, typename T> std::vector<T> ReadAllOf(Stream *s, LONG count)
{
    std::vector<T> out(static_cast<size_t>(count));
    LONGLONG at = -1;
    s->Seek(0, NV_EPOCH_SEEK_SET, &at);
    LONG got = 0;
    if (count > 0)
        s->Read(out.data(), count, &got);
    out.resize(static_cast<size_t>(got));
    return out;
}

} // namespace eptest
