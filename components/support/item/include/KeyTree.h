/* CKeyTree: an item that maps text keys to items (the item library,
 * Item.h). Keys are byte strings compared byte by byte, case counts, and are
 * kept in ascending byte order; the tree owns its items.
 *
 * Text form: FromString reads a tree from its text (docs/item-text.md),
 * ToString (from CItem) writes it; writing a tree and reading the text back
 * gives an equal tree.
 *
 * GetAt looks a key up literally first. When there is no such key and the
 * key holds a '.', the part before a '.' names a child tree and the rest is
 * looked up in it ("Data.Lights_On/Off" finds the key "Lights_On/Off" of the
 * tree under "Data" when the tree has no key "Data.Lights_On/Off" itself).
 * SetAt and RemoveKey take keys literally.
 *
 * Same threading rules as every item: no lock, one writer at a time.
 */
#ifndef NV_KEYTREE_H
#define NV_KEYTREE_H

#include "Item.h"

#include <map>

class NVITEM_API CKeyTree : public CItem
{
public:
    typedef std::map<std::string, std::unique_ptr<CItem>, std::less<>> ItemMap;

    CKeyTree() = default;
    CKeyTree(const CKeyTree &other);
    CKeyTree &operator=(const CKeyTree &other);
    ~CKeyTree() override;

    NvItemType GetType() const override { return NV_ITEM_KEYTREE; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;

    /* Replaces the tree's contents with the tree that the text holds:
     * nLength bytes of pszText, or up to its NUL when nLength is -1 (any
     * other negative length fails). The text must be exactly one tree, with
     * blanks around it allowed. On failure the tree is left empty, FALSE is
     * returned and *pError, when given, says where and why. Never reads
     * outside the given bytes. */
    BOOL FromString(LPCSTR pszText, int nLength, NvItemParseError *pError = nullptr);

    /* The item under the key (see the lookup rule above), or null. */
    CItem *GetAt(LPCSTR pszKey) const;
    CItem *GetAt(std::string_view key) const;

    /* Stores pItem under the key, replacing (and deleting) what was there.
     * Takes ownership in every case: a null key or item, or the tree itself,
     * is refused with FALSE (a refused item is deleted unless it is the tree
     * itself). */
    BOOL SetAt(LPCSTR pszKey, CItem *pItem);
    BOOL SetString(LPCSTR pszKey, std::string_view value);
    BOOL SetInteger(LPCSTR pszKey, LONGLONG value);
    BOOL SetReal(LPCSTR pszKey, double value);
    /* A new empty tree or list under the key (replacing what was there),
     * owned by this tree; null for a null key. */
    CKeyTree *SetTree(LPCSTR pszKey);
    CItemList *SetList(LPCSTR pszKey);

    BOOL RemoveKey(LPCSTR pszKey);
    void RemoveAll();
    int GetCount() const { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }

    /* The entries in key order. */
    const ItemMap &Items() const { return m_items; }

private:
    friend class CItemTextReader;
    ItemMap m_items;
};

#endif /* NV_KEYTREE_H */
