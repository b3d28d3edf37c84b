/* CCalibrationRef: the 32-bit references to calibration trees that the wave
 * format block carries. The format block has 32 bits for the tree, which
 * cannot hold a pointer here, so the owner of a tree (the study reader)
 * registers it and puts the reference in the block; a consumer (the average
 * filter) resolves the reference back to the tree. The table belongs to the
 * module and only maps; it never owns or deletes a tree. The owner must
 * unregister a tree before deleting it. Any thread: the table is guarded by
 * its own lock. */
#ifndef NV_FILTERS_CALIBRATIONREF_H
#define NV_FILTERS_CALIBRATIONREF_H

#include <windef.h>

class CKeyTree;

class CCalibrationRef
{
public:
    /* References that never name a tree. */
    static constexpr DWORD None = 0;
    static constexpr DWORD Invalid = 0xFFFFFFFF;

    /* The reference for pTree: the one it already has, or a new one, never
     * None or Invalid. A null tree gives None. */
    static DWORD Register(CKeyTree *pTree);
    /* The tree a reference names; null for None, Invalid, or a reference
     * that is not (or no longer) registered. */
    static CKeyTree *Resolve(DWORD ref);
    /* Forgets a reference; unknown references are ignored. */
    static void Unregister(DWORD ref);
    /* Forgets whatever reference pTree has; null or unknown is ignored. */
    static void UnregisterTree(CKeyTree *pTree);

    CCalibrationRef() = delete;
};

#endif /* NV_FILTERS_CALIBRATIONREF_H */
