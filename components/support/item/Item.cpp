// Items: the value kinds, their copies and comparisons, and the key tree.

#include "Item.h"

#include <cmath>
#include <cstring>

namespace {

bool SameReal(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// ---- CItem ----

CItem::~CItem() = default;

CKeyTree *CItem::AsKeyTree(LONG_PTR nDefault)
{
    return GetType() == NV_ITEM_KEYTREE ? static_cast<CKeyTree *>(this) : reinterpret_cast<CKeyTree *>(nDefault);
}

const CKeyTree *CItem::AsKeyTree(LONG_PTR nDefault) const
{
    return GetType() == NV_ITEM_KEYTREE ? static_cast<const CKeyTree *>(this)
                                        : reinterpret_cast<const CKeyTree *>(nDefault);
}

CKeyTree *CItem::AsKeyTree(CItem *pItem, LONG_PTR nDefault)
{
    return pItem ? pItem->AsKeyTree(nDefault) : reinterpret_cast<CKeyTree *>(nDefault);
}

CItemList *CItem::AsItemList(LONG_PTR nDefault)
{
    return GetType() == NV_ITEM_LIST ? static_cast<CItemList *>(this) : reinterpret_cast<CItemList *>(nDefault);
}

const CItemList *CItem::AsItemList(LONG_PTR nDefault) const
{
    return GetType() == NV_ITEM_LIST ? static_cast<const CItemList *>(this)
                                     : reinterpret_cast<const CItemList *>(nDefault);
}

CItemList *CItem::AsItemList(CItem *pItem, LONG_PTR nDefault)
{
    return pItem ? pItem->AsItemList(nDefault) : reinterpret_cast<CItemList *>(nDefault);
}

CString CItem::AsCStr(LPCSTR pszDefault) const
{
    if (GetType() == NV_ITEM_STRING) {
        const std::string &value = static_cast<const CStringItem *>(this)->GetValue();
        return CString(value);
    }
    return CString(pszDefault ? pszDefault : "");
}

CString CItem::AsCStr(const CItem *pItem, LPCSTR pszDefault)
{
    return pItem ? pItem->AsCStr(pszDefault) : CString(pszDefault ? pszDefault : "");
}

LONGLONG CItem::AsInteger(LONGLONG nDefault) const
{
    return GetType() == NV_ITEM_INTEGER ? static_cast<const CIntegerItem *>(this)->GetValue() : nDefault;
}

double CItem::AsReal(double dDefault) const
{
    switch (GetType()) {
    case NV_ITEM_REAL:
        return static_cast<const CRealItem *>(this)->GetValue();
    case NV_ITEM_INTEGER:
        return static_cast<double>(static_cast<const CIntegerItem *>(this)->GetValue());
    default:
        return dDefault;
    }
}

CString CItem::ToString() const
{
    std::string text;
    ToText(text);
    return CString(text);
}

// ---- leaf items ----

CStringItem::CStringItem(std::string_view value) : m_value(value) {}

CItem *CStringItem::Duplicate() const
{
    return new CStringItem(*this);
}

bool CStringItem::IsEqual(const CItem &other) const
{
    return other.GetType() == NV_ITEM_STRING && static_cast<const CStringItem &>(other).m_value == m_value;
}

CItem *CIntegerItem::Duplicate() const
{
    return new CIntegerItem(*this);
}

bool CIntegerItem::IsEqual(const CItem &other) const
{
    return other.GetType() == NV_ITEM_INTEGER && static_cast<const CIntegerItem &>(other).m_value == m_value;
}

CItem *CRealItem::Duplicate() const
{
    return new CRealItem(*this);
}

bool CRealItem::IsEqual(const CItem &other) const
{
    return other.GetType() == NV_ITEM_REAL && SameReal(static_cast<const CRealItem &>(other).m_value, m_value);
}

CBinaryItem::CBinaryItem(const void *pData, size_t cbData)
{
    SetValue(pData, cbData);
}

void CBinaryItem::SetValue(const void *pData, size_t cbData)
{
    if (!pData || cbData == 0) {
        m_value.clear();
        return;
    }
    const BYTE *p = static_cast<const BYTE *>(pData);
    m_value.assign(p, p + cbData);
}

CItem *CBinaryItem::Duplicate() const
{
    return new CBinaryItem(*this);
}

bool CBinaryItem::IsEqual(const CItem &other) const
{
    return other.GetType() == NV_ITEM_BINARY && static_cast<const CBinaryItem &>(other).m_value == m_value;
}

// ---- CItemList ----

CItemList::CItemList(const CItemList &other) : CItem(other)
{
    m_items.reserve(other.m_items.size());
    for (const auto &item : other.m_items)
        m_items.emplace_back(item->Duplicate());
}

CItemList &CItemList::operator=(const CItemList &other)
{
    if (this != &other) {
        CItemList copy(other);
        m_items.swap(copy.m_items);
    }
    return *this;
}

CItemList::~CItemList() = default;

CItem *CItemList::Duplicate() const
{
    return new CItemList(*this);
}

bool CItemList::IsEqual(const CItem &other) const
{
    if (other.GetType() != NV_ITEM_LIST)
        return false;
    const auto &theirs = static_cast<const CItemList &>(other).m_items;
    if (theirs.size() != m_items.size())
        return false;
    for (size_t i = 0; i < m_items.size(); ++i)
        if (!m_items[i]->IsEqual(*theirs[i]))
            return false;
    return true;
}

CItem *CItemList::GetAt(int nIndex) const
{
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_items.size())
        return nullptr;
    return m_items[nIndex].get();
}

BOOL CItemList::Add(CItem *pItem)
{
    if (!pItem || pItem == this) {
        if (pItem != this)
            delete pItem;
        return FALSE;
    }
    m_items.emplace_back(pItem);
    return TRUE;
}

CKeyTree *CItemList::AddTree()
{
    auto *pTree = new CKeyTree;
    m_items.emplace_back(pTree);
    return pTree;
}

CItemList *CItemList::AddList()
{
    auto *pList = new CItemList;
    m_items.emplace_back(pList);
    return pList;
}

BOOL CItemList::RemoveAt(int nIndex)
{
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_items.size())
        return FALSE;
    m_items.erase(m_items.begin() + nIndex);
    return TRUE;
}

void CItemList::RemoveAll()
{
    m_items.clear();
}

// ---- CKeyTree ----

CKeyTree::CKeyTree(const CKeyTree &other) : CItem(other)
{
    for (const auto &[key, item] : other.m_items)
        m_items.emplace_hint(m_items.end(), key, std::unique_ptr<CItem>(item->Duplicate()));
}

CKeyTree &CKeyTree::operator=(const CKeyTree &other)
{
    if (this != &other) {
        CKeyTree copy(other);
        m_items.swap(copy.m_items);
    }
    return *this;
}

CKeyTree::~CKeyTree() = default;

CItem *CKeyTree::Duplicate() const
{
    return new CKeyTree(*this);
}

bool CKeyTree::IsEqual(const CItem &other) const
{
    if (other.GetType() != NV_ITEM_KEYTREE)
        return false;
    const ItemMap &theirs = static_cast<const CKeyTree &>(other).m_items;
    if (theirs.size() != m_items.size())
        return false;
    for (auto a = m_items.begin(), b = theirs.begin(); a != m_items.end(); ++a, ++b)
        if (a->first != b->first || !a->second->IsEqual(*b->second))
            return false;
    return true;
}

CItem *CKeyTree::GetAt(LPCSTR pszKey) const
{
    return pszKey ? GetAt(std::string_view(pszKey)) : nullptr;
}

CItem *CKeyTree::GetAt(std::string_view key) const
{
    auto it = m_items.find(key);
    if (it != m_items.end())
        return it->second.get();
    // No literal key: try each '.' in turn as the step into a child tree.
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
        auto child = m_items.find(key.substr(0, dot));
        if (child == m_items.end() || child->second->GetType() != NV_ITEM_KEYTREE)
            continue;
        if (CItem *pFound = static_cast<const CKeyTree *>(child->second.get())->GetAt(key.substr(dot + 1)))
            return pFound;
    }
    return nullptr;
}

BOOL CKeyTree::SetAt(LPCSTR pszKey, CItem *pItem)
{
    if (!pszKey || !pItem || pItem == this) {
        if (pItem != this)
            delete pItem;
        return FALSE;
    }
    auto it = m_items.find(std::string_view(pszKey));
    if (it != m_items.end() && it->second.get() == pItem)
        return TRUE; // already there
    std::unique_ptr<CItem> owned(pItem);
    if (it != m_items.end())
        it->second = std::move(owned);
    else
        m_items.emplace(pszKey, std::move(owned));
    return TRUE;
}

BOOL CKeyTree::SetString(LPCSTR pszKey, std::string_view value)
{
    return SetAt(pszKey, new CStringItem(value));
}

BOOL CKeyTree::SetInteger(LPCSTR pszKey, LONGLONG value)
{
    return SetAt(pszKey, new CIntegerItem(value));
}

BOOL CKeyTree::SetReal(LPCSTR pszKey, double value)
{
    return SetAt(pszKey, new CRealItem(value));
}

CKeyTree *CKeyTree::SetTree(LPCSTR pszKey)
{
    if (!pszKey)
        return nullptr;
    auto *pTree = new CKeyTree;
    SetAt(pszKey, pTree);
    return pTree;
}

CItemList *CKeyTree::SetList(LPCSTR pszKey)
{
    if (!pszKey)
        return nullptr;
    auto *pList = new CItemList;
    SetAt(pszKey, pList);
    return pList;
}

BOOL CKeyTree::RemoveKey(LPCSTR pszKey)
{
    if (!pszKey)
        return FALSE;
    auto it = m_items.find(std::string_view(pszKey));
    if (it == m_items.end())
        return FALSE;
    m_items.erase(it);
    return TRUE;
}

void CKeyTree::RemoveAll()
{
    m_items.clear();
}
