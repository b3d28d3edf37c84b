// Module handles, file names, loading and symbol lookup.
#include <winbase.h>

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string ModulePath(HMODULE h)
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(h, buf, MAX_PATH);
    return n ? std::string(buf, n) : std::string();
}

std::string RealPath(const char *p)
{
    char buf[PATH_MAX];
    return realpath(p, buf) ? buf : p;
}

} // namespace

TEST(Win32Module, MainProgramAndThePlatformLibraryAreNamed)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(ModulePath(nullptr), exe);
    EXPECT_EQ(ModulePath(GetModuleHandleA(nullptr)), exe);

    HMODULE platform = NvGetModuleFromAddress(reinterpret_cast<const void *>(&TlsAlloc));
    ASSERT_NE(platform, nullptr);
    std::string path = ModulePath(platform);
    ASSERT_GE(path.size(), 16u);
    EXPECT_EQ(path.substr(path.size() - 16), "libnvplatform.so");
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(GetModuleHandleA(path.c_str()), platform);
    EXPECT_NE(platform, GetModuleHandleA(nullptr));
}

TEST(Win32Module, LongNamesAreCutTerminatedAndReported)
{
    HMODULE platform = NvGetModuleFromAddress(reinterpret_cast<const void *>(&TlsAlloc));
    std::string full = ModulePath(platform);
    ASSERT_FALSE(full.empty());
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(platform, buf, 8), 8u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::string(buf), full.substr(0, 7));
    // Exactly the length is still one short: the terminator needs room.
    std::string exact(full.size(), 'x');
    EXPECT_EQ(GetModuleFileNameA(platform, exact.data(), static_cast<DWORD>(full.size())), full.size());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetModuleFileNameA(platform, buf, 0), 0u);
}

TEST(Win32Module, UnknownHandlesAndNamesAreRefused)
{
    int local = 0;
    char buf[MAX_PATH];
    for (HMODULE bad : {reinterpret_cast<HMODULE>(&local), reinterpret_cast<HMODULE>(uintptr_t(0x10))}) {
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(bad, buf, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(GetProcAddress(bad, "TlsAlloc"), nullptr);
    }
    EXPECT_EQ(GetModuleHandleA("libnot-loaded-here.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
}

TEST(Win32Module, LoadLookUpAndFree)
{
    HMODULE h = LoadLibraryA(NV_TEST_MODULE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ModulePath(h), RealPath(NV_TEST_MODULE));
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(h, "NvTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto self = reinterpret_cast<HMODULE (*)()>(GetProcAddress(h, "NvTestModuleSelf"));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), h); // the module's own view of its instance handle
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(h, "TlsAlloc"), nullptr) << "a dependency's symbol is not the module's";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(h, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(uintptr_t(1))), nullptr);

    // Loads are counted: two loads need two frees.
    EXPECT_EQ(LoadLibraryA(NV_TEST_MODULE), h);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_NE(GetProcAddress(h, "NvTestModuleAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(h));
    EXPECT_FALSE(FreeLibrary(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Module, VersionAndThreadCalls)
{
    OSVERSIONINFOA vi{};
    EXPECT_FALSE(GetVersionExA(&vi)); // size not set
    vi.dwOSVersionInfoSize = sizeof vi;
    ASSERT_TRUE(GetVersionExA(&vi));
    EXPECT_EQ(vi.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_TRUE(DisableThreadLibraryCalls(GetModuleHandleA(nullptr)));
}
