// CString: formatting, concatenation, the GetBuffer/ReleaseBuffer contract,
// searching and slicing, and the handling of bad arguments.
#include <afx.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks string behaviour through observed text and lengths, with tables of cases or step-by-step
// edits on one object. Where several statements share a string, as in the buffer and editing
// tests, their order matters: an expected value is the result of the steps above it. Out-of-range
// positions are clamped or reported as not found when slicing and searching, but indexing past the
// terminator throws a framework exception that the catching code frees with Delete. The last test
// converts between UTF-16 and UTF-8 in both directions.
TEST(CString, FormatFollowsPrintfIncludingLongAndSelfReferencingOutput)
{
    struct Case {
        CString got;
        const char *want;
    };
    CString s;
    s.Format("%d|%5.2f|%-4s|%c|%08X|%s", -42, 3.14159, "ab", 'z', 0xBEEFu, "");
    CString hex;
    hex.Format("%#x %%", 255);
    const Case cases[] = {
        {s, "-42| 3.14|ab  |z|0000BEEF|"},
        {hex, "0xff %"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.got, c.want);

    // Longer than any first-pass buffer.
    std::string big(5000, 'x');
    // The brackets add two characters to the 5000, hence 5002; a formatter that stopped at a fixed
    // buffer size would fail both the length and the text check.
    s.Format("[%s]", big.c_str());
    EXPECT_EQ(s.GetLength(), 5002);
    EXPECT_EQ(s.str(), "[" + big + "]");

    // An argument may be the string being formatted.
    s = "ab";
    // Both arguments point into the buffer of s itself, so Format has to finish reading them
    // before it replaces or frees the old text.
    s.Format("%s-%s", (LPCTSTR)s, (LPCTSTR)s);
    EXPECT_STREQ(s, "ab-ab");
    s.AppendFormat("/%d", 7);
    EXPECT_STREQ(s, "ab-ab/7");
}

TEST(CString, ConcatenationAndComparisonInEveryCombination)
{
    const CString a("ab");
    const char *c = "cd";
    EXPECT_STREQ(a + a, "abab");
    EXPECT_STREQ(a + c, "abcd");
    EXPECT_STREQ(c + a, "cdab");
    EXPECT_STREQ(a + 'x', "abx");
    EXPECT_STREQ('x' + a, "xab");
    CString s = a;
    // The source and the destination are the same buffer here, so growing it must not lose the
    // source: "ab" becomes "abab".
    s += s; // appending to itself
    s += "!";
    s += '?';
    EXPECT_STREQ(s, "abab!?");
    EXPECT_EQ(s.GetLength(), 6);

    EXPECT_TRUE(a == "ab");
    EXPECT_TRUE("ab" == a);
    EXPECT_TRUE(a != CString("aB"));
    EXPECT_TRUE(a < CString("b"));
    EXPECT_TRUE(CString("b") > a);
    EXPECT_TRUE(a <= "ab" && a >= "ab");
    EXPECT_EQ(a.CompareNoCase("AB"), 0);
    // A string that is a prefix of the other orders first, so "ab" is below "abc".
    EXPECT_LT(a.Compare("abc"), 0);
    EXPECT_GT(CString("b").Compare("abc"), 0);

    // Copies are independent values.
    CString t = a;
    t.SetAt(0, 'Z');
    EXPECT_STREQ(a, "ab");
    EXPECT_STREQ(t, "Zb");
}

TEST(CString, GetBufferGivesWritableRoomAndReleaseBufferFoldsItBack)
{
    CString s;
    char *p = s.GetBuffer(10);
    // Fills the ten requested characters, and the next line writes index 10, so a buffer without
    // the extra terminator byte is overrun where a memory checker can see it.
    memset(p, 'q', 10);
    p[10] = '\0'; // the terminator after nMinBufferLength characters
    strcpy(p, "abc");
    s.ReleaseBuffer();
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(s.GetLength(), 3);

    s = "hello";
    p = s.GetBuffer(2); // shorter than the text: the text stays
    EXPECT_STREQ(p, "hello");
    p[1] = 'E';
    // Without an argument the length is taken from the first terminator, so the edited text keeps
    // its five characters.
    s.ReleaseBuffer();
    EXPECT_STREQ(s, "hEllo");

    p = s.GetBuffer(0);
    s.ReleaseBuffer(2); // an explicit length
    EXPECT_STREQ(s, "hE");

    // GetBufferSetLength fixes the length at 4 and has to place the terminator itself, because the
    // memcpy below writes four letters and nothing after them.
    p = s.GetBufferSetLength(4);
    memcpy(p, "wxyz", 4); // no terminator written by the caller
    s.ReleaseBuffer();
    EXPECT_STREQ(s, "wxyz");

    p = s.GetBuffer(MAX_PATH);
    snprintf(p, MAX_PATH + 1, "%s/%s", "dir", "file.eeg");
    s.ReleaseBuffer();
    EXPECT_STREQ(s, "dir/file.eeg");
    EXPECT_EQ(s.GetLength(), 12);

    s.GetBuffer(4);
    s.ReleaseBuffer(100); // more than the buffer: cut to it
    EXPECT_EQ(s.GetLength(), 12);
}

TEST(CString, FindAndSlicingClampOutOfRangeArguments)
{
    const CString s("hello world");
    struct Find {
        int got, want;
    };
    // In "hello world" the letter o stands at 4 and 7, so a search from 5 gives 7 and one from 8
    // gives -1. A start outside the text finds nothing, whereas an empty search string matches at
    // 0. FindOneOf returns the earliest position of any listed character: w at 6 wins over d at
    // 10.
    const Find finds[] = {
        {s.Find('o'), 4},          {s.Find('o', 5), 7},      {s.Find('o', 8), -1},
        {s.Find('h', -1), -1},     {s.Find('h', 99), -1},    {s.Find("wor"), 6},
        {s.Find("o", 5), 7},       {s.Find("xyz"), -1},      {s.Find(""), 0},
        {s.ReverseFind('o'), 7},   {s.ReverseFind('z'), -1}, {s.FindOneOf("wd"), 6},
        {s.FindOneOf(""), -1},     {CString().Find('a'), -1},
    };
    for (size_t i = 0; i < sizeof finds / sizeof finds[0]; ++i)
        EXPECT_EQ(finds[i].got, finds[i].want) << "case " << i;

    struct Slice {
        CString got;
        const char *want;
    };
    // A negative start is moved to 0 without shortening the count, so Mid(-2, 3) is "hel" and not
    // "h". Negative counts give empty text, and counts that are too large stop at the end.
    const Slice slices[] = {
        {s.Left(5), "hello"},   {s.Left(-1), ""},       {s.Left(99), "hello world"},
        {s.Mid(6), "world"},    {s.Mid(6, 3), "wor"},   {s.Mid(-2, 3), "hel"},
        {s.Mid(11), ""},        {s.Mid(99, 2), ""},     {s.Mid(3, -1), ""},
        {s.Right(5), "world"},  {s.Right(-3), ""},      {s.Right(99), "hello world"},
        {s.SpanIncluding("leh"), "hell"},               {s.SpanExcluding(" "), "hello"},
    };
    for (size_t i = 0; i < sizeof slices / sizeof slices[0]; ++i)
        EXPECT_STREQ(slices[i].got, slices[i].want) << "case " << i;
}

TEST(CString, EditingOperations)
{
    CString s("  Mixed Case\t\n");
    EXPECT_STREQ(CString(s).Trim(), "Mixed Case");
    EXPECT_STREQ(CString(s).TrimLeft(), "Mixed Case\t\n");
    EXPECT_STREQ(CString(s).TrimRight(), "  Mixed Case");
    EXPECT_STREQ(CString("xxaxx").Trim('x'), "a");
    EXPECT_STREQ(CString("-+a+-").Trim("+-"), "a");
    EXPECT_STREQ(CString("   ").Trim(), "");
    EXPECT_STREQ(CString("aBc").MakeUpper(), "ABC");
    EXPECT_STREQ(CString("aBc").MakeLower(), "abc");

    CString r("a.b.c");
    EXPECT_EQ(r.Replace('.', '/'), 2);
    EXPECT_STREQ(r, "a/b/c");
    EXPECT_EQ(r.Replace("/", "::"), 2);
    EXPECT_STREQ(r, "a::b::c");
    EXPECT_EQ(r.Replace("::", ""), 2);
    EXPECT_STREQ(r, "abc");
    // An empty search text matches nothing and leaves the string unchanged; treating it as a match
    // at each position could loop without end.
    EXPECT_EQ(r.Replace("", "x"), 0);
    EXPECT_EQ(r.Replace("zz", "x"), 0);
    EXPECT_STREQ(r, "abc");
    r = "aaa";
    EXPECT_EQ(r.Replace("a", "aa"), 3); // the replacement is not searched again
    EXPECT_STREQ(r, "aaaaaa");

    CString d("abcdef");
    d.Delete(1, 2);
    EXPECT_STREQ(d, "adef");
    // Only one character follows index 3 in "adef", so the count of 99 is cut to 1 and "ade"
    // remains.
    d.Delete(3, 99);
    EXPECT_STREQ(d, "ade");
    d.Insert(1, "XY");
    // The position lies past the end, so the insertion becomes an append: "aXYde" turns into
    // "aXYdeZ".
    d.Insert(99, 'Z');
    EXPECT_STREQ(d, "aXYdeZ");
    EXPECT_EQ(d.Remove('X'), 1);
    EXPECT_STREQ(d, "aYdeZ");

    const CString t("a,,b;c");
    int pos = 0;
    CString tokens;
    // The loop tests pos and not the token. Runs of delimiters are skipped, so the double comma
    // yields no empty token, and pos turns -1 only on the call after "c"; otherwise the last token
    // would be lost.
    for (CString tok = t.Tokenize(",;", pos); pos != -1; tok = t.Tokenize(",;", pos))
        tokens += tok + "|";
    EXPECT_STREQ(tokens, "a|b|c|");
}

TEST(CString, BadArgumentsGiveEmptyTextOrAFrameworkException)
{
    EXPECT_TRUE(CString((LPCSTR) nullptr).IsEmpty());
    EXPECT_TRUE(CString((LPCSTR)(uintptr_t)101).IsEmpty()); // a resource id: no resources here
    EXPECT_TRUE(CString("abc", -1).IsEmpty());
    EXPECT_TRUE(CString('x', 0).IsEmpty());
    EXPECT_STREQ(CString('x', 3), "xxx");
    EXPECT_STREQ(CString("abcdef", 3), "abc");
    CString s("ab");
    s += (LPCSTR) nullptr;
    EXPECT_TRUE(s == "ab" && s != (LPCSTR) nullptr);
    // A failed load also clears the string, which held "ab" until this call.
    EXPECT_FALSE(s.LoadString(1));
    EXPECT_TRUE(s.IsEmpty());

    s = "ab";
    EXPECT_EQ(s.GetAt(2), '\0'); // the terminator may be read
    // With length 2, index 2 is the readable terminator, so -1 and 3 are the nearest invalid
    // indexes on either side.
    for (int bad : {-1, 3}) {
        try {
            (void)s[bad];
            ADD_FAILURE() << "no exception for index " << bad;
        } catch (CInvalidArgException *e) {
            e->Delete();
        }
    }
    try {
        s.SetAt(2, 'x');
        ADD_FAILURE() << "SetAt wrote the terminator";
    } catch (CInvalidArgException *e) {
        e->Delete();
    }
    EXPECT_STREQ(s, "ab");
}

TEST(CString, SixteenBitTextIsConvertedToUtf8)
{
    // The literal is split before the letter e because a hex escape takes in every hex digit that
    // follows, and e is one.
    EXPECT_STREQ(CString(u"Gr\u00fc\u00dfe \u20ac"), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");
    EXPECT_STREQ(CString(u"\U0001F600"), "\xf0\x9f\x98\x80");          // a surrogate pair
    EXPECT_STREQ(CString(u"a\xd800" "b"), "a\xef\xbf\xbd" "b");          // a lone surrogate
    EXPECT_STREQ(CString(u"abcdef", 2), "ab");
    EXPECT_TRUE(CString((LPCWSTR) nullptr).IsEmpty());

    // And back, for COM: UTF-8 in, UTF-16 BSTR out, bad bytes as U+FFFD.
    const CString text("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 \xff!");
    BSTR b = text.AllocSysString();
    ASSERT_NE(b, nullptr);
    // Counted in UTF-16 units: six up to the first space, two for the surrogate pair, then a
    // space, the replacement character and the exclamation mark, which makes 11.
    EXPECT_EQ(SysStringLen(b), 11u);
    EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"Gr\u00fc\u00dfe \U0001F600 \uFFFD!");
    EXPECT_STREQ(CString(b), "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80 \xef\xbf\xbd!");
    // AllocSysString hands the BSTR to the caller, who must free it with SysFreeString and not
    // with free or delete.
    SysFreeString(b);
}

} // namespace
