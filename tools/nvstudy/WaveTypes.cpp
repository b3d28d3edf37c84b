// Wave type names and GUID texts.
#include "WaveTypes.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace nvstudy {

const GUID g_eegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
const GUID g_dcType = {0x4D667ADA, 0x6EE4, 0x4B66, {0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86}};
const GUID g_o2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
const GUID g_pulseRateType = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
const GUID g_positionType = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
const GUID g_co2Type = {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}};
// {5A0B2C3E-7F41-4D8A-9C1E-2B6D8E4F1A37}: "synthetic headbox" of this tool.
const GUID g_nvstudyBoxType = {0x5A0B2C3E, 0x7F41, 0x4D8A, {0x9C, 0x1E, 0x2B, 0x6D, 0x8E, 0x4F, 0x1A, 0x37}};

const WaveTypeName g_waveTypes[6] = {
    {"EEG", g_eegType},           {"DC", g_dcType},             {"O2", g_o2Type},
    {"PulseRate", g_pulseRateType}, {"Position", g_positionType}, {"CO2", g_co2Type},
};

bool ParseGuid(const std::string &text, GUID *pGuid)
{
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
        return false;
    std::string hex;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(t[i])))
            return false;
        hex.push_back(t[i]);
    }
    auto field = [&](size_t pos, size_t len) { return std::stoull(hex.substr(pos, len), nullptr, 16); };
    GUID g;
    g.Data1 = static_cast<DWORD>(field(0, 8));
    g.Data2 = static_cast<WORD>(field(8, 4));
    g.Data3 = static_cast<WORD>(field(12, 4));
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = static_cast<BYTE>(field(16 + 2 * i, 2));
    *pGuid = g;
    return true;
}

namespace {

// The common spellings of saturation and pulse rate.
const WaveTypeName kAliases[] = {
    {"SpO2", g_o2Type},      {"SaO2", g_o2Type},       {"OSat", g_o2Type},          {"Saturation", g_o2Type},
    {"HR", g_pulseRateType}, {"PR", g_pulseRateType},  {"Pulse", g_pulseRateType},  {"HeartRate", g_pulseRateType},
    {"Pulse Rate", g_pulseRateType}, {"Heart Rate", g_pulseRateType}, {"Pos", g_positionType},
    {"Body Position", g_positionType}, {"BodyPosition", g_positionType},
};

} // namespace

const char *const g_positionNames[6] = {"unknown", "supine", "left", "right", "prone", "upright"};

bool ParseWaveType(const std::string &text, GUID *pGuid)
{
    for (const WaveTypeName &w : g_waveTypes) {
        if (strcasecmp(text.c_str(), w.name) == 0) {
            *pGuid = w.guid;
            return true;
        }
    }
    for (const WaveTypeName &w : kAliases) {
        if (strcasecmp(text.c_str(), w.name) == 0) {
            *pGuid = w.guid;
            return true;
        }
    }
    return ParseGuid(text, pGuid);
}

std::string KnownWaveTypeNames()
{
    return "EEG, DC, O2 (or SpO2, SaO2), PulseRate (or HR, PR, Pulse), Position (or Pos), CO2 or a GUID";
}

std::string UnknownWaveTypeText(const std::string &text)
{
    return "\"" + text + "\" is not a known wave type (known: " + KnownWaveTypeNames() + ")";
}

std::string ParsePositionCodes(const std::string &text, std::vector<std::pair<long, int>> *pCodes)
{
    std::vector<std::pair<long, int>> codes;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return "\"" + item + "\" is not CODE=POSITION";
        std::string code = item.substr(0, eq), position = item.substr(eq + 1);
        auto trim = [](std::string &s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
        };
        trim(code);
        trim(position);
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(code.c_str(), &end, 10);
        if (code.empty() || *end != '\0' || errno == ERANGE || code.find_first_of("xX") != std::string::npos ||
            value < INT32_MIN || value > INT32_MAX)
            return "code \"" + code + "\" is not a whole number";
        int p = -1;
        for (int i = 0; i < 6; ++i)
            if (strcasecmp(position.c_str(), g_positionNames[i]) == 0)
                p = i;
        if (p < 0)
            return "\"" + position + "\" is not a position (supine, left, right, prone, upright or unknown)";
        for (const auto &c : codes)
            if (c.first == value)
                return "code " + std::to_string(value) + " is given twice";
        codes.emplace_back(value, p);
        if (codes.size() > 32)
            return "more than 32 codes";
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *pCodes = codes;
    return std::string();
}

std::string WaveTypeLabel(const GUID &guid)
{
    for (const WaveTypeName &w : g_waveTypes) {
        if (std::memcmp(&w.guid, &guid, sizeof(GUID)) == 0)
            return w.name;
    }
    return NvGuidText(guid);
}

} // namespace nvstudy
