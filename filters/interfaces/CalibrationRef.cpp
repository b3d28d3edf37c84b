// The calibration reference table: a map both ways under one mutex. New
// references count up from 1 and skip None, Invalid and any reference still
// in use, so a reference is not reused while its tree is registered.

#include "CalibrationRef.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<DWORD, CKeyTree *> byRef;
    std::unordered_map<CKeyTree *, DWORD> byTree;
    DWORD next = 1;
};

Table &TheTable()
{
    // Destroyed with the module, so an unloaded module leaves nothing behind.
    static Table s_table;
    return s_table;
}

} // namespace

DWORD CCalibrationRef::Register(CKeyTree *pTree)
{
    if (!pTree)
        return None;
    Table &t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.byTree.find(pTree);
    if (found != t.byTree.end())
        return found->second;
    DWORD ref = t.next;
    while (ref == None || ref == Invalid || t.byRef.count(ref))
        ++ref;
    t.next = ref + 1;
    t.byRef.emplace(ref, pTree);
    t.byTree.emplace(pTree, ref);
    return ref;
}

CKeyTree *CCalibrationRef::Resolve(DWORD ref)
{
    if (ref == None || ref == Invalid)
        return nullptr;
    Table &t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.byRef.find(ref);
    return found == t.byRef.end() ? nullptr : found->second;
}

void CCalibrationRef::Unregister(DWORD ref)
{
    Table &t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.byRef.find(ref);
    if (found == t.byRef.end())
        return;
    t.byTree.erase(found->second);
    t.byRef.erase(found);
}

void CCalibrationRef::UnregisterTree(CKeyTree *pTree)
{
    Table &t = TheTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto found = t.byTree.find(pTree);
    if (found == t.byTree.end())
        return;
    t.byRef.erase(found->second);
    t.byTree.erase(found);
}
