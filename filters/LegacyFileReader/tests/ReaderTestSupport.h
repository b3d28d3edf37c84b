// The reader tests' environment: a temporary folder and registry hive with
// a data store server registered in it, COM initialised, and the reader's
// trace lines collected in a temporary file.
#pragma once

#include "LegacyFileReader.h"

#include <NvLogManager.h>
#include <NvTrace.h>

#include <gtest/gtest.h>

#include <objbase.h>
#include <winreg.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace readertest {

inline const char kClassKey[] = "CLSID\\{A065282A-DE47-11D3-A8E5-00105AA89390}";

// A folder, a hive file in it (NV_REGISTRY), a trace file (NV_TRACE) and COM.
class CReaderEnvironment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvreader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_hive = MakeFile("hive");
        m_trace = MakeFile("trace");
        setenv("NV_REGISTRY", m_hive.c_str(), 1);
        setenv("NV_TRACE", m_trace.c_str(), 1);
        CNvLogManager::Reconfigure();
        ASSERT_TRUE(CNvLogManager::IsTracing());
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override
    {
        CoUninitialize();
        setenv("NV_TRACE", "off", 1);
        CNvLogManager::Reconfigure();
        unsetenv("NV_FAKESTORE_FAIL");
        unsetenv("NV_FAKESTORE_LOG");
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    std::string MakeFile(const char *name)
    {
        std::string tmpl = m_dir + "/" + name + "-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        return tmpl;
    }
    std::string File(const std::string &name) const { return m_dir + "/" + name; }

    // The data store class served by the module at path.
    void RegisterStore(const char *path)
    {
        char resolved[4096];
        ASSERT_NE(realpath(path, resolved), nullptr) << path;
        HKEY key = nullptr;
        const std::string sub = std::string(kClassKey) + "\\InprocServer32";
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(resolved),
                                 static_cast<DWORD>(strlen(resolved) + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // The real store, through its own registration.
    void RegisterRealStore()
    {
        void *module = dlopen(NV_DATASTORE_MODULE, RTLD_NOW);
        ASSERT_NE(module, nullptr) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        dlclose(module);
    }

    // The texts of the reader's trace lines so far, without time, thread,
    // file and line.
    std::vector<std::string> ReaderLines() const
    {
        static const std::string unit = "filters/LegacyFileReader/LegacyFileReader.cpp:";
        std::vector<std::string> texts;
        std::ifstream in(m_trace);
        for (std::string line; std::getline(in, line);) {
            const size_t at = line.find(unit);
            if (at == std::string::npos)
                continue;
            const size_t blank = line.find(' ', at + unit.size());
            if (blank != std::string::npos)
                texts.push_back(line.substr(blank + 1));
        }
        return texts;
    }
    // Forgets the lines so far.
    void ClearTrace() const { std::ofstream(m_trace, std::ios::trunc); }

    std::string m_dir;
    std::string m_hive;
    std::string m_trace;
};

inline std::string Hex8(HRESULT hr)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

// The failure line of a reader operation, as the trace file shows it.
inline std::string FailureLine(const char *prefix, const std::string &operation, HRESULT hr)
{
    return std::string(prefix) + operation + ":0x" + Hex8(hr) + " (" + (LPCTSTR)NvErrorText(hr) + ")";
}

} // namespace readertest
