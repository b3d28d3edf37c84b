// CAverageFilter: the summary channel set, the epoch arithmetic, the
// per-record accumulation and the summary samples of every closed epoch.

#include "AverageFilter.h"

#include "CalibrationRef.h"
#include "NvTrace.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

NV_TRACE_UNIT("AverageFilter");

namespace {

// The summary channels that one recognised wave type yields, in order.
struct SummaryRow {
    const char *pszName;
    LONG calculation;
    LONG elementKind;
    LONG parameter;
    MTG_DISPLAY_TYPE displayType;
    BYTE backup;
    bool bPerSecondEveryEpochSecond; // per-second count: the epoch length, else 1
};

struct SummaryType {
    GUID waveType;
    int nRows;
    SummaryRow rows[4];
};

constexpr LONG kAverage = 3, kMinimum = 4, kMaximum = 5, kBodyPosition = 6;

const SummaryType kSummaryTypes[] = {
    {{0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}},
     4,
     {{"Minimum OSat", kMinimum, 4, 2, MTG_DISPLAY_OSAT, 0, false},
      {"Maximum OSat", kMaximum, 4, 2, MTG_DISPLAY_OSAT, 0, false},
      {"Average OSat", kAverage, 4, 2, MTG_DISPLAY_OSAT, 0, false},
      {"OSat", kMinimum, 7, 2, MTG_DISPLAY_OSAT, 0, true}}},
    {{0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}},
     3,
     {{"Minimum Pulse Rate", kMinimum, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false},
      {"Maximum Pulse Rate", kMaximum, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false},
      {"Average Pulse Rate", kAverage, 4, 3, MTG_DISPLAY_PULSE_RATE, 0, false}}},
    {{0x41DAEED0, 0xC3E2, 0x4949, {0xA1, 0xEC, 0xB5, 0x63, 0xAB, 0x25, 0x1D, 0x8A}},
     4,
     {{"Minimum OSat(external)", kMinimum, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
      {"Maximum OSat(external)", kMaximum, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
      {"Average OSat(external)", kAverage, 4, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, false},
      {"OSat(external)", kMinimum, 7, 2, MTG_DISPLAY_OSAT_EXTERNAL, 0, true}}},
    {{0x2C8DFA1A, 0x9A0A, 0x4AD9, {0x9F, 0xC9, 0x33, 0xE5, 0x6E, 0x59, 0x30, 0xE1}},
     3,
     {{"Minimum Pulse Rate(external)", kMinimum, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false},
      {"Maximum Pulse Rate(external)", kMaximum, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false},
      {"Average Pulse Rate(external)", kAverage, 4, 3, MTG_DISPLAY_PULSE_RATE_EXTERNAL, 0, false}}},
    {{0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}},
     2,
     {{"Body Position", kBodyPosition, 4, 4, MTG_DISPLAY_BODY_POSITION, 0, false},
      {"9E7DE986-55D6-4437-85EE-351D4C5C6EE2(Backup Body Position)", kBodyPosition, 4, 4,
       MTG_DISPLAY_BODY_POSITION, 1, false}}},
    {{0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}},
     3,
     {{"Minimum CO2", kMinimum, 4, 6, MTG_DISPLAY_CO2, 0, false},
      {"Maximum CO2", kMaximum, 4, 6, MTG_DISPLAY_CO2, 0, false},
      {"Average CO2", kAverage, 4, 6, MTG_DISPLAY_CO2, 0, false}}},
    {{0x5E6BFB54, 0x56CC, 0x4936, {0x99, 0x89, 0x8A, 0xB3, 0x36, 0xF1, 0x55, 0xE1}},
     3,
     {{"Minimum PH", kMinimum, 4, 7, MTG_DISPLAY_PH, 0, false},
      {"Maximum PH", kMaximum, 4, 7, MTG_DISPLAY_PH, 0, false},
      {"Average PH", kAverage, 4, 7, MTG_DISPLAY_PH, 0, false}}},
};

// A double as int32, clamped into the range (NaN gives 0).
LONG ClampToLong(double v)
{
    if (!(v == v))
        return 0;
    if (v <= static_cast<double>(INT32_MIN))
        return INT32_MIN;
    if (v >= static_cast<double>(INT32_MAX))
        return INT32_MAX;
    return static_cast<LONG>(v);
}

// A per-second value in hundredths, or the no-value short.
int16_t Hundredths(double v)
{
    if (v > 0.0 && v <= 100.0)
        return static_cast<int16_t>(std::trunc(v * 100.0 + 0.5));
    return NV_NO_VALUE_SHORT;
}

} // namespace

CSummaryChannel::CSummaryChannel()
{
    Reset();
}

void CSummaryChannel::CountRun()
{
    if (runPosition >= 1)
        positionCounts[runPosition - 1] += runLength;
    runPosition = 0;
    runLength = 0.0;
}

void CSummaryChannel::Reset()
{
    minimum = NV_NO_VALUE;
    maximum = -NV_NO_VALUE;
    for (double &c : positionCounts)
        c = 0.0;
    runPosition = 0;
    runLength = 0.0;
    sum = 0.0;
    accumulated = 0;
    for (double &v : perSecond)
        v = NV_NO_VALUE;
}

CUnknown *WINAPI CAverageFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
{
    CAverageFilter *pFilter = new (std::nothrow) CAverageFilter(nullptr, pUnk, phr);
    if (!pFilter && phr)
        *phr = E_OUTOFMEMORY;
    return pFilter;
}

CAverageFilter::CAverageFilter(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT * /*phr*/)
    : CTransformFilter(pName, pUnk, CLSID_NvAverageFilter), m_dSampleRate(0.0), m_startStamp(0), m_endStamp(0),
      m_currentStamp(0), m_sampleCount(0), m_epochLength(30), m_samplesPerEpoch(0), m_reserved(0),
      m_epochNumber(1), m_negotiatedChannels(0), m_waveChannels(0), m_zeroStamp(0), m_bEnded(false),
      m_rangeEpoch(0), m_rangeFirst(0), m_rangeEnd(0), m_secondFirst(0), m_secondEnd(0), m_second(-1)
{
}

CAverageFilter::~CAverageFilter()
{
    m_channels.clear();
}

STDMETHODIMP CAverageFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_INvFilter)
        return GetInterface(static_cast<INvFilter *>(this), ppv);
    if (riid == IID_INvSummaryFilter)
        return GetInterface(static_cast<INvSummaryFilter *>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

bool CAverageFilter::InputConnected() const
{
    return m_pInput != nullptr && m_pInput->IsConnected();
}

bool CAverageFilter::OutputConnected() const
{
    return m_pOutput != nullptr && m_pOutput->IsConnected();
}

// ---- epoch arithmetic ----

void CAverageFilter::ForgetEpochRange()
{
    m_rangeEpoch = 0;
    m_rangeFirst = 0;
    m_rangeEnd = 0;
    m_secondFirst = 0;
    m_secondEnd = 0;
    m_second = -1;
}

// The epoch of a stamp outside the epoch range kept (Transform answers the
// stamps inside it), and that epoch's range kept in its place.
LONG CAverageFilter::EpochOf(LONG stamp)
{
    // The difference wraps as 32-bit arithmetic does.
    const auto diff = static_cast<int32_t>(static_cast<uint32_t>(stamp) - static_cast<uint32_t>(m_startStamp));
    const LONG epoch = ClampToLong(std::floor(static_cast<double>(diff) / m_samplesPerEpoch) + 1.0);
    // Where the difference did not wrap, the stamps of that epoch form one
    // range: the stamps whose difference divides down to the same epoch.
    const int64_t exact = static_cast<int64_t>(stamp) - m_startStamp;
    if (exact == diff && epoch > INT32_MIN && epoch < INT32_MAX) {
        m_rangeEpoch = epoch;
        m_rangeFirst = static_cast<int64_t>(m_startStamp) + static_cast<int64_t>(m_samplesPerEpoch) * (epoch - 1);
        m_rangeEnd = m_rangeFirst + m_samplesPerEpoch;
        if (m_rangeFirst < INT32_MIN || m_rangeEnd > static_cast<int64_t>(INT32_MAX) + 1)
            ForgetEpochRange();
    } else {
        ForgetEpochRange();
    }
    return epoch;
}

namespace {

// The second of stamp within an epoch that starts at first: the division
// truncated, or -1 when it is not one of the per-second slots.
LONG SecondSince(double stamp, LONG first, double rate)
{
    const double second = std::trunc((stamp - static_cast<double>(first)) / rate);
    return second >= 0.0 && second < NV_SUMMARY_MAX_SECONDS ? static_cast<LONG>(second) : -1;
}

} // namespace

// The second of a stamp within the epoch, or -1 when it is not one of the
// per-second slots; asked only for a stamp outside the second range kept
// (Transform answers the stamps inside it).
LONG CAverageFilter::SecondOf(LONG stamp, LONG epoch)
{
    const bool inRange = epoch == m_rangeEpoch && m_rangeEpoch != 0;
    const LONG first =
        inRange ? static_cast<LONG>(m_rangeFirst)
                : ClampToLong(std::floor(static_cast<double>(m_samplesPerEpoch) * (static_cast<double>(epoch) - 1.0) +
                                         static_cast<double>(m_startStamp)));
    const LONG second = SecondSince(stamp, first, m_dSampleRate);
    if (inRange && second >= 0) {
        int64_t end = static_cast<int64_t>(stamp) + 1;
        // At one record a second, or at a rate so far below it that no
        // rounding of the division can bridge the gap, every record has a
        // second of its own: the search below would end where it starts.
        if (m_dSampleRate != 1.0 && m_dSampleRate > 0.9999) {
            // The division only grows with the stamp, so the stamps of this
            // second run from here to the first stamp whose second differs;
            // that one is found from an estimate by trying its neighbours.
            end = static_cast<int64_t>(first) +
                  static_cast<int64_t>(std::ceil(static_cast<double>(second + 1) * m_dSampleRate));
            if (end <= stamp)
                end = static_cast<int64_t>(stamp) + 1;
            while (end > stamp + 1 && SecondSince(static_cast<double>(end - 1), first, m_dSampleRate) != second)
                --end;
            while (end < m_rangeEnd && SecondSince(static_cast<double>(end), first, m_dSampleRate) == second)
                ++end;
        }
        m_secondFirst = stamp;
        m_secondEnd = end;
        m_second = second;
    }
    return second;
}

// ---- transform ----

// Converts every value a block's records feed the channels with: value k of
// record i lands at m_values[i * sources + k]. The conversions depend on
// nothing but the context and the raw value, so doing them ahead of the
// accumulation, one source after the other, changes no result.
void CAverageFilter::ConvertBlock(const BYTE *pRecords, int32_t count)
{
    // Locals, so that the conversion calls do not make the compiler read
    // the members again.
    const LONG nContext = m_drawContext.GetValue();
    const ValueSource *const pSources = m_valueSources.data();
    const size_t nSources = m_valueSources.size();
    double *const pConverted = m_values.data();
    const BYTE *const pValues = pRecords + offsetof(NvWaveRecord, values);
    for (size_t k = 0; k < nSources; ++k) {
        const AWaveType *const pWaveType = pSources[k].pWaveType;
        const BYTE *pRaw = pValues + static_cast<size_t>(pSources[k].inputIndex) * sizeof(double);
        double *pValue = pConverted + k;
        for (int32_t i = 0; i < count; ++i, pRaw += NV_WAVE_RECORD_SIZE, pValue += nSources) {
            double raw;
            std::memcpy(&raw, pRaw, sizeof raw);
            if (pWaveType == nullptr) {
                *pValue = raw;
                continue;
            }
            // A conversion that writes nothing keeps the value of the
            // channel before (the record's value before the first: 0).
            *pValue = k > 0 ? pValue[-1] : 0.0;
            pWaveType->ConvertValue(nContext, raw, pValue);
        }
    }
}

// One record into every channel; pConverted holds its converted values.
// A channel's step reads and writes only that channel, so visiting the set
// calculation by calculation, each channel once, gives what a visit in set
// order gives, without deciding the calculation again for every record.
inline void CAverageFilter::Accumulate(const Steps &steps, const double *pConverted, LONG second)
{
    CSummaryChannel *const *p = steps.pFirst;
    // Only minimum channels hand their per-second values on, so only they
    // keep them.
    if (second >= 0) {
        for (; p != steps.pMinimumEnd; ++p) {
            CSummaryChannel &c = **p;
            const double value = pConverted[c.valueSlot];
            c.perSecond[second] = value;
            c.minimum = value < c.minimum ? value : c.minimum;
        }
    } else {
        for (; p != steps.pMinimumEnd; ++p) {
            CSummaryChannel &c = **p;
            const double value = pConverted[c.valueSlot];
            c.minimum = value < c.minimum ? value : c.minimum;
        }
    }
    for (; p != steps.pMaximumEnd; ++p) {
        CSummaryChannel &c = **p;
        const double value = pConverted[c.valueSlot];
        c.maximum = value > c.maximum ? value : c.maximum;
    }
    // The accumulated count is what an average divides by; no other
    // calculation reads it.
    // A value that is not a number is no value at that moment (a study
    // marks a missing sample so): it counts in no average. Minimum, maximum
    // and position skip it by their comparisons, and a per-second slot that
    // holds it is no value.
    for (; p != steps.pAverageEnd; ++p) {
        CSummaryChannel &c = **p;
        const double value = pConverted[c.valueSlot];
        if (value != value)
            continue;
        ++c.accumulated;
        c.sum += value;
    }
    for (; p != steps.pPositionEnd; ++p) {
        CSummaryChannel &c = **p;
        const double value = pConverted[c.valueSlot];
        const LONG position = value >= 1.0 && value < 6.0 ? static_cast<LONG>(value) : 0;
        if (position == c.runPosition) {
            c.runLength += 1.0;
        } else {
            c.CountRun();
            c.runPosition = position;
            c.runLength = 1.0;
        }
    }
}

namespace {

// A run of records for a set of NMin minimum, NMax maximum, NAvg average
// and NPos body position channels (in that order from pSteps): the steps of
// Accumulate, record after record, with the accumulators in locals the
// compiler keeps in registers, so that no record waits for the one before
// to reach memory and come back. Each accumulator sees the values in the
// order Accumulate gives them, so every result is the same to the bit.
template <int NMin, int NMax, int NAvg, int NPos>
void AccumulateRows(CSummaryChannel *const *pSteps, const double *pConverted, size_t nSources, int32_t rows,
                    LONG second)
{
    CSummaryChannel *const *const pMin = pSteps;
    CSummaryChannel *const *const pMax = pMin + NMin;
    CSummaryChannel *const *const pAvg = pMax + NMax;
    CSummaryChannel *const *const pPos = pAvg + NAvg;
    std::array<LONG, NMin> minSlot;
    std::array<double, NMin> minimum;
    for (int k = 0; k < NMin; ++k) {
        minSlot[k] = pMin[k]->valueSlot;
        minimum[k] = pMin[k]->minimum;
    }
    std::array<LONG, NMax> maxSlot;
    std::array<double, NMax> maximum;
    for (int k = 0; k < NMax; ++k) {
        maxSlot[k] = pMax[k]->valueSlot;
        maximum[k] = pMax[k]->maximum;
    }
    std::array<LONG, NAvg> avgSlot, accumulated;
    std::array<double, NAvg> sum;
    for (int k = 0; k < NAvg; ++k) {
        avgSlot[k] = pAvg[k]->valueSlot;
        accumulated[k] = pAvg[k]->accumulated;
        sum[k] = pAvg[k]->sum;
    }
    std::array<LONG, NPos> posSlot, runPosition;
    std::array<double, NPos> runLength;
    for (int k = 0; k < NPos; ++k) {
        posSlot[k] = pPos[k]->valueSlot;
        runPosition[k] = pPos[k]->runPosition;
        runLength[k] = pPos[k]->runLength;
    }
    const double *pRow = pConverted;
    for (int32_t r = 0; r < rows; ++r, pRow += nSources) {
        for (int k = 0; k < NMin; ++k) {
            const double value = pRow[minSlot[k]];
            minimum[k] = value < minimum[k] ? value : minimum[k];
        }
        for (int k = 0; k < NMax; ++k) {
            const double value = pRow[maxSlot[k]];
            maximum[k] = value > maximum[k] ? value : maximum[k];
        }
        for (int k = 0; k < NAvg; ++k) {
            const double value = pRow[avgSlot[k]];
            if (value != value)
                continue;
            ++accumulated[k];
            sum[k] += value;
        }
        for (int k = 0; k < NPos; ++k) {
            const double value = pRow[posSlot[k]];
            const LONG position = value >= 1.0 && value < 6.0 ? static_cast<LONG>(value) : 0;
            if (position == runPosition[k]) {
                runLength[k] += 1.0;
            } else {
                CSummaryChannel &c = *pPos[k];
                c.runPosition = runPosition[k];
                c.runLength = runLength[k];
                c.CountRun();
                runPosition[k] = position;
                runLength[k] = 1.0;
            }
        }
    }
    // Every record of the run is in this second: the last one's value is
    // what the slot keeps.
    if (second >= 0 && rows > 0) {
        const double *pLast = pConverted + static_cast<size_t>(rows - 1) * nSources;
        for (int k = 0; k < NMin; ++k)
            pMin[k]->perSecond[second] = pLast[minSlot[k]];
    }
    for (int k = 0; k < NMin; ++k)
        pMin[k]->minimum = minimum[k];
    for (int k = 0; k < NMax; ++k)
        pMax[k]->maximum = maximum[k];
    for (int k = 0; k < NAvg; ++k) {
        pAvg[k]->accumulated = accumulated[k];
        pAvg[k]->sum = sum[k];
    }
    for (int k = 0; k < NPos; ++k) {
        pPos[k]->runPosition = runPosition[k];
        pPos[k]->runLength = runLength[k];
    }
}

template <int NMin, int NMax, int NAvg>
SummaryRunStep RunStepForPositions(size_t nPos)
{
    switch (nPos) {
    case 0:
        return &AccumulateRows<NMin, NMax, NAvg, 0>;
    case 1:
        return &AccumulateRows<NMin, NMax, NAvg, 1>;
    case 2:
        return &AccumulateRows<NMin, NMax, NAvg, 2>;
    default:
        return nullptr;
    }
}

template <int NMin, int NMax>
SummaryRunStep RunStepForAverages(size_t nAvg, size_t nPos)
{
    switch (nAvg) {
    case 0:
        return RunStepForPositions<NMin, NMax, 0>(nPos);
    case 1:
        return RunStepForPositions<NMin, NMax, 1>(nPos);
    case 2:
        return RunStepForPositions<NMin, NMax, 2>(nPos);
    default:
        return nullptr;
    }
}

template <int NMin>
SummaryRunStep RunStepForMaximums(size_t nMax, size_t nAvg, size_t nPos)
{
    switch (nMax) {
    case 0:
        return RunStepForAverages<NMin, 0>(nAvg, nPos);
    case 1:
        return RunStepForAverages<NMin, 1>(nAvg, nPos);
    case 2:
        return RunStepForAverages<NMin, 2>(nAvg, nPos);
    default:
        return nullptr;
    }
}

SummaryRunStep RunStepFor(size_t nMin, size_t nMax, size_t nAvg, size_t nPos)
{
    switch (nMin) {
    case 0:
        return RunStepForMaximums<0>(nMax, nAvg, nPos);
    case 1:
        return RunStepForMaximums<1>(nMax, nAvg, nPos);
    case 2:
        return RunStepForMaximums<2>(nMax, nAvg, nPos);
    case 3:
        return RunStepForMaximums<3>(nMax, nAvg, nPos);
    default:
        return nullptr;
    }
}

} // namespace

void CAverageFilter::AccumulateRun(const Steps &steps, const double *pConverted, size_t nSources, int32_t rows,
                                   LONG second)
{
    if (m_pRunStep != nullptr) {
        m_pRunStep(steps.pFirst, pConverted, nSources, rows, second);
        return;
    }
    for (int32_t r = 0; r < rows; ++r, pConverted += nSources)
        Accumulate(steps, pConverted, second);
}

namespace {

// A field of the channel record at pRecord. The output buffer need not be
// aligned for the record's doubles (an allocator may put a prefix in front
// of it), so fields are written byte-wise.
template <class T> void PutField(BYTE *pRecord, size_t offset, const T &value)
{
    std::memcpy(pRecord + offset, &value, sizeof value);
}

} // namespace

bool CAverageFilter::Emit(BYTE *pOut)
{
    bool bResult = true;
    NvSummaryHeader header = {static_cast<int32_t>(m_channels.size()), m_epochNumber};
    std::memcpy(pOut, &header, sizeof header);
    for (size_t k = 0; k < m_channels.size(); ++k) {
        CSummaryChannel &c = *m_channels[k];
        BYTE *pRecord = pOut + sizeof(NvSummaryHeader) + k * NV_SUMMARY_RECORD_SIZE;
        double value = 0.0;
        switch (c.calculation) {
        case kAverage:
            value = c.accumulated > 0 ? c.sum / c.accumulated : NV_NO_VALUE;
            c.sum = 0.0;
            c.accumulated = 0;
            break;
        case kMinimum: {
            value = c.minimum;
            c.minimum = NV_NO_VALUE;
            const LONG m = c.perSecondCount < NV_SUMMARY_MAX_SECONDS ? c.perSecondCount : NV_SUMMARY_MAX_SECONDS;
            PutField<int32_t>(pRecord, offsetof(NvSummaryRecord, valueCount), m);
            for (LONG j = 0; j < m; ++j) {
                PutField(pRecord, offsetof(NvSummaryRecord, perSecond) + static_cast<size_t>(j) * sizeof(int16_t),
                         Hundredths(c.perSecond[j]));
                c.perSecond[j] = NV_NO_VALUE;
            }
            break;
        }
        case kMaximum:
            value = c.maximum;
            c.maximum = -NV_NO_VALUE;
            break;
        case kBodyPosition: {
            c.CountRun();
            double best = 0.0;
            for (int p = 0; p < 5; ++p) {
                if (c.positionCounts[p] > best) {
                    best = c.positionCounts[p];
                    value = p + 1;
                }
                c.positionCounts[p] = 0.0;
            }
            break;
        }
        default:
            bResult = false;
            break;
        }
        PutField<int32_t>(pRecord, offsetof(NvSummaryRecord, elementKind), c.elementKind);
        PutField<int32_t>(pRecord, offsetof(NvSummaryRecord, parameter), c.parameter);
        PutField<int32_t>(pRecord, offsetof(NvSummaryRecord, calculation), c.calculation);
        const size_t nameLength = c.name.size() < NV_SUMMARY_NAME_SIZE - 1 ? c.name.size() : NV_SUMMARY_NAME_SIZE - 1;
        std::memcpy(pRecord + offsetof(NvSummaryRecord, name), c.name.data(), nameLength);
        pRecord[offsetof(NvSummaryRecord, name) + nameLength] = '\0';
        PutField<int32_t>(pRecord, offsetof(NvSummaryRecord, epochNumber), m_epochNumber);
        PutField(pRecord, offsetof(NvSummaryRecord, epochValue), value);
        PutField<uint8_t>(pRecord, offsetof(NvSummaryRecord, backup), c.backup);
    }
    return bResult;
}

// Hands an epoch that the output sample holds on in a buffer of its own, so
// that the output sample can take the next epoch of the same input.
HRESULT CAverageFilter::DeliverCopy(IMediaSample *pIn, const BYTE *pData, size_t cbData)
{
    if (m_pOutput == nullptr)
        return VFW_E_NOT_CONNECTED;
    IMediaSample *pExtra = nullptr;
    HRESULT hr = InitializeOutputSample(pIn, &pExtra);
    if (FAILED(hr))
        return hr;
    BYTE *pExtraData = nullptr;
    if (FAILED(pExtra->GetPointer(&pExtraData)) || pExtraData == nullptr ||
        static_cast<size_t>(pExtra->GetSize()) < cbData) {
        pExtra->Release();
        return E_FAIL;
    }
    std::memcpy(pExtraData, pData, cbData);
    hr = m_pOutput->Deliver(pExtra);
    pExtra->Release();
    return hr;
}

HRESULT CAverageFilter::Transform(IMediaSample *pIn, IMediaSample *pOut)
{
    BYTE *pInData = nullptr;
    BYTE *pOutData = nullptr;
    if (pIn == nullptr || pOut == nullptr || FAILED(pIn->GetPointer(&pInData)) ||
        FAILED(pOut->GetPointer(&pOutData)) || pInData == nullptr || pOutData == nullptr)
        return S_FALSE;
    // A buffer too short for the record count holds no records.
    const long cbIn = pIn->GetSize();
    int32_t count = 0;
    if (cbIn >= static_cast<long>(sizeof count))
        std::memcpy(&count, pInData, sizeof count);
    NV_TRACE("CAverageFilter::Transform %d samples", static_cast<int>(count));
    if (count <= 0)
        return S_FALSE;
    // Records beyond the buffer are never read; a channel set that does not
    // fit the output buffer is never written.
    if (count > NV_WAVE_MAX_RECORDS ||
        static_cast<size_t>(cbIn) < offsetof(NvWaveSample, records) + static_cast<size_t>(count) * NV_WAVE_RECORD_SIZE)
        return S_FALSE;
    const size_t cbOut = NvSummarySampleSize(m_channels.size());
    if (pOut->GetSize() < 0 || static_cast<size_t>(pOut->GetSize()) < cbOut)
        return S_FALSE;
    // Without a positive epoch there are no epochs; after the end stamp
    // closed the last epoch nothing more belongs to this run.
    if (m_samplesPerEpoch <= 0 || m_bEnded)
        return S_FALSE;

    ConvertBlock(pInData + offsetof(NvWaveSample, records), count);
    CSummaryChannel *const *const pSteps = m_stepChannels.data();
    const Steps steps = {pSteps, pSteps + m_stepEnd[0], pSteps + m_stepEnd[1], pSteps + m_stepEnd[2],
                         pSteps + m_stepEnd[3]};
    const double *pConverted = m_values.data();
    const size_t nSources = m_valueSources.size();
    const LONG endStamp = m_endStamp;
    // The epoch and second ranges in locals: the accumulation writes
    // through pointers, which would make the compiler read members again.
    LONG rangeEpoch = m_rangeEpoch;
    int64_t rangeFirst = m_rangeFirst, rangeEnd = m_rangeEnd;
    int64_t secondFirst = m_secondFirst, secondEnd = m_secondEnd;
    LONG rangeSecond = m_second;
    // The output sample holds an epoch not yet handed on.
    bool bPending = false;
    // Records of one epoch and one second in a row are accumulated together,
    // from runFirst on, before anything reads the channels.
    const double *const pFirstConverted = pConverted;
    int32_t runFirst = 0;
    LONG runSecond = 0;
    auto accumulateRun = [&](int32_t end) {
        if (end > runFirst)
            AccumulateRun(steps, pFirstConverted + static_cast<size_t>(runFirst) * nSources, nSources, end - runFirst,
                          runSecond);
        runFirst = end;
    };
    const BYTE *pRecord = pInData + offsetof(NvWaveSample, records);
    for (int32_t i = 0; i < count; ++i, pRecord += NV_WAVE_RECORD_SIZE, pConverted += nSources) {
        int32_t stamp = 0;
        std::memcpy(&stamp, pRecord + offsetof(NvWaveRecord, sampleStamp), sizeof stamp);
        // Most records fall in the epoch and second of the record before.
        LONG epoch = rangeEpoch;
        if (rangeEpoch == 0 || stamp < rangeFirst || stamp >= rangeEnd) {
            epoch = EpochOf(stamp);
            rangeEpoch = m_rangeEpoch;
            rangeFirst = m_rangeFirst;
            rangeEnd = m_rangeEnd;
        }
        if (epoch > m_epochNumber) {
            accumulateRun(i);
            if (bPending && DeliverCopy(pIn, pOutData, cbOut) != S_OK)
                return S_FALSE; // downstream takes no more: the rest of the block goes nowhere
            bPending = Emit(pOutData);
            m_epochNumber = epoch;
        }
        LONG second = rangeSecond;
        if (epoch != rangeEpoch || rangeEpoch == 0 || stamp < secondFirst || stamp >= secondEnd) {
            second = SecondOf(stamp, epoch);
            secondFirst = m_secondFirst;
            secondEnd = m_secondEnd;
            rangeSecond = m_second;
        }
        if (second != runSecond)
            accumulateRun(i);
        runSecond = second;
        if (stamp >= endStamp) {
            accumulateRun(i + 1);
            if (bPending && DeliverCopy(pIn, pOutData, cbOut) != S_OK)
                return S_FALSE;
            bPending = Emit(pOutData);
            m_bEnded = true;
            break;
        }
    }
    if (!m_bEnded)
        accumulateRun(count);
    return bPending ? S_OK : S_FALSE;
}

HRESULT CAverageFilter::CheckInputType(const CMediaType *mtIn)
{
    return mtIn && *mtIn->Type() == MEDIATYPE_NvWaveData ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAverageFilter::CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut)
{
    if (!mtIn || !mtOut)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return *mtIn->Type() == MEDIATYPE_NvWaveData && *mtOut->Type() == MEDIATYPE_NvSummaryData
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

// Two buffers: an input sample that closes several epochs hands all but the
// last on in the second buffer while the transform base holds the first.
HRESULT CAverageFilter::DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest)
{
    if (!pAlloc || !pRequest)
        return E_POINTER;
    pRequest->cBuffers = 2;
    pRequest->cbBuffer = static_cast<LONG>(NvSummarySampleSize(m_channels.size()));
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < pRequest->cbBuffer || actual.cBuffers < pRequest->cBuffers ? E_FAIL : S_OK;
}

HRESULT CAverageFilter::GetMediaType(int iPosition, CMediaType *pMediaType)
{
    if (iPosition != 0)
        return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType)
        return E_POINTER;
    auto *pFormat = reinterpret_cast<NvSummaryFormat *>(pMediaType->AllocFormatBuffer(sizeof(NvSummaryFormat)));
    if (!pFormat)
        return E_OUTOFMEMORY;
    m_negotiatedChannels = static_cast<LONG>(m_channels.size());
    *pFormat = NvSummaryFormat{};
    pFormat->recordCount = m_negotiatedChannels;
    pFormat->epochLength = m_epochLength;
    pFormat->sampleCount = m_sampleCount;
    pFormat->waveChannelCount = m_waveChannels;
    pFormat->samplesPerEpoch = m_samplesPerEpoch;
    pFormat->reserved1 = m_reserved;
    pFormat->samplingRate = m_dSampleRate;
    pFormat->startStamp = m_startStamp;
    pFormat->endStamp = m_endStamp;
    pFormat->zeroStamp = m_zeroStamp;
    pMediaType->SetType(&MEDIATYPE_NvSummaryData);
    pMediaType->SetSubtype(&GUID_NULL);
    return S_OK;
}

// Every run starts clean: epoch 1 and empty accumulators.
HRESULT CAverageFilter::StartStreaming()
{
    m_epochNumber = 1;
    m_bEnded = false;
    ForgetEpochRange();
    for (const auto &pChannel : m_channels)
        pChannel->Reset();
    return S_OK;
}

HRESULT CAverageFilter::StopStreaming()
{
    return S_OK;
}

HRESULT CAverageFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType *pmt)
{
    if (direction != PINDIR_INPUT)
        return S_OK;
    if (!pmt)
        return E_POINTER;
    // Only a whole wave format block is read, and only a study that holds
    // every channel the set reads is taken.
    if (pmt->FormatLength() < sizeof(NvWaveFormat) || !pmt->Format())
        return VFW_E_INVALIDMEDIATYPE;
    NvWaveFormat format;
    std::memcpy(&format, pmt->Format(), sizeof format);
    if (format.channelCount < 0 || format.channelCount > NV_WAVE_MAX_CHANNELS)
        return VFW_E_INVALIDMEDIATYPE;
    for (const auto &pChannel : m_channels)
        if (pChannel->inputIndex >= format.channelCount)
            return VFW_E_INVALIDMEDIATYPE;
    // The calibration of another study must not stay behind: a block
    // without one clears it.
    if (!m_drawContext.SetCalibration(CCalibrationRef::Resolve(format.calibration)))
        return E_OUTOFMEMORY;
    m_sampleCount = format.sampleCount;
    m_waveChannels = format.channelCount;
    m_dSampleRate = format.samplingRate;
    m_startStamp = format.startStamp;
    m_endStamp = format.endStamp;
    m_zeroStamp = format.zeroStamp;
    ForgetEpochRange();
    const double samples = std::ceil(static_cast<double>(m_epochLength) * m_dSampleRate);
    m_samplesPerEpoch = std::isfinite(samples) && samples >= INT32_MIN && samples <= INT32_MAX
                            ? static_cast<LONG>(samples)
                            : 0;
    return S_OK;
}

// ---- INvFilter ----

STDMETHODIMP CAverageFilter::get_StartStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_startStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::get_CurrentStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_currentStamp; // the filter keeps no position: always 0
    return S_OK;
}

STDMETHODIMP CAverageFilter::get_EndStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_endStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_StartStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::put_CurrentStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::put_EndStamp(LONG)
{
    return E_NOTIMPL;
}

STDMETHODIMP CAverageFilter::get_ZeroStamp(LONG *pStamp)
{
    if (!pStamp)
        return E_POINTER;
    *pStamp = m_zeroStamp;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_ZeroStamp(LONG)
{
    return E_NOTIMPL;
}

// ---- INvSummaryFilter ----

// The output buffer has room for the channels present when the output
// connected, so the set changes only before that.
STDMETHODIMP CAverageFilter::AddChannel(LONG inputIndex, GUID waveType)
{
    if (OutputConnected())
        return VFW_E_ALREADY_CONNECTED;
    const SummaryType *pType = nullptr;
    for (const SummaryType &t : kSummaryTypes) {
        if (t.waveType == waveType) {
            pType = &t;
            break;
        }
    }
    if (pType == nullptr)
        return S_OK;
    if (inputIndex < 0 || inputIndex >= NV_WAVE_MAX_CHANNELS || (InputConnected() && inputIndex >= m_waveChannels))
        return E_INVALIDARG;
    try {
        std::vector<std::unique_ptr<CSummaryChannel>> added;
        for (int r = 0; r < pType->nRows; ++r) {
            const SummaryRow &row = pType->rows[r];
            auto pChannel = std::make_unique<CSummaryChannel>();
            pChannel->inputIndex = inputIndex;
            pChannel->displayType = row.displayType;
            pChannel->pWaveType = WaveTypePtrLookup(row.displayType);
            pChannel->elementKind = row.elementKind;
            pChannel->calculation = row.calculation;
            pChannel->name = row.pszName;
            pChannel->parameter = row.parameter;
            pChannel->backup = row.backup;
            pChannel->perSecondCount = row.bPerSecondEveryEpochSecond ? m_epochLength : 1;
            added.push_back(std::move(pChannel));
        }
        m_channels.reserve(m_channels.size() + added.size());
        m_valueSources.reserve(m_channels.size() + added.size());
        m_stepChannels.reserve(m_channels.size() + added.size());
        m_values.reserve((m_channels.size() + added.size()) * NV_WAVE_MAX_RECORDS);
        for (auto &pChannel : added)
            m_channels.push_back(std::move(pChannel));
        AssignValueSlots();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP CAverageFilter::Reserved(LONG)
{
    return S_OK;
}

STDMETHODIMP CAverageFilter::ClearChannels()
{
    if (OutputConnected())
        return VFW_E_ALREADY_CONNECTED;
    m_channels.clear();
    m_valueSources.clear();
    m_values.clear();
    m_stepChannels.clear();
    for (size_t &end : m_stepEnd)
        end = 0;
    m_pRunStep = nullptr;
    return S_OK;
}

// Room for every slot is reserved before this runs, so it never throws.
void CAverageFilter::AssignValueSlots()
{
    m_valueSources.clear();
    for (const auto &pChannel : m_channels) {
        if (m_valueSources.empty() || m_valueSources.back().inputIndex != pChannel->inputIndex ||
            m_valueSources.back().pWaveType != pChannel->pWaveType)
            m_valueSources.push_back({pChannel->inputIndex, pChannel->pWaveType});
        pChannel->valueSlot = static_cast<LONG>(m_valueSources.size()) - 1;
    }
    m_values.assign(m_valueSources.size() * NV_WAVE_MAX_RECORDS, 0.0);
    // The channels of each calculation, in set order; a channel of any other
    // calculation has no step.
    m_stepChannels.clear();
    const LONG steps[4] = {kMinimum, kMaximum, kAverage, kBodyPosition};
    for (int k = 0; k < 4; ++k) {
        for (const auto &pChannel : m_channels)
            if (pChannel->calculation == steps[k])
                m_stepChannels.push_back(pChannel.get());
        m_stepEnd[k] = m_stepChannels.size();
    }
    m_pRunStep = RunStepFor(m_stepEnd[0], m_stepEnd[1] - m_stepEnd[0], m_stepEnd[2] - m_stepEnd[1],
                            m_stepEnd[3] - m_stepEnd[2]);
}

STDMETHODIMP CAverageFilter::get_EpochLength(LONG *pSeconds)
{
    if (!pSeconds)
        return E_POINTER;
    *pSeconds = m_epochLength;
    return S_OK;
}

STDMETHODIMP CAverageFilter::put_EpochLength(LONG seconds)
{
    if (seconds < 1)
        return E_INVALIDARG;
    m_epochLength = seconds;
    return S_OK;
}
