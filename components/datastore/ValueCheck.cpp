// CValueCheck: seconds of implausible values, counted as they are written.
#include "ValueCheck.h"

#include <KeyTree.h>

#include <cmath>
#include <cstring>

namespace {

constexpr GUID kO2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
constexpr GUID kPulseRateType = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
constexpr GUID kO2ExternalType = {0x41DAEED0, 0xC3E2, 0x4949, {0xA1, 0xEC, 0xB5, 0x63, 0xAB, 0x25, 0x1D, 0x8A}};
constexpr GUID kPulseRateExternalType = {0x2C8DFA1A, 0x9A0A, 0x4AD9, {0x9F, 0xC9, 0x33, 0xE5, 0x6E, 0x59, 0x30, 0xE1}};
constexpr LONGLONG kTicksPerSecond = 10000000;

} // namespace

bool NvPlausibleRange(const GUID &waveType, double *pLow, double *pHigh, const char **ppUnit)
{
    if (IsEqualGUID(waveType, kO2Type) || IsEqualGUID(waveType, kO2ExternalType)) {
        *pLow = 0;
        *pHigh = 100;
        *ppUnit = "%";
        return true;
    }
    if (IsEqualGUID(waveType, kPulseRateType) || IsEqualGUID(waveType, kPulseRateExternalType)) {
        *pLow = 0;
        *pHigh = 300;
        *ppUnit = "/min";
        return true;
    }
    return false;
}

CValueCheck::CValueCheck(const std::string &label, double rate, double low, double high, const char *unit)
    : m_label(label), m_rate(rate), m_low(low), m_high(high), m_unit(unit)
{
}

void CValueCheck::BeginRange(LONGLONG startMTime)
{
    m_rangeStart = startMTime;
    m_index = 0;
    m_lastSecond = -1;
}

void CValueCheck::Add(const float *values, size_t count)
{
    for (size_t i = 0; i < count; ++i, ++m_index) {
        const float v = values[i];
        if (std::isnan(v) || (v >= m_low && v <= m_high))
            continue;
        const int64_t second = (int64_t)std::floor((double)m_index / m_rate);
        if (second == m_lastSecond)
            continue;
        m_lastSecond = second;
        const LONGLONG at = m_rangeStart + second * kTicksPerSecond;
        if (m_seconds == 0)
            m_first = at;
        m_last = at;
        ++m_seconds;
    }
}

void CValueCheck::Store(CKeyTree &tree) const
{
    CKeyTree *t = tree.SetTree(m_label.c_str());
    t->SetReal("Low", m_low);
    t->SetReal("High", m_high);
    t->SetString("Unit", m_unit);
    t->SetInteger("Seconds", m_seconds);
    t->SetInteger("First", m_first);
    t->SetInteger("Last", m_last);
}
