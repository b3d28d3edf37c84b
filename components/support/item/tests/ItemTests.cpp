// Item accessors, key lookup, ownership and copies.

#include <Item.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

const LONG_PTR kAbsent = -1;
CKeyTree *const kNoTree = reinterpret_cast<CKeyTree *>(kAbsent);
CItemList *const kNoList = reinterpret_cast<CItemList *>(kAbsent);

TEST(Item, AccessorsAnswerWithTheDefaultForOtherKindsAndForNoItem)
{
    CKeyTree tree;
    CStringItem text("Lights Off");
    CIntegerItem number(7);
    CItemList list;

    EXPECT_EQ(tree.AsKeyTree(kAbsent), &tree);
    EXPECT_EQ(text.AsKeyTree(kAbsent), kNoTree);
    EXPECT_EQ(list.AsKeyTree(0), nullptr);
    EXPECT_EQ(CItem::AsKeyTree(nullptr, kAbsent), kNoTree);
    EXPECT_EQ(list.AsItemList(kAbsent), &list);
    EXPECT_EQ(tree.AsItemList(kAbsent), kNoList);
    EXPECT_EQ(CItem::AsItemList(nullptr, kAbsent), kNoList);

    EXPECT_STREQ(text.AsCStr("default"), "Lights Off");
    EXPECT_STREQ(number.AsCStr("Lights Off"), "Lights Off"); // not a string: the default
    EXPECT_STREQ(tree.AsCStr(nullptr), "");
    EXPECT_STREQ(CItem::AsCStr(nullptr, "none"), "none");
    EXPECT_EQ(number.AsInteger(-5), 7);
    EXPECT_EQ(text.AsInteger(-5), -5);
    EXPECT_EQ(number.AsReal(0.5), 7.0);
    EXPECT_EQ(text.AsReal(0.5), 0.5);
}

TEST(Item, GetAtTakesKeysLiterallyFirstThenAsDottedPaths)
{
    CKeyTree tree;
    ASSERT_TRUE(tree.FromString("{ \"Data\" = { \"Lights_On/Off\" = \"Lights Off\", \"x\" = { \"y\" = 1 } },"
                                "  \"a.b\" = { \"c\" = 2 }, \"a\" = 3, \"n\" = 4 }",
                                -1));
    const struct {
        const char *key;
        const char *expected; // text form of the answer, null for none
    } cases[] = {
        {"Data.Lights_On/Off", "\"Lights Off\""},
        {"Data.x.y", "1"},
        {"a.b.c", "2"},   // "a" is not a tree, "a.b" is
        {"a", "3"},
        {"Data.missing", nullptr},
        {"n.x", nullptr}, // through a non-tree
        {"missing", nullptr},
        {"Data.", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        CItem *item = tree.GetAt(c.key);
        if (!c.expected) {
            EXPECT_EQ(item, nullptr) << c.key;
            continue;
        }
        ASSERT_NE(item, nullptr) << c.key;
        EXPECT_STREQ(item->ToString(), c.expected) << c.key;
    }
    EXPECT_EQ(tree.GetAt((LPCSTR) nullptr), nullptr);

    // A literal dotted key wins over the path.
    tree.SetString("Data.Lights_On/Off", "literal");
    EXPECT_STREQ(tree.GetAt("Data.Lights_On/Off")->AsCStr(""), "literal");
}

TEST(Item, DuplicateIsADeepCopyTheCallerOwns)
{
    CKeyTree tree;
    ASSERT_TRUE(tree.FromString("{ \"Calibration\" = { \"Gain\" = 1.5, \"Ch\" = [ { \"n\" = \"C3\" } ] } }", -1));
    CItem *cal = tree.GetAt("Calibration");
    std::unique_ptr<CItem> copy(cal->Duplicate());
    ASSERT_TRUE(copy->IsEqual(*cal));
    CKeyTree *copyTree = copy->AsKeyTree(kAbsent);
    ASSERT_NE(copyTree, kNoTree);

    // Changing or freeing the original leaves the copy alone.
    cal->AsKeyTree(kAbsent)->SetReal("Gain", 2.0);
    EXPECT_FALSE(copy->IsEqual(*cal));
    tree.RemoveAll();
    EXPECT_EQ(copyTree->GetAt("Gain")->AsReal(0), 1.5);
    EXPECT_STREQ(CItem::AsKeyTree(CItem::AsItemList(copyTree->GetAt("Ch"), -1)->GetHead(), -1)->GetAt("n")->AsCStr(""),
                 "C3");
}

TEST(Item, ContainersOwnWhatTheyAreGiven)
{
    CKeyTree tree;
    auto *item = new CIntegerItem(1);
    EXPECT_TRUE(tree.SetAt("k", item));
    EXPECT_TRUE(tree.SetAt("k", item)); // the same item again: kept, not freed
    EXPECT_EQ(tree.GetAt("k"), item);
    EXPECT_TRUE(tree.SetAt("k", new CIntegerItem(2))); // replaces and frees the old one
    EXPECT_EQ(tree.GetAt("k")->AsInteger(0), 2);
    EXPECT_FALSE(tree.SetAt(nullptr, new CIntegerItem(3))); // refused and freed
    EXPECT_FALSE(tree.SetAt("k", nullptr));
    EXPECT_FALSE(tree.SetAt("self", &tree));
    EXPECT_EQ(tree.GetCount(), 1);
    EXPECT_TRUE(tree.RemoveKey("k"));
    EXPECT_FALSE(tree.RemoveKey("k"));

    CItemList list;
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_FALSE(list.Add(nullptr));
    EXPECT_FALSE(list.Add(&list));
    EXPECT_TRUE(list.Add(new CStringItem("first")));
    list.AddTree();
    EXPECT_STREQ(list.GetHead()->AsCStr(""), "first");
    EXPECT_EQ(list.GetAt(2), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_TRUE(list.RemoveAt(0));
    EXPECT_EQ(list.GetHead()->GetType(), NV_ITEM_KEYTREE);
}

} // namespace
