// Reading a study's calibration tree into the conversions of the display
// types, and describing the result for a person.

#include "WaveTypeTables.h"

#include <Item.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nvwavetype {

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "8546FD95-A82C-41FE-BD52-136222C2AE00", with or without braces, any case.
bool ParseGuid(std::string text, GUID *pGuid)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36)
        return false;
    unsigned char bytes[16];
    int n = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[n++] = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
    }
    GUID g;
    g.Data1 = (DWORD)bytes[0] << 24 | (DWORD)bytes[1] << 16 | (DWORD)bytes[2] << 8 | bytes[3];
    g.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    *pGuid = g;
    return true;
}

// A number item (real or integer) that is finite.
bool ReadNumber(const CKeyTree &entry, const char *pszKey, double dDefault, double *pValue)
{
    const CItem *pItem = entry.GetAt(pszKey);
    if (pItem == nullptr) {
        *pValue = dDefault;
        return true;
    }
    if (pItem->GetType() != NV_ITEM_REAL && pItem->GetType() != NV_ITEM_INTEGER)
        return false;
    *pValue = pItem->AsReal(dDefault);
    return std::isfinite(*pValue);
}

// A whole number in decimal, as a code key is written.
bool ParseCode(const std::string &text, double *pCode)
{
    if (text.empty() || text.size() > 18)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    *pCode = static_cast<double>(std::strtoll(text.c_str(), nullptr, 10));
    return true;
}

bool ReadPosition(const CItem &item, double *pPosition)
{
    double v = 0;
    if (item.GetType() == NV_ITEM_INTEGER)
        v = static_cast<double>(item.AsInteger(-1));
    else if (item.GetType() == NV_ITEM_REAL)
        v = item.AsReal(-1);
    else
        return false;
    if (!(v >= 0 && v <= 5) || v != std::floor(v))
        return false;
    *pPosition = v;
    return true;
}

// One entry of the tree: its quantity and conversion, or why it is not used.
bool ReadEntry(const CItem *pItem, int *pQuantity, NvWaveCalibration *pCal, std::string *pWhy)
{
    const CKeyTree *pEntry = CItem::AsKeyTree(const_cast<CItem *>(pItem), 0);
    if (pEntry == nullptr) {
        *pWhy = "not a key tree";
        return false;
    }
    const CItem *pType = pEntry->GetAt("WaveType");
    if (pType == nullptr) {
        *pWhy = "no \"WaveType\"";
        return false;
    }
    GUID waveType;
    if (pType->GetType() != NV_ITEM_STRING || !ParseGuid((const char *)pType->AsCStr(""), &waveType)) {
        *pWhy = "\"WaveType\" is not a GUID text";
        return false;
    }
    const int q = QuantityOfWaveType(waveType);
    if (q < 0) {
        *pWhy = "wave type " + NvGuidText(waveType) + " is not summarised";
        return false;
    }
    NvWaveCalibration cal;
    if (!ReadNumber(*pEntry, "Gain", 1.0, &cal.dGain)) {
        *pWhy = "\"Gain\" is not a finite number";
        return false;
    }
    if (!ReadNumber(*pEntry, "Offset", 0.0, &cal.dOffset)) {
        *pWhy = "\"Offset\" is not a finite number";
        return false;
    }
    if (const CItem *pCodesItem = pEntry->GetAt("Codes")) {
        const CKeyTree *pCodes = CItem::AsKeyTree(const_cast<CItem *>(pCodesItem), 0);
        if (g_quantities[q].displayType != MTG_DISPLAY_BODY_POSITION) {
            *pWhy = "\"Codes\" are for body position only";
            return false;
        }
        if (pCodes == nullptr) {
            *pWhy = "\"Codes\" is not a key tree";
            return false;
        }
        if (pCodes->GetCount() > NV_WAVETYPE_MAX_CODES) {
            *pWhy = "more than " + std::to_string(NV_WAVETYPE_MAX_CODES) + " \"Codes\"";
            return false;
        }
        for (const auto &code : pCodes->Items()) {
            double value = 0, position = 0;
            if (!ParseCode(code.first, &value)) {
                *pWhy = "code \"" + code.first + "\" is not a whole number";
                return false;
            }
            if (!ReadPosition(*code.second, &position)) {
                *pWhy = "code \"" + code.first + "\" does not map to a position from 0 to 5";
                return false;
            }
            cal.adCodes[cal.nCodes] = value;
            cal.adPositions[cal.nCodes] = position;
            ++cal.nCodes;
        }
    }
    *pQuantity = q;
    *pCal = cal;
    return true;
}

bool SameCalibration(const NvWaveCalibration &a, const NvWaveCalibration &b)
{
    if (a.dGain != b.dGain || a.dOffset != b.dOffset || a.nCodes != b.nCodes)
        return false;
    for (int i = 0; i < a.nCodes; ++i)
        if (a.adCodes[i] != b.adCodes[i] || a.adPositions[i] != b.adPositions[i])
            return false;
    return true;
}

std::string Number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

} // namespace

void BuildCalibrationTable(const CKeyTree *pCalibration, NvCalibrationTable &table)
{
    if (pCalibration == nullptr)
        return;
    for (const auto &entry : pCalibration->Items()) {
        int q = -1;
        NvWaveCalibration cal;
        std::string why;
        if (!ReadEntry(entry.second.get(), &q, &cal, &why)) {
            table.notes.push_back("entry \"" + entry.first + "\" not used: " + why);
            continue;
        }
        if (table.abPresent[q]) {
            if (!SameCalibration(table.aCalibration[q], cal))
                table.notes.push_back("entry \"" + entry.first + "\" not used: entry \"" + table.aEntry[q] +
                                      "\" already gives the conversion of " + g_quantities[q].pszName);
            continue;
        }
        table.abPresent[q] = true;
        table.aCalibration[q] = cal;
        table.aEntry[q] = entry.first;
        table.anKind[q] = cal.nCodes > 0 ? 2 : 1;
        table.adGain[q] = cal.dGain;
        table.adOffset[q] = cal.dOffset;
    }
}

} // namespace nvwavetype

using namespace nvwavetype;

std::vector<std::string> NvDescribeCalibration(const CKeyTree *pCalibration)
{
    NvCalibrationTable table;
    BuildCalibrationTable(pCalibration, table);
    std::vector<std::string> lines;
    for (int q = 0; q < kQuantityCount; ++q) {
        char name[32];
        std::snprintf(name, sizeof name, "%-21s", g_quantities[q].pszName);
        std::string line = name;
        if (!table.abPresent[q]) {
            lines.push_back(line + " unchanged");
            continue;
        }
        const NvWaveCalibration &c = table.aCalibration[q];
        line += " raw x " + Number(c.dGain) + " + " + Number(c.dOffset);
        if (c.nCodes > 0) {
            line += ", then codes";
            for (int i = 0; i < c.nCodes; ++i)
                line += std::string(i ? ", " : " ") + Number(c.adCodes[i]) + "->" + Number(c.adPositions[i]);
            line += ", any other value 0";
        }
        lines.push_back(line + " (entry \"" + table.aEntry[q] + "\")");
    }
    lines.insert(lines.end(), table.notes.begin(), table.notes.end());
    return lines;
}

std::string NvGuidText(const GUID &g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)g.Data1,
                  (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}
