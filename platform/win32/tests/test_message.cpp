// System message texts through FormatMessageA/W.
#include <winbase.h>

#include <gtest/gtest.h>
#include <string>

namespace {

const DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kLang = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// The text as the error-text code asks for it: allocated by the system.
bool SystemText(DWORD code, std::string &text)
{
    LPSTR buf = nullptr;
    DWORD n = FormatMessageA(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, kLang,
                             reinterpret_cast<LPSTR>(&buf), 0, nullptr);
    if (n == 0) {
        EXPECT_EQ(buf, nullptr);
        return false;
    }
    text.assign(buf, n);
    EXPECT_EQ(buf[n], '\0');
    EXPECT_EQ(LocalFree(buf), nullptr);
    return true;
}

} // namespace

TEST(FormatMessage, EveryTableCodeHasALineEndingInCrLf)
{
    const HRESULT codes[] = {
        S_OK, S_FALSE, E_FAIL, E_NOTIMPL, E_NOINTERFACE, E_POINTER, E_ABORT, E_UNEXPECTED, E_OUTOFMEMORY,
        E_INVALIDARG, E_ACCESSDENIED, E_HANDLE, CO_E_NOTINITIALIZED, REGDB_E_CLASSNOTREG,
        CLASS_E_CLASSNOTAVAILABLE, CLASS_E_NOAGGREGATION, CO_E_DLLNOTFOUND, CO_E_ERRORINDLL, CO_E_CLASSSTRING,
        STG_E_INVALIDFUNCTION, STG_E_FILENOTFOUND, STG_E_ACCESSDENIED, STG_E_MEDIUMFULL, STG_E_DOCFILECORRUPT,
        STG_E_TERMINATED, STG_E_INVALIDHEADER, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
        ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_INVALID_PARAMETER,
        ERROR_INSUFFICIENT_BUFFER, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, ERROR_BAD_FORMAT, ERROR_INVALID_DATA,
        ERROR_FILENAME_EXCED_RANGE, ERROR_REGISTRY_CORRUPT, ERROR_CANTOPEN, ERROR_CANTWRITE, ERROR_MOD_NOT_FOUND,
        ERROR_PROC_NOT_FOUND, ERROR_ALREADY_EXISTS};
    for (HRESULT hr : codes) {
        std::string text;
        ASSERT_TRUE(SystemText(static_cast<DWORD>(hr), text)) << std::hex << hr;
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << hr;
        EXPECT_EQ(text.find_first_of("\r\n"), text.size() - 2) << "one line only: " << text;
    }
}

TEST(FormatMessage, Win32NumbersReadTheSameAsTheirHresults)
{
    for (DWORD err : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_INVALID_HANDLE),
                      DWORD(ERROR_OUTOFMEMORY), DWORD(ERROR_INVALID_PARAMETER), DWORD(ERROR_MOD_NOT_FOUND)}) {
        std::string plain, wrapped;
        ASSERT_TRUE(SystemText(err, plain));
        ASSERT_TRUE(SystemText(static_cast<DWORD>(HRESULT_FROM_WIN32(err)), wrapped));
        EXPECT_EQ(plain, wrapped) << err;
    }
    std::string a, b;
    SystemText(static_cast<DWORD>(E_ACCESSDENIED), a);
    SystemText(ERROR_ACCESS_DENIED, b);
    EXPECT_EQ(a, b);
}

TEST(FormatMessage, CodesWithoutTextGiveZeroAndMessageNotFound)
{
    // The per-interface range has no system texts: callers make their own.
    for (DWORD code : {0x80040200u, 0x80040201u, 0x8004022Au, 0x80040FFFu, 0x8004FFFFu, 0x12345678u, 0xC0000005u,
                       0x8007FFFFu, 9999u}) {
        std::string text;
        SetLastError(0);
        EXPECT_FALSE(SystemText(code, text)) << std::hex << code << " " << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    }
}

TEST(FormatMessage, CallerBufferMustHoldTextAndTerminator)
{
    std::string text;
    ASSERT_TRUE(SystemText(static_cast<DWORD>(E_FAIL), text));
    std::string buf(text.size() + 1, 'x');
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0, buf.data(),
                             static_cast<DWORD>(text.size()), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0, buf.data(),
                             static_cast<DWORD>(text.size() + 1), nullptr), text.size());
    EXPECT_EQ(std::string(buf.c_str()), text);
}

TEST(FormatMessage, WideFormMatchesTheNarrowText)
{
    std::string narrow;
    ASSERT_TRUE(SystemText(static_cast<DWORD>(E_NOINTERFACE), narrow));
    LPWSTR wide = nullptr;
    DWORD n = FormatMessageW(kSystem | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, static_cast<DWORD>(E_NOINTERFACE),
                             kLang, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
    ASSERT_EQ(n, narrow.size());
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide, n), std::u16string(narrow.begin(), narrow.end()));
    EXPECT_EQ(wide[n], u'\0');
    LocalFree(wide);
}

TEST(FormatMessage, UnsupportedSourcesAndBadArgumentsAreRefused)
{
    char buf[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_STRING, "text %1", 0, 0, buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, static_cast<DWORD>(E_FAIL), 0, nullptr, 64, nullptr), 0u);
    EXPECT_EQ(FormatMessageA(0, nullptr, static_cast<DWORD>(E_FAIL), 0, buf, sizeof buf, nullptr), 0u);
    // Modules have no message tables: only the system table answers.
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, nullptr, static_cast<DWORD>(E_FAIL), 0, buf, sizeof buf,
                             nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             static_cast<DWORD>(E_FAIL), 0, buf, sizeof buf, nullptr), 0u);
}

TEST(FormatMessage, WidthMaskDropsLineBreaksAndWraps)
{
    char buf[256];
    DWORD n = FormatMessageA(kSystem | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, static_cast<DWORD>(E_FAIL), 0, buf,
                             sizeof buf, nullptr);
    ASSERT_GT(n, 0u);
    std::string flat(buf, n);
    EXPECT_EQ(flat.find_first_of("\r\n"), std::string::npos);

    n = FormatMessageA(kSystem | 20, nullptr, static_cast<DWORD>(E_FAIL), 0, buf, sizeof buf, nullptr);
    std::string wrapped(buf, n);
    size_t start = 0, lines = 0;
    std::string rejoined;
    while (start <= wrapped.size()) {
        size_t end = wrapped.find("\r\n", start);
        if (end == std::string::npos) end = wrapped.size();
        std::string line = wrapped.substr(start, end - start);
        EXPECT_LE(line.size(), 20u) << line;
        rejoined += (rejoined.empty() ? "" : " ") + line;
        ++lines;
        start = end + 2;
    }
    EXPECT_GT(lines, 1u);
    EXPECT_EQ(rejoined, flat);
}

TEST(LocalMemory, ZeroInitAndFreeResults)
{
    auto *p = static_cast<unsigned char *>(LocalAlloc(LPTR, 4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(LocalFree(p), nullptr);
    void *empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(LocalFree(empty), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}
