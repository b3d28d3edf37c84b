/* The item library (libnvitem.so): typed values that nest.
 *
 * An item is one of: a string, a 64-bit integer, a real (double), binary
 * data, a key tree (CKeyTree, KeyTree.h: keys mapped to items) or an item
 * list (CItemList: items in order). Trees and lists own their items; an item
 * belongs to at most one container. Every item has a text form (ToString;
 * the grammar is in docs/item-text.md) that reads back as an equal item.
 *
 * The As... accessors answer with the item as the asked kind, or with the
 * caller's default. For trees and lists the default is a pointer-sized
 * integer turned into the pointer (callers pass -1 and treat -1 and null
 * alike as "absent"); the static forms accept a null item and answer with
 * the default for it.
 *
 * Items take no lock: one thread changes an item at a time; any number of
 * threads may read one that nobody changes.
 */
#ifndef NV_ITEM_H
#define NV_ITEM_H

#include <afx.h>
#include <windef.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define NVITEM_API __attribute__((visibility("default")))

class CKeyTree;
class CItemList;

enum NvItemType {
    NV_ITEM_STRING,
    NV_ITEM_INTEGER,
    NV_ITEM_REAL,
    NV_ITEM_BINARY,
    NV_ITEM_KEYTREE,
    NV_ITEM_LIST,
};

/* Trees and lists nest at most this deep (a tree holding only strings has
 * depth 1). Deeper text does not parse, and deeper items write no text. */
#define NV_ITEM_MAX_DEPTH 64

/* Where and why a text did not parse. pszMessage is a static text. */
struct NvItemParseError {
    size_t nOffset;
    const char *pszMessage;
};

class NVITEM_API CItem
{
public:
    virtual ~CItem();

    virtual NvItemType GetType() const = 0;
    /* A deep copy on the heap; the caller owns it (delete). */
    virtual CItem *Duplicate() const = 0;
    /* Same kind and same value, recursively (keys, order of list items,
     * bytes of strings; reals bit for bit, any NaN equal to any NaN). */
    virtual bool IsEqual(const CItem &other) const = 0;

    CKeyTree *AsKeyTree(LONG_PTR nDefault);
    const CKeyTree *AsKeyTree(LONG_PTR nDefault) const;
    static CKeyTree *AsKeyTree(CItem *pItem, LONG_PTR nDefault);
    CItemList *AsItemList(LONG_PTR nDefault);
    const CItemList *AsItemList(LONG_PTR nDefault) const;
    static CItemList *AsItemList(CItem *pItem, LONG_PTR nDefault);

    /* The text of a string item, else the default (null counts as ""). */
    CString AsCStr(LPCSTR pszDefault) const;
    static CString AsCStr(const CItem *pItem, LPCSTR pszDefault);
    /* An integer item's value, else the default. */
    LONGLONG AsInteger(LONGLONG nDefault) const;
    /* A real item's value, an integer item's value as a real, else the default. */
    double AsReal(double dDefault) const;

    /* The item's text form; empty when it nests deeper than NV_ITEM_MAX_DEPTH. */
    CString ToString() const;
    /* The same into a std::string; false (and out emptied) when too deep. */
    bool ToText(std::string &out) const;

    /* Parses the text form of any item: nLength bytes, or up to the NUL when
     * nLength is -1. The whole text must be one value (blanks around it
     * allowed). Returns a new item the caller owns, or null with the reason
     * in *pError when given. */
    static CItem *Parse(LPCSTR pszText, int nLength, NvItemParseError *pError = nullptr);

protected:
    CItem() = default;
    CItem(const CItem &) = default;
    CItem &operator=(const CItem &) = default;
};

class NVITEM_API CStringItem : public CItem
{
public:
    explicit CStringItem(std::string_view value = {});
    NvItemType GetType() const override { return NV_ITEM_STRING; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;
    const std::string &GetValue() const { return m_value; }
    void SetValue(std::string_view value) { m_value.assign(value); }

private:
    std::string m_value;
};

class NVITEM_API CIntegerItem : public CItem
{
public:
    explicit CIntegerItem(LONGLONG value = 0) : m_value(value) {}
    NvItemType GetType() const override { return NV_ITEM_INTEGER; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;
    LONGLONG GetValue() const { return m_value; }
    void SetValue(LONGLONG value) { m_value = value; }

private:
    LONGLONG m_value;
};

class NVITEM_API CRealItem : public CItem
{
public:
    explicit CRealItem(double value = 0.0) : m_value(value) {}
    NvItemType GetType() const override { return NV_ITEM_REAL; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;
    double GetValue() const { return m_value; }
    void SetValue(double value) { m_value = value; }

private:
    double m_value;
};

class NVITEM_API CBinaryItem : public CItem
{
public:
    CBinaryItem() = default;
    CBinaryItem(const void *pData, size_t cbData);
    NvItemType GetType() const override { return NV_ITEM_BINARY; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;
    const std::vector<BYTE> &GetValue() const { return m_value; }
    void SetValue(const void *pData, size_t cbData);

private:
    std::vector<BYTE> m_value;
};

/* Items in order. The head item is the first one (null for an empty list). */
class NVITEM_API CItemList : public CItem
{
public:
    CItemList() = default;
    CItemList(const CItemList &other);
    CItemList &operator=(const CItemList &other);
    ~CItemList() override;

    NvItemType GetType() const override { return NV_ITEM_LIST; }
    CItem *Duplicate() const override;
    bool IsEqual(const CItem &other) const override;

    int GetCount() const { return static_cast<int>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }
    CItem *GetHead() const { return m_items.empty() ? nullptr : m_items.front().get(); }
    /* The item at nIndex, null when out of range. */
    CItem *GetAt(int nIndex) const;

    /* Appends and takes ownership in every case: a null item, or the list
     * itself, is refused (FALSE; a refused item is deleted unless it is the
     * list itself). */
    BOOL Add(CItem *pItem);
    /* Appends a new empty tree or list and returns it (owned by the list). */
    CKeyTree *AddTree();
    CItemList *AddList();
    BOOL RemoveAt(int nIndex);
    void RemoveAll();

    const std::vector<std::unique_ptr<CItem>> &Items() const { return m_items; }

private:
    std::vector<std::unique_ptr<CItem>> m_items;
};

#include "KeyTree.h"

#endif /* NV_ITEM_H */
