// Wave type objects, their lookup, and the draw contexts with the registry
// that turns a context value back into its calibration.

#include "WaveTypeTables.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace nvwavetype {

const QuantityDef g_quantities[kQuantityCount] = {
    {MTG_DISPLAY_OSAT, "OSat", {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}}},
    {MTG_DISPLAY_PULSE_RATE, "Pulse Rate", {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}}},
    {MTG_DISPLAY_OSAT_EXTERNAL, "OSat(external)",
     {0x41DAEED0, 0xC3E2, 0x4949, {0xA1, 0xEC, 0xB5, 0x63, 0xAB, 0x25, 0x1D, 0x8A}}},
    {MTG_DISPLAY_PULSE_RATE_EXTERNAL, "Pulse Rate(external)",
     {0x2C8DFA1A, 0x9A0A, 0x4AD9, {0x9F, 0xC9, 0x33, 0xE5, 0x6E, 0x59, 0x30, 0xE1}}},
    {MTG_DISPLAY_BODY_POSITION, "Body Position",
     {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}}},
    {MTG_DISPLAY_CO2, "CO2", {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}}},
    {MTG_DISPLAY_PH, "PH", {0x5E6BFB54, 0x56CC, 0x4936, {0x99, 0x89, 0x8A, 0xB3, 0x36, 0xF1, 0x55, 0xE1}}},
};

int QuantityOfDisplayType(MTG_DISPLAY_TYPE displayType)
{
    for (int q = 0; q < kQuantityCount; ++q)
        if (g_quantities[q].displayType == displayType)
            return q;
    return -1;
}

int QuantityOfWaveType(const GUID &waveType)
{
    for (int q = 0; q < kQuantityCount; ++q)
        if (std::memcmp(&g_quantities[q].waveType, &waveType, sizeof(GUID)) == 0)
            return q;
    return -1;
}

namespace {

// ---- the registry of live draw contexts ----
//
// A context value is (generation << kSlotBits) | slot. Each slot holds the
// table of the context that has it; a generation that no longer matches
// (the context is gone, the slot reused) finds nothing, so a stale value
// converts as without calibration rather than with another study's.

constexpr unsigned kSlotBits = 12;
constexpr unsigned kSlots = 1u << kSlotBits;
constexpr uint32_t kGenerationLimit = 1u << (32 - kSlotBits);

struct Slot {
    std::atomic<const NvCalibrationTable *> pTable{nullptr};
    bool bUsed = false;      // under g_slotLock
    uint32_t generation = 0; // under g_slotLock
};

Slot g_slots[kSlots];
std::mutex g_slotLock;

LONG AcquireSlot()
{
    std::lock_guard<std::mutex> guard(g_slotLock);
    for (unsigned i = 0; i < kSlots; ++i) {
        Slot &slot = g_slots[i];
        if (slot.bUsed)
            continue;
        slot.bUsed = true;
        slot.generation = slot.generation + 1 < kGenerationLimit ? slot.generation + 1 : 1;
        return static_cast<LONG>((slot.generation << kSlotBits) | i);
    }
    return 0; // every slot taken: this context converts without calibration
}

void ReleaseSlot(LONG nValue)
{
    if (nValue == 0)
        return;
    std::lock_guard<std::mutex> guard(g_slotLock);
    Slot &slot = g_slots[static_cast<uint32_t>(nValue) & (kSlots - 1)];
    slot.pTable.store(nullptr, std::memory_order_release);
    slot.bUsed = false;
}

// ---- the wave type objects ----

class CLinearWaveType : public AWaveType
{
public:
    CLinearWaveType(int quantity)
        : AWaveType(g_quantities[quantity].displayType, g_quantities[quantity].pszName,
                    g_quantities[quantity].waveType),
          m_quantity(quantity)
    {
    }

    void ConvertValue(LONG nContext, double dRaw, double *pdValue) const override
    {
        if (pdValue == nullptr)
            return;
        const NvCalibrationTable *pTable = FindContextTable(nContext);
        const int kind = pTable != nullptr ? pTable->anKind[m_quantity] : 0;
        if (kind == 0) {
            *pdValue = dRaw;
            return;
        }
        const double v = dRaw * pTable->adGain[m_quantity] + pTable->adOffset[m_quantity];
        if (kind == 1) {
            *pdValue = v;
            return;
        }
        const NvWaveCalibration &c = pTable->aCalibration[m_quantity];
        double position = 0.0;
        for (int i = 0; i < c.nCodes; ++i) {
            if (c.adCodes[i] == v) {
                position = c.adPositions[i];
                break;
            }
        }
        *pdValue = position;
    }

private:
    int m_quantity;
};

// The objects live as long as the process; they are never destroyed, so a
// conversion during another module's teardown still finds them.
CLinearWaveType *WaveTypeObject(int quantity)
{
    alignas(CLinearWaveType) static unsigned char s_storage[kQuantityCount][sizeof(CLinearWaveType)];
    static CLinearWaveType *s_objects[kQuantityCount] = {
        new (s_storage[0]) CLinearWaveType(0), new (s_storage[1]) CLinearWaveType(1),
        new (s_storage[2]) CLinearWaveType(2), new (s_storage[3]) CLinearWaveType(3),
        new (s_storage[4]) CLinearWaveType(4), new (s_storage[5]) CLinearWaveType(5),
        new (s_storage[6]) CLinearWaveType(6),
    };
    return s_objects[quantity];
}

} // namespace

// A context value is never 0 (generations start at 1), so 0 finds nothing
// without a test of its own.
const NvCalibrationTable *FindContextTable(LONG nContext)
{
    const Slot &slot = g_slots[static_cast<uint32_t>(nContext) & (kSlots - 1)];
    const NvCalibrationTable *pTable = slot.pTable.load(std::memory_order_acquire);
    return pTable != nullptr && pTable->nValue == nContext ? pTable : nullptr;
}

} // namespace nvwavetype

using namespace nvwavetype;

AWaveType::AWaveType(MTG_DISPLAY_TYPE displayType, const char *pszName, const GUID &waveType)
    : m_displayType(displayType), m_pszName(pszName), m_waveType(waveType)
{
}

AWaveType::~AWaveType() = default;

AWaveType *WaveTypePtrLookup(MTG_DISPLAY_TYPE displayType)
{
    const int q = QuantityOfDisplayType(displayType);
    return q < 0 ? nullptr : WaveTypeObject(q);
}

MTG_DISPLAY_TYPE NvDisplayTypeOfWaveType(const GUID &waveType)
{
    const int q = QuantityOfWaveType(waveType);
    return q < 0 ? MTG_DISPLAY_NONE : g_quantities[q].displayType;
}

CWaveTypeDrawContext::CWaveTypeDrawContext() : m_nValue(AcquireSlot()), m_pTable(nullptr) {}

CWaveTypeDrawContext::~CWaveTypeDrawContext()
{
    ReleaseSlot(m_nValue);
    delete m_pTable;
}

BOOL CWaveTypeDrawContext::SetCalibration(const CKeyTree *pCalibration)
{
    NvCalibrationTable *pTable = nullptr;
    if (pCalibration != nullptr && m_nValue != 0) {
        pTable = new (std::nothrow) NvCalibrationTable;
        if (pTable != nullptr) {
            try {
                BuildCalibrationTable(pCalibration, *pTable);
                pTable->nValue = m_nValue;
            } catch (...) {
                // Out of memory while reading the tree: no conversion at all
                // rather than half of one.
                delete pTable;
                pTable = nullptr;
            }
        }
    }
    if (m_nValue != 0)
        g_slots[static_cast<uint32_t>(m_nValue) & (kSlots - 1)].pTable.store(pTable, std::memory_order_release);
    delete m_pTable;
    m_pTable = pTable;
    return pCalibration == nullptr || pTable != nullptr ? TRUE : FALSE;
}

const NvWaveCalibration *CWaveTypeDrawContext::GetCalibration(MTG_DISPLAY_TYPE displayType) const
{
    const int q = QuantityOfDisplayType(displayType);
    if (q < 0 || m_pTable == nullptr || !m_pTable->abPresent[q])
        return nullptr;
    return &m_pTable->aCalibration[q];
}
