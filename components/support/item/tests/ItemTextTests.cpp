// The text form: round trips, malformed and truncated texts, nesting depth.

#include <Item.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string kEscapes = std::string("q\" b\\ n\n r\r t\t ctl\x01\x1f del\x7f nul") + '\0' + "end";

// n levels of nesting: a tree holding a list holding a list ...
std::string Nested(int levels)
{
    std::string text = "{ \"a\" = ";
    text += std::string(levels - 1, '[');
    text += std::string(levels - 1, ']');
    return text + " }";
}

// A tree with every kind of item and the awkward values of each.
std::unique_ptr<CKeyTree> MakeEveryKindTree()
{
    auto tree = std::make_unique<CKeyTree>();
    tree->SetString("plain", "EEG C3-A2");
    tree->SetString("escapes", kEscapes);
    tree->SetString("utf8", "\xc2\xb5V \xe2\x80\x93 Schlaf");
    tree->SetString("", "empty key");
    tree->SetString("empty", "");
    tree->SetString("Data.Lights_On/Off", "dotted key");
    tree->SetInteger("zero", 0);
    tree->SetInteger("min", LLONG_MIN);
    tree->SetInteger("max", LLONG_MAX);
    tree->SetReal("gain", 1.5);
    tree->SetReal("tenth", 0.1);
    tree->SetReal("whole", 3.0);
    tree->SetReal("negzero", -0.0);
    tree->SetReal("nomark", DBL_MAX);
    tree->SetReal("tiny", 5e-324);
    tree->SetReal("inf", HUGE_VAL);
    tree->SetReal("minf", -HUGE_VAL);
    tree->SetReal("nan", std::nan(""));
    const BYTE bytes[] = {0x00, 0x7f, 0x80, 0xff};
    tree->SetAt("binary", new CBinaryItem(bytes, sizeof bytes));
    tree->SetAt("nobytes", new CBinaryItem());
    tree->SetTree("emptytree");
    tree->SetList("emptylist");
    CItemList *study = tree->SetList("Study");
    CKeyTree *head = study->AddTree();
    CKeyTree *cal = head->SetTree("Calibration");
    cal->SetReal("Gain", 1.5);
    cal->SetInteger("Offset", -12);
    study->Add(new CIntegerItem(2));
    study->AddList()->Add(new CStringItem("inner"));
    return tree;
}

TEST(ItemText, RoundTripGivesAnEqualTreeAndTheSameText)
{
    auto tree = MakeEveryKindTree();
    CString text = tree->ToString();
    ASSERT_FALSE(text.IsEmpty());

    CKeyTree back;
    NvItemParseError error{};
    ASSERT_TRUE(back.FromString(text, -1, &error)) << error.pszMessage << " at " << error.nOffset << " in "
                                                   << (LPCSTR)text;
    EXPECT_TRUE(back.IsEqual(*tree));
    EXPECT_STREQ((LPCSTR)back.ToString(), (LPCSTR)text);

    // Signed zero and whole reals survive as reals.
    EXPECT_EQ(back.GetAt("whole")->GetType(), NV_ITEM_REAL);
    EXPECT_TRUE(std::signbit(back.GetAt("negzero")->AsReal(0)));
    EXPECT_EQ(back.GetAt("escapes")->AsCStr("").GetLength(), (int)kEscapes.size());
}

// Random trees: random bytes in keys and strings, random bit patterns as
// reals (NaNs, infinities, subnormals among them), random nesting.
class CRandomTree
{
public:
    explicit CRandomTree(unsigned seed) : m_rng(seed) {}

    std::unique_ptr<CKeyTree> Tree(int depth)
    {
        auto tree = std::make_unique<CKeyTree>();
        for (int n = Below(6); n > 0; --n)
            tree->SetAt(Bytes().c_str(), Value(depth)); // keys without NUL, for SetAt's C string
        return tree;
    }

private:
    int Below(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
    std::string Bytes()
    {
        std::string s;
        for (int n = Below(12); n > 0; --n)
            s += static_cast<char>(1 + Below(255));
        return s;
    }
    CItem *Value(int depth)
    {
        switch (Below(depth < 6 ? 7 : 5)) {
        case 0: return new CStringItem(Bytes() + std::string(Below(2), '\0'));
        case 1: return new CIntegerItem(static_cast<LONGLONG>(m_rng()));
        case 2: {
            uint64_t bits = m_rng();
            double v;
            memcpy(&v, &bits, sizeof v);
            return new CRealItem(v);
        }
        case 3: return new CRealItem(static_cast<double>(Below(2000) - 1000) / 8);
        case 4: {
            std::string b = Bytes();
            return new CBinaryItem(b.data(), b.size());
        }
        case 5: return Tree(depth + 1).release();
        default: {
            auto *list = new CItemList;
            for (int n = Below(5); n > 0; --n)
                list->Add(Value(depth + 1));
            return list;
        }
        }
    }
    std::mt19937_64 m_rng;
};

TEST(ItemText, RandomTreesRoundTrip)
{
    CRandomTree random(20261218);
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<CKeyTree> tree = random.Tree(1);
        std::string text;
        ASSERT_TRUE(tree->ToText(text));
        CKeyTree back;
        NvItemParseError error{};
        ASSERT_TRUE(back.FromString(text.data(), static_cast<int>(text.size()), &error))
            << error.pszMessage << " at " << error.nOffset << " in " << text;
        ASSERT_TRUE(back.IsEqual(*tree)) << text;
    }
}

TEST(ItemText, ReadsTheDocumentedForm)
{
    const char *text = "\n{ \"Study\" = [ { \"Calibration\" = { \"Gain\" = 1.5, \"Unit\" = \"uV\" } }, 7 ],\r\n"
                       "\t\"Blob\" = <00Ff>, \"Count\" = -3, \"Rate\" = 2.5e2, \"Odd\" = \"a\\x41\\\"\" }  ";
    CKeyTree tree;
    ASSERT_TRUE(tree.FromString(text, -1));
    CItemList *study = CItem::AsItemList(tree.GetAt("Study"), -1);
    ASSERT_NE(study, (CItemList *)-1);
    CKeyTree *cal = CItem::AsKeyTree(CItem::AsKeyTree(study->GetHead(), -1)->GetAt("Calibration"), -1);
    ASSERT_NE(cal, (CKeyTree *)-1);
    EXPECT_EQ(cal->GetAt("Gain")->AsReal(0), 1.5);
    EXPECT_STREQ(cal->GetAt("Unit")->AsCStr(""), "uV");
    EXPECT_EQ(study->GetAt(1)->AsInteger(0), 7);
    EXPECT_EQ(tree.GetAt("Count")->AsInteger(0), -3);
    EXPECT_EQ(tree.GetAt("Rate")->AsReal(0), 250.0);
    EXPECT_STREQ(tree.GetAt("Odd")->AsCStr(""), "aA\"");
    auto *blob = static_cast<CBinaryItem *>(tree.GetAt("Blob"));
    EXPECT_EQ(blob->GetValue(), (std::vector<BYTE>{0x00, 0xff}));
}

TEST(ItemText, MalformedTextsGiveNoTree)
{
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blanks only", " \t\r\n"},
        {"not a tree: list", "[ 1, 2 ]"},
        {"not a tree: string", "\"Study\""},
        {"not a tree: number", "42"},
        {"unclosed tree", "{ \"a\" = 1"},
        {"missing value", "{ \"a\" = }"},
        {"missing '='", "{ \"a\" 1 }"},
        {"bare key", "{ a = 1 }"},
        {"trailing comma in tree", "{ \"a\" = 1, }"},
        {"missing comma", "{ \"a\" = 1 \"b\" = 2 }"},
        {"duplicate key", "{ \"a\" = 1, \"a\" = 2 }"},
        {"text after the tree", "{ \"a\" = 1 } x"},
        {"second tree", "{ } { }"},
        {"unclosed list", "{ \"a\" = [ 1, 2 }"},
        {"list without commas", "{ \"a\" = [ 1 2 ] }"},
        {"list of only a comma", "{ \"a\" = [ , ] }"},
        {"trailing comma in list", "{ \"a\" = [ 1, ] }"},
        {"unterminated string", "{ \"a\" = \"open }"},
        {"unterminated key", "{ \"a = 1 }"},
        {"unknown escape", "{ \"a\" = \"\\q\" }"},
        {"short hex escape", "{ \"a\" = \"\\x4\" }"},
        {"bad hex escape", "{ \"a\" = \"\\x4g\" }"},
        {"raw line feed in string", "{ \"a\" = \"two\nlines\" }"},
        {"integer overflow", "{ \"a\" = 9223372036854775808 }"},
        {"integer underflow", "{ \"a\" = -9223372036854775809 }"},
        {"real overflow", "{ \"a\" = 1e999 }"},
        {"two points", "{ \"a\" = 1.2.3 }"},
        {"letters after digits", "{ \"a\" = 12abc }"},
        {"lone minus", "{ \"a\" = - }"},
        {"plus sign", "{ \"a\" = +1 }"},
        {"leading point", "{ \"a\" = .5 }"},
        {"unknown word", "{ \"a\" = true }"},
        {"word running on", "{ \"a\" = infinity }"},
        {"odd hex digits", "{ \"a\" = <abc> }"},
        {"non-hex binary", "{ \"a\" = <zz> }"},
        {"blank inside binary", "{ \"a\" = <00 11> }"},
        {"embedded NUL", std::string("{ \"a\" = 1 }\0", 12)},
        {"nested one too deep", Nested(NV_ITEM_MAX_DEPTH + 1)},
        {"deeply nested garbage", std::string(100000, '[')},
    };
    for (const auto &c : cases) {
        CKeyTree tree;
        tree.SetString("left over", "from before");
        // An exact-size heap copy: any read past the end is caught by the sanitizer build.
        std::unique_ptr<char[]> exact(new char[c.text.size() + 1]);
        memcpy(exact.get(), c.text.data(), c.text.size());
        NvItemParseError error{};
        EXPECT_FALSE(tree.FromString(exact.get(), static_cast<int>(c.text.size()), &error)) << c.name;
        EXPECT_EQ(tree.GetCount(), 0) << c.name;
        EXPECT_NE(error.pszMessage, nullptr) << c.name;
        EXPECT_LE(error.nOffset, c.text.size()) << c.name;
    }
}

TEST(ItemText, EveryTruncationFailsWithoutReadingPastTheEnd)
{
    const std::string text = (LPCSTR)MakeEveryKindTree()->ToString();
    for (size_t n = 0; n < text.size(); ++n) {
        std::unique_ptr<char[]> exact(new char[n ? n : 1]);
        memcpy(exact.get(), text.data(), n);
        CKeyTree tree;
        ASSERT_FALSE(tree.FromString(exact.get(), static_cast<int>(n))) << "prefix of " << n << " bytes";
        ASSERT_EQ(tree.GetCount(), 0);
    }
}

TEST(ItemText, LengthArgument)
{
    CKeyTree tree;
    EXPECT_TRUE(tree.FromString("{ \"a\" = 1 } trailing words", 11)); // only the given bytes count
    EXPECT_EQ(tree.GetAt("a")->AsInteger(0), 1);
    EXPECT_FALSE(tree.FromString("{ }", -2));
    EXPECT_EQ(tree.GetCount(), 0);
    EXPECT_FALSE(tree.FromString(nullptr, -1));
    EXPECT_FALSE(tree.FromString(nullptr, 0));
}

TEST(ItemText, NestingDepthIsBoundedBothWays)
{
    CKeyTree tree;
    EXPECT_TRUE(tree.FromString(Nested(NV_ITEM_MAX_DEPTH).c_str(), -1));
    EXPECT_FALSE(tree.FromString(Nested(NV_ITEM_MAX_DEPTH + 1).c_str(), -1));

    // The writer refuses what the reader would refuse.
    CKeyTree built;
    CKeyTree *level = &built;
    for (int i = 1; i < NV_ITEM_MAX_DEPTH; ++i)
        level = level->SetTree("k");
    EXPECT_FALSE(built.ToString().IsEmpty());
    level->SetTree("k");
    EXPECT_TRUE(built.ToString().IsEmpty());
    std::string out = "stale";
    EXPECT_FALSE(built.ToText(out));
    EXPECT_TRUE(out.empty());
}

TEST(ItemText, ParseReadsAnyValue)
{
    std::unique_ptr<CItem> item(CItem::Parse(" [ 1, \"x\" ] ", -1));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetType(), NV_ITEM_LIST);
    NvItemParseError error{};
    EXPECT_EQ(CItem::Parse("[ 1, ", -1, &error), nullptr);
    EXPECT_EQ(error.nOffset, 5u);
}

} // namespace
