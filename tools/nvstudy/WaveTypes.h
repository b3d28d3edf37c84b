// The wave types the tool knows by name, and GUID text conversion.
#ifndef NVSTUDY_WAVE_TYPES_H
#define NVSTUDY_WAVE_TYPES_H

#include <guiddef.h>

#include <WaveType.h>

#include <string>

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
// A known name ("O2", case-insensitive) or a GUID text.
bool ParseWaveType(const std::string &text, GUID *pGuid);
// The known name of a type, or its GUID text.
std::string WaveTypeLabel(const GUID &guid);

} // namespace nvstudy

#endif
