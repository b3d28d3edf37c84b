// One epoch file held in memory, as `nvstudy epochs` and `nvstudy report`
// read it: the epoch grid, the staging and mark values, and every summary
// channel with its epoch values and per-second rows, in file order, plus
// what the study adds (its clock). A plain value type: whoever reads the
// file fills it, the formatters and the night report only read it. One
// thread at a time.
#ifndef NVNIGHT_EPOCH_TABLE_H
#define NVNIGHT_EPOCH_TABLE_H

#include <windows.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nvnight {

// An epoch without a value; a maximum without a value holds its negative.
constexpr double kEpochNoValue = DBL_MAX;
// A second without a value in a per-second row.
constexpr int16_t kSecondNoValue = static_cast<int16_t>(0x8000);

inline bool IsEpochNoValue(double v)
{
    return v == kEpochNoValue || v == -kEpochNoValue;
}

// Summary channel settings as the average filter names them.
constexpr LONG kKindEpochValue = 4;  // the epoch value is the product
constexpr LONG kKindPerSecond = 7;   // the per-second row is the product
constexpr LONG kParamSaturation = 2;
constexpr LONG kParamPulse = 3;
constexpr LONG kParamPosition = 4;
constexpr LONG kCalcAverage = 3;
constexpr LONG kCalcMinimum = 4;
constexpr LONG kCalcMaximum = 5;
constexpr LONG kCalcPosition = 6;

struct EpochChannel {
    std::string name; // exactly as stored
    LONG kind = 0;
    LONG parameter = 0;
    LONG calculation = 0;
    bool flag = false;                // the backup flag
    bool hasValues = false;           // the element has an epoch value stream
    std::vector<double> values;       // one per epoch, from epoch 1
    LONG rowLength = 0;               // per-second values per epoch; 0: no rows
    std::vector<int16_t> seconds;     // rowLength per epoch, from epoch 1
    int16_t fill = kSecondNoValue;    // the element's own mark for a missing second

    // The epoch value of 1-based epoch e; the no-value marker past the end.
    double Value(size_t e) const { return e >= 1 && e <= values.size() ? values[e - 1] : kEpochNoValue; }
    // Second s (from 0) of epoch e in hundredths; kSecondNoValue when missing.
    int16_t Second(size_t e, LONG s) const
    {
        if (e < 1 || s < 0 || s >= rowLength)
            return kSecondNoValue;
        const size_t i = (e - 1) * static_cast<size_t>(rowLength) + static_cast<size_t>(s);
        if (i >= seconds.size() || seconds[i] == fill)
            return kSecondNoValue;
        return seconds[i];
    }
    // A channel of epoch values alone, for a table made in memory.
    static EpochChannel OfValues(const char *name, LONG parameter, LONG calculation, std::vector<double> values)
    {
        EpochChannel c;
        c.name = name;
        c.kind = kKindEpochValue;
        c.parameter = parameter;
        c.calculation = calculation;
        c.hasValues = true;
        c.values = std::move(values);
        return c;
    }
    size_t Epochs() const
    {
        const size_t rows = rowLength > 0 ? seconds.size() / static_cast<size_t>(rowLength) : 0;
        return values.size() > rows ? values.size() : rows;
    }
};

struct EpochTable {
    std::string path; // the epoch file
    // The grid as the file root holds it.
    LONG epochSeconds = 0;
    LONG epochCount = 0;
    LONG currentEpoch = 0;
    LONG startStamp = 0;
    LONG zeroTime = 0;
    LONG zeroEpoch = 0; // zero-based index of the epoch that holds the zero (lights-off) stamp
    std::string stagingSet;
    std::vector<BYTE> stages; // one per epoch, from epoch 1
    std::vector<BYTE> marks;

    std::vector<EpochChannel> channels; // summary channels, file order

    // From the study, when it was found: 0 / empty when unknown.
    double samplingRate = 0;
    LONG samplesPerEpoch = 0;
    std::vector<LONGLONG> epochStart; // local-zone clock (MTime, UTC) of each epoch's start
    TIME_ZONE_INFORMATION zone = {};
    std::string study; // the study's base path
    // From the study's header and first timer, when found: empty / 0 when unknown.
    std::string studyName;        // the name the study was made or imported under
    std::string patient;          // EDF patient identification, as imported
    std::string recording;        // EDF recording identification, as imported
    LONGLONG recordingStart = 0;  // MTime (UTC) of the study's first recorded sample
    // The study's lights-on note, when it has one: the stamp it is at.
    bool hasLightsOn = false;
    LONGLONG lightsOnStamp = 0;

    // Rows of the table: every epoch that any stream holds. (The grid's
    // count is not used: after re-anchoring at lights off it counts from the
    // zero epoch, while the streams count from epoch 1.)
    size_t Epochs() const
    {
        size_t n = 0;
        for (const EpochChannel &c : channels)
            n = c.Epochs() > n ? c.Epochs() : n;
        if (stages.size() > n)
            n = stages.size();
        if (marks.size() > n)
            n = marks.size();
        return n;
    }
    bool HasClock() const { return !epochStart.empty(); }
    // The start stamp of 1-based epoch e, when the grid's width is known.
    bool EpochStamp(size_t e, LONGLONG *pStamp) const
    {
        if (samplesPerEpoch <= 0 || e < 1)
            return false;
        *pStamp = static_cast<LONGLONG>(startStamp) + static_cast<LONGLONG>(e - 1) * samplesPerEpoch;
        return true;
    }
    // The first channel with this name, else the first with these settings
    // (calculation -1: any); nullptr when there is none.
    const EpochChannel *Find(const char *name, LONG kind, LONG parameter, LONG calculation) const
    {
        for (const EpochChannel &c : channels)
            if (c.name == name)
                return &c;
        for (const EpochChannel &c : channels)
            if (c.kind == kind && c.parameter == parameter && (calculation < 0 || c.calculation == calculation) &&
                !c.flag)
                return &c;
        return nullptr;
    }
};

} // namespace nvnight

#endif
