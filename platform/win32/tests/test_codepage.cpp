// UTF-8 <-> UTF-16 conversion (the ANSI code page is UTF-8) and the 16-bit
// string helpers.
#include <winbase.h>

#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace {

std::u16string ToWide(const std::string &s, UINT cp = CP_ACP, DWORD flags = 0, int *result = nullptr)
{
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (result) *result = n;
    if (n <= 0) return {};
    std::u16string w(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
    return w;
}

std::string ToNarrow(const std::u16string &w, UINT cp = CP_ACP, DWORD flags = 0, int *result = nullptr)
{
    int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (result) *result = n;
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr), n);
    return s;
}

} // namespace

TEST(CodePage, WellFormedTextRoundTrips)
{
    struct Case {
        const char *utf8;
        std::u16string utf16;
    } cases[] = {
        {"Night1.eeg", u"Night1.eeg"},
        {"C:\\Studies\\M\xC3\xBCller", u"C:\\Studies\\M\u00FCller"},
        {"\xE2\x82\xAC 5", u"\u20AC 5"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},                    // a surrogate pair
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},  // the ends of the ranges
        {"", u""},
    };
    for (const auto &c : cases) {
        std::string s = c.utf8;
        if (s.empty()) continue;
        for (UINT cp : {UINT(CP_ACP), UINT(CP_UTF8), UINT(CP_OEMCP)}) {
            EXPECT_EQ(ToWide(s, cp), c.utf16) << c.utf8;
            EXPECT_EQ(ToNarrow(c.utf16, cp), s) << c.utf8;
        }
    }
}

TEST(CodePage, TerminatedInputCountsTheTerminator)
{
    WCHAR buf[8];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, buf, 8), 4);
    EXPECT_EQ(std::u16string(buf), u"abc");
    char out[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00E9t\u00E9", -1, out, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
}

TEST(CodePage, IllFormedInputIsReplacedOrRefused)
{
    struct Case {
        const char *bytes;
        std::u16string replaced;
    } cases[] = {
        {"a\x80z", u"a\uFFFDz"},                   // stray continuation byte
        {"a\xC3", u"a\uFFFD"},                     // cut sequence at the end
        {"\xC0\xAF", u"\uFFFD\uFFFD"},             // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},   // overlong, three bytes
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},   // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82z", u"\uFFFDz"},                 // one replacement for the maximal prefix
        {"\xFF", u"\uFFFD"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ToWide(c.bytes), c.replaced) << c.bytes;
        int n = 1;
        SetLastError(0);
        ToWide(c.bytes, CP_UTF8, MB_ERR_INVALID_CHARS, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
    std::u16string lone = u"a";
    lone += static_cast<char16_t>(0xD800);
    lone += u"b";
    EXPECT_EQ(ToNarrow(lone), "a\xEF\xBF\xBD"
                              "b");
    int n = 1;
    ToNarrow(lone, CP_UTF8, WC_ERR_INVALID_CHARS, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // The ANSI code page honours a default character.
    char out[8] = {};
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone.data(), 3, out, 8, "?", &used), 3);
    EXPECT_STREQ(out, "a?b");
    EXPECT_TRUE(used);
}

TEST(CodePage, BufferAndArgumentErrors)
{
    WCHAR w[2];
    char s[2];
    struct Case {
        const char *what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"wide buffer too small", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 2); },
         ERROR_INSUFFICIENT_BUFFER},
        {"narrow buffer too small", [&] { return WideCharToMultiByte(CP_ACP, 0, u"\u00E9", 1, s, 1, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"null input", [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, w, 2); }, ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 2); }, ERROR_INVALID_PARAMETER},
        {"negative length", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", -2, w, 2); }, ERROR_INVALID_PARAMETER},
        {"null output", [&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 2); }, ERROR_INVALID_PARAMETER},
        {"other code page", [&] { return MultiByteToWideChar(1252, 0, "abc", 3, w, 2); }, ERROR_INVALID_PARAMETER},
        {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "abc", 3, w, 2); }, ERROR_INVALID_FLAGS},
        {"default char with UTF-8", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, s, 2, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {"null wide input", [&] { return WideCharToMultiByte(CP_ACP, 0, nullptr, 1, s, 2, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(WideStrings, LengthAndComparison)
{
    EXPECT_EQ(lstrlenW(u"Night1"), 6);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    struct Case {
        const char16_t *a, *b;
        int cmp, icmp;
    } cases[] = {
        {u"abc", u"abc", 0, 0},   {u"abc", u"ABC", 1, 0},    {u"abc", u"abd", -1, -1},
        {u"ab", u"abc", -1, -1},  {u"\u00C9t\u00E9", u"\u00E9T\u00C9", -1, 0},
        {u"", u"", 0, 0},         {nullptr, u"", -1, -1},    {nullptr, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lstrcmpW(c.a, c.b), c.cmp);
        EXPECT_EQ(lstrcmpW(c.b, c.a), -c.cmp);
        EXPECT_EQ(lstrcmpiW(c.a, c.b), c.icmp);
    }
}
