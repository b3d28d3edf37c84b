// BSTR, VARIANT, DATE, GUID text, the task allocator and OleRun.
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Bstr, LengthPrefixedAndTerminated)
{
    BSTR b = SysAllocString(u"abc");
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(3u, SysStringLen(b));
    EXPECT_EQ(6u, SysStringByteLen(b));
    DWORD prefix;
    memcpy(&prefix, reinterpret_cast<BYTE *>(b) - 4, 4);
    EXPECT_EQ(6u, prefix) << "byte length just before the characters";
    EXPECT_EQ(0, b[3]);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % 8);

    // Embedded NULs count; the source may lie inside the string being replaced.
    BSTR e = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(3u, SysStringLen(e));
    EXPECT_TRUE(SysReAllocStringLen(&e, e + 2, 1));
    EXPECT_EQ(1u, SysStringLen(e));
    EXPECT_EQ(u'b', e[0]);
    EXPECT_TRUE(SysReAllocString(&e, u"longer text"));
    EXPECT_EQ(11u, SysStringLen(e));
    SysFreeString(e);

    BSTR raw = SysAllocStringByteLen("xyz", 3);
    EXPECT_EQ(3u, SysStringByteLen(raw));
    EXPECT_EQ(1u, SysStringLen(raw));
    EXPECT_EQ(0, memcmp(raw, "xyz\0", 4));
    SysFreeString(raw);

    BSTR blank = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(4u, SysStringLen(blank));
    SysFreeString(blank);

    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    EXPECT_EQ(nullptr, SysAllocStringLen(u"", 0xFFFFFFFFu));
    EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
    SysFreeString(nullptr);
    SysFreeString(b);
}

struct CCounted : public IUnknown {
    LONG m_refs = 1;
    STDMETHODIMP QueryInterface(REFIID, void **ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_refs); }
};

TEST(Variant, ClearAndCopyOwnTheirContents)
{
    VARIANT v, w;
    VariantInit(&v);
    VariantInit(&w);
    EXPECT_EQ(VT_EMPTY, v.vt);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"text");
    ASSERT_EQ(S_OK, VariantCopy(&w, &v));
    EXPECT_EQ(VT_BSTR, w.vt);
    EXPECT_NE(v.bstrVal, w.bstrVal) << "a deep copy";
    EXPECT_EQ(0, memcmp(v.bstrVal, w.bstrVal, 10));

    CCounted obj;
    VARIANT u;
    VariantInit(&u);
    u.vt = VT_UNKNOWN;
    u.punkVal = &obj;
    obj.AddRef();
    ASSERT_EQ(S_OK, VariantCopy(&w, &u)) << "replaces and frees the BSTR copy";
    EXPECT_EQ(3, obj.m_refs);
    EXPECT_EQ(S_OK, VariantClear(&w));
    EXPECT_EQ(S_OK, VariantClear(&u));
    EXPECT_EQ(1, obj.m_refs);
    EXPECT_EQ(VT_EMPTY, u.vt);
    EXPECT_EQ(S_OK, VariantClear(&v));

    v.vt = VT_I4;
    v.lVal = -5;
    ASSERT_EQ(S_OK, VariantCopy(&w, &v));
    EXPECT_EQ(-5, V_I4(&w));

    v.vt = 0x7f; // no such type
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&v));
    EXPECT_EQ(DISP_E_BADVARTYPE, VariantCopy(&w, &v));
    EXPECT_EQ(VT_I4, w.vt) << "destination untouched";
    EXPECT_EQ(E_INVALIDARG, VariantClear(nullptr));
    EXPECT_EQ(E_INVALIDARG, VariantCopy(nullptr, &w));
    static_assert(sizeof(VARIANT) == 24);
}

TEST(VariantTime, ConvertsBothWays)
{
    struct Case {
        SYSTEMTIME st; // wDayOfWeek as the reverse conversion gives it
        double date;
    };
    const Case cases[] = {
        {{1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 1, 0, 0, 0, 0}, 2.0},
        {{1899, 12, 6, 30, 12, 0, 0, 0}, 0.5},
        {{1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
        {{2000, 2, 2, 29, 18, 0, 0, 0}, 36585.75},
        {{2026, 12, 5, 18, 0, 0, 0, 0}, 46374.0},
        {{100, 1, 5, 1, 0, 0, 0, 0}, -657434.0},
        {{9999, 12, 5, 31, 0, 0, 0, 0}, 2958465.0},
    };
    for (const auto &c : cases) {
        double d = 99;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d)) << c.date;
        EXPECT_DOUBLE_EQ(c.date, d);
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back)) << c.date;
        EXPECT_EQ(0, memcmp(&c.st, &back, sizeof back)) << c.date << " -> " << back.wYear << "-" << back.wMonth
                                                        << "-" << back.wDay << " dow " << back.wDayOfWeek;
    }
    // Milliseconds are ignored going in; times round to the nearest second coming out.
    SYSTEMTIME st = {2020, 1, 0, 1, 23, 59, 59, 999};
    double d;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
    SYSTEMTIME back{};
    ASSERT_TRUE(VariantTimeToSystemTime(d + 0.9 / 86400, &back));
    EXPECT_EQ(2u, back.wDay);
    EXPECT_EQ(0u, back.wHour);

    const SYSTEMTIME bad[] = {
        {99, 12, 0, 31, 0, 0, 0, 0}, {2020, 13, 0, 1, 0, 0, 0, 0}, {2021, 2, 0, 29, 0, 0, 0, 0},
        {2020, 1, 0, 0, 0, 0, 0, 0}, {2020, 1, 0, 1, 24, 0, 0, 0}, {2020, 1, 0, 1, 0, 60, 0, 0},
    };
    for (const auto &b : bad)
        EXPECT_FALSE(SystemTimeToVariantTime(&b, &d)) << b.wYear << "-" << b.wMonth << "-" << b.wDay;
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &back));
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &back));
    EXPECT_FALSE(VariantTimeToSystemTime(0.0 / 0.0, &back));
}

TEST(GuidText, RoundTripsAndRejectsMalformedText)
{
    const GUID g = {0xA5C352D5, 0xDE6C, 0x4219, {0x83, 0x04, 0x55, 0xD7, 0xF7, 0x7F, 0xA2, 0xC6}};
    OLECHAR buf[39];
    EXPECT_EQ(0, StringFromGUID2(g, buf, 38));
    ASSERT_EQ(39, StringFromGUID2(g, buf, 39));
    EXPECT_EQ(std::u16string(u"{A5C352D5-DE6C-4219-8304-55D7F77FA2C6}"), std::u16string(buf));

    LPOLESTR text = nullptr;
    ASSERT_EQ(S_OK, StringFromCLSID(g, &text));
    EXPECT_EQ(std::u16string(buf), std::u16string(text));
    CoTaskMemFree(text);

    GUID back;
    EXPECT_EQ(S_OK, CLSIDFromString(u"{a5c352d5-de6c-4219-8304-55d7f77fa2c6}", &back));
    EXPECT_TRUE(back == g);

    const char16_t *const bad[] = {
        u"", u"A5C352D5-DE6C-4219-8304-55D7F77FA2C6", u"{A5C352D5-DE6C-4219-8304-55D7F77FA2C6",
        u"{A5C352D5-DE6C-4219-8304-55D7F77FA2C6}x", u"{A5C352D5-DE6C-4219-8304_55D7F77FA2C6}",
        u"{A5C352D5-DE6C-4219-8304-55D7F77FA2CG}", u"{A5C352D-5DE6C-4219-8304-55D7F77FA2C6}",
    };
    for (const char16_t *b : bad) {
        GUID out = g;
        EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(b, &out));
        EXPECT_TRUE(out == GUID_NULL);
        EXPECT_EQ(CO_E_IIDSTRING, IIDFromString(b, &out));
    }
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(nullptr, &back));
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(buf, nullptr));
}

TEST(CoCreateGuid, RandomVersion4)
{
    GUID a, b;
    ASSERT_EQ(S_OK, CoCreateGuid(&a));
    ASSERT_EQ(S_OK, CoCreateGuid(&b));
    EXPECT_FALSE(a == b);
    EXPECT_EQ(0x4000, a.Data3 & 0xF000);
    EXPECT_EQ(0x80, a.Data4[0] & 0xC0);
    EXPECT_EQ(E_INVALIDARG, CoCreateGuid(nullptr));
}

TEST(TaskMemory, AllocatesReallocatesFrees)
{
    void *p = CoTaskMemAlloc(0);
    EXPECT_NE(nullptr, p);
    p = CoTaskMemRealloc(p, 64);
    ASSERT_NE(nullptr, p);
    memset(p, 1, 64);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}

TEST(OleRun, RunsOnlyObjectsThatCanRun)
{
    CCounted plain;
    EXPECT_EQ(S_OK, OleRun(&plain));
    EXPECT_EQ(1, plain.m_refs);
    EXPECT_EQ(E_INVALIDARG, OleRun(nullptr));
}

} // namespace
