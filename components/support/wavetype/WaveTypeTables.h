/* Inside the wave-type library: the display types it converts for, the
 * compiled calibration of a draw context, and the registry of live
 * contexts that conversions look their context value up in. */
#ifndef NV_WAVETYPE_TABLES_H
#define NV_WAVETYPE_TABLES_H

#include "WaveType.h"

#include <string>
#include <vector>

namespace nvwavetype {

inline constexpr int kQuantityCount = 7;

struct QuantityDef {
    MTG_DISPLAY_TYPE displayType;
    const char *pszName;
    GUID waveType;
};

/* In the order of the wave types a summary recognises. */
extern const QuantityDef g_quantities[kQuantityCount];

/* Index into g_quantities, or -1. */
int QuantityOfDisplayType(MTG_DISPLAY_TYPE displayType);
int QuantityOfWaveType(const GUID &waveType);

} // namespace nvwavetype

/* What a draw context made of its calibration tree. nValue is the value of
 * the context that owns it. */
struct NvCalibrationTable {
    LONG nValue = 0;
    /* What a conversion does, per quantity, laid out for the conversions:
     * 0 passes the value unchanged, 1 applies gain and offset, 2 then looks
     * the result up among the codes. Filled from the entries below. */
    int anKind[nvwavetype::kQuantityCount] = {};
    double adGain[nvwavetype::kQuantityCount] = {};
    double adOffset[nvwavetype::kQuantityCount] = {};
    bool abPresent[nvwavetype::kQuantityCount] = {};
    NvWaveCalibration aCalibration[nvwavetype::kQuantityCount];
    std::string aEntry[nvwavetype::kQuantityCount]; /* the key of the entry used */
    std::vector<std::string> notes;                /* entries not used, with why */
};

namespace nvwavetype {

/* Builds the table of a calibration tree (null: nothing present). */
void BuildCalibrationTable(const CKeyTree *pCalibration, NvCalibrationTable &table);

/* The table of the live context whose value is nContext, else null. */
const NvCalibrationTable *FindContextTable(LONG nContext);

} // namespace nvwavetype

#endif
