// The wave types the tool knows by name, and GUID text conversion.
#ifndef NVSTUDY_WAVE_TYPES_H
#define NVSTUDY_WAVE_TYPES_H

#include <guiddef.h>

#include <WaveType.h>

#include <string>
#include <utility>
#include <vector>

namespace nvstudy {

struct WaveTypeName {
    const char *name;
    GUID guid;
};

// EEG, DC, O2, PulseRate, Position (the streamed kinds) and CO2.
extern const WaveTypeName g_waveTypes[6];

extern const GUID g_eegType, g_dcType, g_o2Type, g_pulseRateType, g_positionType, g_co2Type;
// The headbox type written by this tool.
extern const GUID g_nvstudyBoxType;

// "727D10C0-EB04-11D3-88BB-00105AA89390", with or without braces, any case.
bool ParseGuid(const std::string &text, GUID *pGuid);
// A known name ("O2", case-insensitive), one of the common spellings of
// saturation and pulse rate (SpO2, SaO2, OSat, Saturation; HR, PR, Pulse,
// HeartRate) or a GUID text.
bool ParseWaveType(const std::string &text, GUID *pGuid);
// The names ParseWaveType knows, for messages: "EEG, DC, O2 (SpO2, SaO2),
// PulseRate (HR, PR, Pulse), Position, CO2 or a GUID".
std::string KnownWaveTypeNames();
// "\"TEXT\" is not a known wave type: the known ones are ..." for messages.
std::string UnknownWaveTypeText(const std::string &text);

// The body positions a recorder's code can be given: 0 unknown, 1 supine,
// 2 left, 3 right, 4 prone, 5 upright.
extern const char *const g_positionNames[6];
// "CODE=POSITION,..." ("0=supine,1=left,2=right,3=prone"): whole-number codes,
// each once, at most 32. "" when read, else the reason.
std::string ParsePositionCodes(const std::string &text, std::vector<std::pair<long, int>> *pCodes);
// The known name of a type, or its GUID text.
std::string WaveTypeLabel(const GUID &guid);

} // namespace nvstudy

#endif
