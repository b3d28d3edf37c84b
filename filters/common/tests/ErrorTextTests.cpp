// The error text of an HRESULT, with and without a system text.

#include <NvTrace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The text made from a given system text (null: the system has none).
std::string TextFrom(HRESULT hr, const char *pszSystem)
{
    LPSTR pszIn = nullptr;
    if (pszSystem) {
        pszIn = static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, strlen(pszSystem) + 1));
        strcpy(pszIn, pszSystem);
    }
    LPSTR pszOut = _com_error::MakeErrorText(hr, pszIn);
    std::string text = pszOut ? pszOut : "<null>";
    if (pszOut)
        LocalFree(pszOut);
    return text;
}

TEST(ErrorText, FromTheSystemText)
{
    const struct {
        const char *system;
        const char *expected;
    } cases[] = {
        {"Unspecified error\r\n", "Unspecified error"},
        {"\n", "\n"}, // a single line feed: too short to trim
        {"x\n", "x"},
        {"\r\n", ""},
        {"two\n\n", "two\n"},    // one line feed only
        {"cr\r\r\n", "cr\r"},    // and one carriage return before it
        {"no break\r", "no break\r"},
        {"inner\r\nbreak", "inner\r\nbreak"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextFrom(E_FAIL, c.system), c.expected) << '"' << c.system << '"';
}

TEST(ErrorText, WithoutASystemText)
{
    const struct {
        HRESULT hr;
        const char *expected;
    } cases[] = {
        {(HRESULT)0x80040201, "IDispatch error #1"},
        {(HRESULT)0x8004022a, "IDispatch error #42"},
        {(HRESULT)0x8004FFFF, "IDispatch error #65023"},
        {(HRESULT)0x80040200, "Unknown error 0x80040200"},
        {(HRESULT)0x800401FF, "Unknown error 0x800401FF"},
        {(HRESULT)0x80050000, "Unknown error 0x80050000"},
        {(HRESULT)0x00ABCDEF, "Unknown error 0xABCDEF"}, // no leading zeros
        {(HRESULT)0, "Unknown error 0x0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TextFrom(c.hr, nullptr), c.expected) << std::hex << c.hr;
}

TEST(ErrorText, OfAnHresultAsTheSystemGivesIt)
{
    // E_FAIL has a system text: it comes back without its CR LF.
    LPSTR pszSystem = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, (DWORD)E_FAIL, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&pszSystem, 0,
                             nullptr);
    ASSERT_GT(n, 2u);
    std::string system(pszSystem, n);
    LocalFree(pszSystem);
    ASSERT_EQ(system.substr(system.size() - 2), "\r\n");
    EXPECT_EQ(std::string(NvErrorText(E_FAIL)), system.substr(0, system.size() - 2));

    // A code that the system has no text for.
    EXPECT_STREQ(NvErrorText((HRESULT)0x8005ABCD), "Unknown error 0x8005ABCD");
}

} // namespace
