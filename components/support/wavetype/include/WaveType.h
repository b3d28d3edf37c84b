/* The wave-type library (libnvwavetype.so): how raw channel values become
 * physical ones.
 *
 * A display type (MTG_DISPLAY_TYPE) names the kind of signal a summary
 * works on. WaveTypePtrLookup gives the wave type object (AWaveType) of a
 * display type; the library owns these objects, one per display type, for
 * the life of the process. An AWaveType converts one raw value, given the
 * 32-bit value of a draw context (CWaveTypeDrawContext), which stands for
 * the calibration that the context holds. The rules (gain, offset, body
 * position codes, which calibration entry feeds which display type) are in
 * docs/wave-type-conversion.md.
 *
 * Threads: a draw context is changed (SetCalibration, destruction) by one
 * thread while nobody converts with its value; any number of threads may
 * convert at the same time. Conversions take no lock and allocate nothing.
 */
#ifndef NV_WAVETYPE_H
#define NV_WAVETYPE_H

#include <guiddef.h>
#include <windef.h>

#include <string>
#include <vector>

#define NVWAVETYPE_API __attribute__((visibility("default")))

class CKeyTree;

/* The display types the library converts for. */
enum MTG_DISPLAY_TYPE : int32_t {
    MTG_DISPLAY_NONE = 0,
    MTG_DISPLAY_OSAT_EXTERNAL = 5,
    MTG_DISPLAY_OSAT = 6,
    MTG_DISPLAY_PULSE_RATE_EXTERNAL = 7,
    MTG_DISPLAY_PULSE_RATE = 8,
    MTG_DISPLAY_CO2 = 9,
    MTG_DISPLAY_BODY_POSITION = 12,
    MTG_DISPLAY_PH = 19,
};

/* The conversion of one display type. Owned by the library. */
class NVWAVETYPE_API AWaveType
{
public:
    AWaveType(const AWaveType &) = delete;
    AWaveType &operator=(const AWaveType &) = delete;

    MTG_DISPLAY_TYPE GetDisplayType() const { return m_displayType; }
    /* "OSat", "Pulse Rate", "Body Position", ... */
    const char *GetName() const { return m_pszName; }
    /* The study data store's wave type of channels of this kind. */
    const GUID &GetWaveType() const { return m_waveType; }

    /* Writes the physical value of dRaw to *pdValue, under the calibration
     * of the draw context whose value nContext is. A value that names no
     * live context converts as without calibration. Nothing is written
     * when pdValue is null. */
    virtual void ConvertValue(LONG nContext, double dRaw, double *pdValue) const = 0;

protected:
    AWaveType(MTG_DISPLAY_TYPE displayType, const char *pszName, const GUID &waveType);
    virtual ~AWaveType();

private:
    MTG_DISPLAY_TYPE m_displayType;
    const char *m_pszName;
    GUID m_waveType;
};

/* The wave type object of a display type, or null for a display type the
 * library does not know. */
NVWAVETYPE_API AWaveType *WaveTypePtrLookup(MTG_DISPLAY_TYPE displayType);

/* The display type of channels of a study data store wave type, or
 * MTG_DISPLAY_NONE. */
NVWAVETYPE_API MTG_DISPLAY_TYPE NvDisplayTypeOfWaveType(const GUID &waveType);

/* Most codes one body position entry may map. */
inline constexpr int NV_WAVETYPE_MAX_CODES = 32;

/* One display type's conversion: physical = raw * dGain + dOffset, then,
 * when nCodes > 0, the result is looked up among adCodes and becomes the
 * position at the same index (0, no position, for a value not listed). */
struct NvWaveCalibration {
    double dGain = 1.0;
    double dOffset = 0.0;
    int nCodes = 0;
    double adCodes[NV_WAVETYPE_MAX_CODES] = {};
    double adPositions[NV_WAVETYPE_MAX_CODES] = {};
};

struct NvCalibrationTable;

/* The context in which wave type objects convert: a study's calibration,
 * made from the calibration tree of the study header. The context owns
 * what it made and never keeps the tree. Not copyable. */
class NVWAVETYPE_API CWaveTypeDrawContext
{
public:
    CWaveTypeDrawContext();
    ~CWaveTypeDrawContext();
    CWaveTypeDrawContext(const CWaveTypeDrawContext &) = delete;
    CWaveTypeDrawContext &operator=(const CWaveTypeDrawContext &) = delete;

    /* Takes the conversions the tree gives (null: none, values pass
     * unchanged). Replaces what an earlier call took. FALSE when the
     * conversions could not be taken (out of memory, or too many live
     * contexts): values then pass unchanged. */
    BOOL SetCalibration(const CKeyTree *pCalibration);

    /* The 32-bit value that conversions take; it names this context while
     * the context lives. */
    LONG GetValue() const { return m_nValue; }

    /* The conversion of a display type; null when its values pass
     * unchanged. */
    const NvWaveCalibration *GetCalibration(MTG_DISPLAY_TYPE displayType) const;

private:
    LONG m_nValue;
    NvCalibrationTable *m_pTable;
};

/* What SetCalibration makes of a calibration tree, as lines of text for a
 * person: one line per display type, then one line per entry that is not
 * used, with the reason. */
NVWAVETYPE_API std::vector<std::string> NvDescribeCalibration(const CKeyTree *pCalibration);

/* A GUID as a calibration entry's "WaveType" holds it: upper-case hex in
 * groups of 8-4-4-4-12, without braces. */
NVWAVETYPE_API std::string NvGuidText(const GUID &guid);

#endif /* NV_WAVETYPE_H */
