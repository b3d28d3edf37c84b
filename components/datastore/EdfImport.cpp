// NvImportEdf: an EDF or EDF+ recording becomes a study. The file is read
// once, record by record; each kept signal is scaled to physical values and
// brought to the study rate as it comes, and contiguous records make one
// recorded range. See EdfImport.h and docs/edf-import.md.
#include "EdfImport.h"

#include "EdfReader.h"
#include "StudyWriter.h"

#include "ValueCheck.h"

#include <KeyTree.h>
#include <WaveType.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cfloat>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <new>
#include <numeric>
#include <set>
#include <sys/stat.h>

using namespace nvedf;

static_assert(NV_EDF_MAX_ANNOTATIONS == kMaxAnnotations && NV_EDF_MAX_ANNOTATION_BYTES == kMaxAnnotationBytes,
              "the import documents the reader's bounds");

namespace {

// The wave types the table gives (the same GUIDs the tools and the module use).
constexpr GUID kEegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
constexpr GUID kO2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
constexpr GUID kPulseRateType = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
constexpr GUID kPositionType = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
constexpr GUID kCo2Type = {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}};
// {6E88E307-BB04-4D81-B98C-86C81AF1D684}: the channel box of imported EDF signals.
constexpr GUID kEdfBoxType = {0x6E88E307, 0xBB04, 0x4D81, {0xB9, 0x8C, 0x86, 0xC8, 0x1A, 0xF1, 0xD6, 0x84}};

std::string Lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        c = (char)std::tolower((unsigned char)c);
    return out;
}

// Lower case, letters and digits only: "SpO2 (%)" -> "spo2".
std::string Key(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        if (std::isalnum(c))
            out.push_back((char)std::tolower(c));
    return out;
}

bool StartsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool OneOf(const std::string &s, std::initializer_list<const char *> list)
{
    for (const char *x : list)
        if (s == x)
            return true;
    return false;
}

// An electrode of the 10-20 and 10-10 systems ("C3", "Fpz", "M1", "T10").
bool IsElectrode(const std::string &k)
{
    static const char *const kPrefixes[] = {"fp", "af", "fc", "ft", "cp", "tp", "po", "f", "c", "t", "p", "o", "a", "m"};
    for (const char *prefix : kPrefixes) {
        if (!StartsWith(k, prefix))
            continue;
        std::string rest = k.substr(std::strlen(prefix));
        if (rest == "z")
            return true;
        if (!rest.empty() && rest.size() <= 2 && std::all_of(rest.begin(), rest.end(), ::isdigit) && rest[0] != '0') {
            int n = std::stoi(rest);
            if (n >= 1 && n <= 10)
                return true;
        }
    }
    return false;
}

// "C3-A2", "Fpz-Cz", "O1:M2", "C4": one or two electrodes.
bool IsElectrodeLabel(const std::string &label)
{
    std::string t;
    for (unsigned char c : label)
        if (c != ' ')
            t.push_back((char)std::tolower(c));
    size_t sep = t.find_first_of("-:/");
    if (sep == std::string::npos)
        return IsElectrode(t);
    return IsElectrode(t.substr(0, sep)) && IsElectrode(t.substr(sep + 1));
}

// Text fields as UTF-8: kept when they are UTF-8 already, else read as
// Latin-1 ("\xB5V" -> "µV"); control characters become '?'.
std::string TextField(const std::string &s)
{
    bool utf8 = true;
    for (size_t i = 0; i < s.size() && utf8;) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            utf8 = false;
        for (size_t k = 1; utf8 && k < n; ++k)
            utf8 = ((unsigned char)s[i + k] >> 6) == 2;
        i += n ? n : 1;
    }
    std::string out;
    for (unsigned char c : s) {
        if (c < 32 || c == 127)
            out.push_back('?');
        else if (c < 0x80 || utf8)
            out.push_back((char)c);
        else {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

struct Rational {
    int64_t p = 0, q = 1; // p / q, both positive
};

// p / q in lowest terms; {-1, -1} when that does not fit below 2^62.
Rational Reduced(__int128 p, __int128 q)
{
    __int128 a = p, b = q;
    while (b != 0) {
        __int128 t = a % b;
        a = b;
        b = t;
    }
    const __int128 limit = (__int128)1 << 62;
    if (p / a >= limit || q / a >= limit)
        return Rational{-1, -1};
    return Rational{(int64_t)(p / a), (int64_t)(q / a)};
}

// Values handed to the writer at a time: memory for a signal stays this
// small whatever its record holds or how much it expands.
constexpr size_t kChunkValues = 8192;

// One kept signal brought to the study rate. With r = study rate / signal
// rate = A / B: output k holds input floor(k B / A) when the signal is
// slower (hold), averages the inputs j with floor(j A / B) = k when it is
// faster; after n inputs of a range there are floor(n A / B) outputs,
// counted without division by keeping rem = n A mod B. The outputs wait in
// out, at most kChunkValues, until the import hands them to the writer.
struct Converter {
    size_t signal = 0;
    int channel = -1;
    double gain = 1, offset = 0;
    int64_t a = 1, b = 1; // both below 2^62
    int64_t rem = 0, outputs = 0; // in the current range
    double last = 0, sum = 0;
    int64_t count = 0;
    std::vector<float> out;

    void StartRange()
    {
        rem = outputs = count = 0;
        sum = 0;
    }
    // sink(const float *values, size_t count) -> HRESULT
    template <class Sink> HRESULT Flush(Sink &&sink)
    {
        HRESULT hr = out.empty() ? S_OK : sink(out.data(), out.size());
        out.clear();
        return hr;
    }
    // full() -> HRESULT hands out over when it is full.
    template <class Full> HRESULT Put(float v, int64_t n, Full &full)
    {
        while (n > 0) {
            const size_t k = (size_t)std::min<int64_t>(n, (int64_t)(kChunkValues - out.size()));
            if (k == 1)
                out.push_back(v);
            else
                out.insert(out.end(), k, v);
            n -= (int64_t)k;
            if (out.size() >= kChunkValues) {
                HRESULT hr = full();
                if (FAILED(hr))
                    return hr;
            }
        }
        return S_OK;
    }
    template <class Full> HRESULT Add(const int16_t *digital, int n, Full &&full)
    {
        if (out.capacity() < kChunkValues)
            out.reserve(kChunkValues);
        HRESULT hr = S_OK;
        for (int i = 0; i < n && SUCCEEDED(hr); ++i) {
            const double v = gain * digital[i] + offset;
            if (a == b) {
                ++outputs;
                out.push_back((float)v);
                if (out.size() >= kChunkValues)
                    hr = full();
            } else if (a > b) { // hold: the first new output still belongs to the previous input unless n A / B was whole
                const bool previous = rem != 0;
                rem += a;
                int64_t fresh = rem / b;
                rem -= fresh * b;
                outputs += fresh;
                if (fresh > 0 && previous) {
                    hr = Put((float)last, 1, full);
                    --fresh;
                }
                if (SUCCEEDED(hr))
                    hr = Put((float)v, fresh, full);
            } else { // average
                sum += v;
                ++count;
                rem += a;
                if (rem >= b) {
                    rem -= b;
                    ++outputs;
                    hr = Put((float)(sum / (double)count), 1, full);
                    sum = 0;
                    count = 0;
                }
            }
            last = v;
        }
        return hr;
    }
};

struct RangeInfo {
    int64_t start = 0; // ticks from the file's start
    int64_t first = 0; // first stamp
    int64_t count = 0; // samples
};

// The stamp of a time the way the store maps MTimes to stamps: the last
// sample at or before it in a range; before the first range 0; in a gap the
// next range's first stamp; after the last range its last stamp.
LONG StampAt(const std::vector<RangeInfo> &ranges, const Rational &rate, int64_t t)
{
    if (ranges.empty() || t < ranges.front().start)
        return 0;
    auto sampleTicks = [&](int64_t k) { // round half away from zero, k >= 0
        __int128 num = (__int128)k * kTicksPerSecond * rate.q;
        return (int64_t)((num * 2 + rate.p) / (2 * (__int128)rate.p));
    };
    for (size_t r = 0; r < ranges.size(); ++r) {
        const RangeInfo &ri = ranges[r];
        if (r + 1 < ranges.size() && t >= ranges[r + 1].start)
            continue;
        const int64_t lastTicks = sampleTicks(ri.count - 1);
        if (t - ri.start > lastTicks)
            return (LONG)(r + 1 < ranges.size() ? ranges[r + 1].first : ri.first + ri.count - 1);
        int64_t k = (int64_t)((__int128)(t - ri.start) * rate.p / ((__int128)rate.q * kTicksPerSecond));
        k = std::min(k, ri.count - 1);
        while (k + 1 < ri.count && sampleTicks(k + 1) <= t - ri.start)
            ++k;
        while (k > 0 && sampleTicks(k) > t - ri.start)
            --k;
        return (LONG)(ri.first + k);
    }
    return 0;
}

std::string Seconds(int64_t ticks)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.7g s", (double)ticks / kTicksPerSecond);
    return buf;
}

HRESULT HresultFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return STG_E_READFAULT;
    }
}

// A pulse rate's unit, lower case without blanks: "bpm", "/min", "1/min",
// "beats/min" and the like.
bool IsRateUnit(const std::string &compact)
{
    return OneOf(compact, {"bpm", "/min", "1/min", "beats/min", "beat/min", "b/min", "beats/minute", "/minute",
                           "min-1", "min^-1", "1/mn", "/mn", "pulse/min", "pulses/min", "counts/min", "count/min",
                           "beatsperminute", "perminute"});
}

// No unit, or one that says "a code" ("", "-", "code", "n/a", "a.u.").
bool IsCodeUnit(const std::string &lower)
{
    if (lower.find_first_of("%/") != std::string::npos)
        return false;
    return OneOf(Key(lower), {"", "code", "codes", "na", "none", "au", "arb", "arbunit", "arbunits", "unit", "units",
                              "1", "nu", "pos", "position", "level", "state", "index", "enum"});
}

} // namespace

std::string NvEdfUnitContradiction(const GUID &type, const std::string &dimension)
{
    const std::string d = Lower(Trim(dimension));
    std::string compact; // without blanks: "beats / min" -> "beats/min"
    for (char c : d)
        if (c != ' ')
            compact.push_back(c);
    if (IsEqualGUID(type, kO2Type)) {
        if (d.find('%') != std::string::npos || StartsWith(compact, "percent") || compact == "pct")
            return std::string();
        return d.empty() ? "oxygen saturation needs a percentage unit, the signal has none"
                         : "oxygen saturation needs a percentage unit";
    }
    if (IsEqualGUID(type, kPulseRateType)) {
        if (IsRateUnit(compact))
            return std::string();
        return d.empty() ? "pulse rate needs a rate unit (bpm, /min), the signal has none"
                         : "pulse rate needs a rate unit (bpm, /min)";
    }
    if (IsEqualGUID(type, kPositionType)) {
        if (IsCodeUnit(d))
            return std::string();
        return "body position is a code, not a quantity in a unit";
    }
    return std::string();
}

bool NvEdfWaveTypeOf(const std::string &label, const std::string &transducer, const std::string &dimension,
                     GUID *pType, std::string *pWhy)
{
    if (pWhy != nullptr)
        pWhy->clear();
    const std::string k = Key(label);
    const std::string lowLabel = Lower(label);
    GUID type = GUID_NULL;
    if (StartsWith(k, "spo2") || StartsWith(k, "sao2") ||
        OneOf(k, {"sat", "osat", "o2sat", "o2saturation", "saturation", "oxygensaturation"}))
        type = kO2Type;
    else if (StartsWith(k, "pulserate") || StartsWith(k, "heartrate") ||
             OneOf(k, {"pulse", "puls", "pr", "hr", "pulsrate", "hrbpm", "prbpm"}))
        type = kPulseRateType;
    else if (StartsWith(k, "position") || StartsWith(k, "bodypos") ||
             OneOf(k, {"pos", "body", "posture", "lage", "sleepposition"}))
        type = kPositionType;
    else if (StartsWith(k, "etco2") || StartsWith(k, "tcco2") || StartsWith(k, "petco2") || StartsWith(k, "pco2") ||
             StartsWith(k, "co2") || StartsWith(k, "capno") || k == "endtidalco2")
        type = kCo2Type;
    else if ((StartsWith(lowLabel, "eeg") && (lowLabel.size() == 3 || !std::isalpha((unsigned char)lowLabel[3]))) ||
             IsElectrodeLabel(label))
        type = kEegType;
    if (!IsEqualGUID(type, GUID_NULL)) {
        // The label names the quantity; the unit must not say otherwise.
        const std::string why = NvEdfUnitContradiction(type, dimension);
        if (!why.empty()) {
            if (pWhy != nullptr)
                *pWhy = why;
            return false;
        }
    } else {
        const std::string t = Lower(transducer), d = Lower(Trim(dimension));
        std::string compact;
        for (char c : d)
            if (c != ' ')
                compact.push_back(c);
        if (IsRateUnit(compact))
            type = kPulseRateType;
        else if (d == "%" && (t.find("oxim") != std::string::npos || t.find("spo2") != std::string::npos ||
                              t.find("sao2") != std::string::npos))
            type = kO2Type;
        else if (t.find("capno") != std::string::npos || t.find("co2") != std::string::npos)
            type = kCo2Type;
        else if (t.find("position") != std::string::npos && IsCodeUnit(d))
            type = kPositionType;
        else if (t.find("eeg") != std::string::npos)
            type = kEegType;
    }
    if (IsEqualGUID(type, GUID_NULL))
        return false;
    *pType = type;
    return true;
}

bool NvIsLightsOffText(const std::string &text)
{
    return OneOf(Key(text), {"lightsoff", "lightoff", "lightsout", "lightout"});
}

HRESULT NvImportEdf(const std::string &edfPath, const std::string &studyPath, const NvEdfImportOptions &options,
                    NvEdfImportResult *pResult)
{
    NvEdfImportResult local;
    NvEdfImportResult &res = pResult ? *pResult : local;
    res = NvEdfImportResult();
    auto fail = [&](HRESULT hr, const std::string &message) {
        res.error = edfPath + ": " + message;
        return hr;
    };
    try {
        CEdfReader reader;
        auto readerFail = [&]() {
            return fail(reader.ErrnoValue() ? HresultFromErrno(reader.ErrnoValue()) : NV_E_BAD_EDF_FILE,
                        reader.Error());
        };
        if (!reader.Open(edfPath))
            return readerFail();
        const EdfHeader &hd = reader.Header();

        // Signals to channels.
        std::vector<bool> mapUsed(options.maps.size(), false);
        std::vector<std::pair<std::string, std::string>> leftForUnit; // label, unit
        std::vector<Converter> conv;
        std::vector<GUID> types;
        std::vector<std::string> labels;
        Rational rate;
        for (size_t s = 0; s < hd.signals.size(); ++s) {
            const EdfSignal &sig = hd.signals[s];
            if (sig.annotations)
                continue;
            const std::string label = sig.label.empty() ? "signal " + std::to_string(s + 1) : TextField(sig.label);
            const std::string unit = TextField(sig.dimension);
            GUID type = GUID_NULL;
            // A map whose text is the label comes first, then patterns; the
            // first given of each kind.
            int chosen = -1;
            for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
                for (size_t m = 0; m < options.maps.size() && chosen < 0; ++m) {
                    const std::string pattern = Trim(options.maps[m].first);
                    const bool match = pass == 0 ? Lower(pattern) == Lower(TextField(sig.label))
                                                 : fnmatch(pattern.c_str(), TextField(sig.label).c_str(), FNM_CASEFOLD) == 0;
                    if (match)
                        chosen = (int)m;
                }
            }
            // Every map that matches a signal counts as used, chosen or not.
            for (size_t m = 0; m < options.maps.size(); ++m) {
                const std::string pattern = Trim(options.maps[m].first);
                if (Lower(pattern) == Lower(TextField(sig.label)) ||
                    fnmatch(pattern.c_str(), TextField(sig.label).c_str(), FNM_CASEFOLD) == 0)
                    mapUsed[m] = true;
            }
            bool mapped = chosen >= 0;
            if (mapped) {
                type = options.maps[(size_t)chosen].second;
                const std::string why = NvEdfUnitContradiction(type, sig.dimension);
                if (!why.empty())
                    res.mapNotes.push_back("--map \"" + options.maps[(size_t)chosen].first + "\": \"" + label +
                                           "\" has the unit \"" + unit + "\", but " + why + "; kept as asked");
            } else {
                std::string why;
                mapped = NvEdfWaveTypeOf(sig.label, sig.transducer, sig.dimension, &type, &why);
                if (!mapped && !why.empty()) {
                    leftForUnit.emplace_back(label, unit);
                    res.contradicted.push_back("\"" + label + "\" (unit \"" + unit + "\"): left out, " + why +
                                               "; --map \"" + label + "=TYPE\" takes it");
                    continue;
                }
            }
            if (!mapped) {
                res.unmapped.push_back(label);
                continue;
            }
            if (!options.only.empty() &&
                std::none_of(options.only.begin(), options.only.end(),
                             [&](const GUID &g) { return IsEqualGUID(g, type); }))
                continue;
            // A study value is a 32-bit float: the signal's physical values
            // over its whole digital range must fit one.
            for (int digital : {-32768, 32767}) {
                const double v = sig.gain * digital + sig.offset;
                if (!(std::fabs(v) <= (double)FLT_MAX)) {
                    char text[40];
                    std::snprintf(text, sizeof text, "%g", std::fabs(sig.physMax) >= std::fabs(sig.physMin)
                                                               ? sig.physMax : sig.physMin);
                    return fail(NV_E_BAD_EDF_FILE, "signal " + std::to_string(s + 1) + " (" + label +
                                                       "): physical values up to " + text +
                                                       " lie beyond what a study value can hold (3.4e38)");
                }
            }
            Converter c;
            c.signal = s;
            c.gain = sig.gain;
            c.offset = sig.offset;
            conv.push_back(c);
            types.push_back(type);
            labels.push_back(label);
            // Signal rate: samples per record / (durationNum / durationDen).
            Rational f = Reduced((__int128)sig.samplesPerRecord * hd.durationDen, hd.durationNum);
            if ((__int128)f.p * rate.q > (__int128)rate.p * f.q)
                rate = f;
        }
        for (size_t m = 0; m < options.maps.size(); ++m)
            if (!mapUsed[m])
                res.unusedMaps.push_back(options.maps[m].first);
        if (conv.empty()) {
            std::string list;
            for (const std::string &label : res.unmapped)
                list += (list.empty() ? " (without a wave type: \"" : ", \"") + label + "\"";
            std::string units;
            for (const auto &[label, unit] : leftForUnit)
                units += (units.empty() ? "left out for their unit: \"" : ", \"") + label + "\" in \"" + unit + "\"";
            if (!units.empty())
                list += (list.empty() ? " (" : "; ") + units;
            return fail(E_INVALIDARG, "no signal of the wave types asked for" + (list.empty() ? list : list + ")"));
        }
        if (options.rate != 0) {
            if (!(options.rate >= 0.01 && options.rate <= 1e7))
                return fail(E_INVALIDARG, "study rate " + std::to_string(options.rate) +
                                              " is outside 0.01 to 10000000 per second");
            rate = Reduced((__int128)std::llround(options.rate * 1e6), 1000000);
        }
        const double rateValue = (double)rate.p / (double)rate.q;
        if (!(rateValue >= 0.01 && rateValue <= 1e7))
            return fail(E_INVALIDARG, "the signals' rate " + std::to_string(rateValue) +
                                          " is outside 0.01 to 10000000 per second; give --rate");
        for (Converter &c : conv) {
            const EdfSignal &sig = hd.signals[c.signal];
            // study rate / signal rate = (p/q) * durationNum / (spr * durationDen)
            Rational r = Reduced((__int128)rate.p * hd.durationNum, (__int128)rate.q * sig.samplesPerRecord * hd.durationDen);
            if (r.p < 0)
                return fail(E_INVALIDARG, "study rate " + std::to_string(rateValue) + " and the rate of \"" +
                                              sig.label + "\" have no workable ratio; give a rounder --rate");
            c.a = r.p;
            c.b = r.q;
        }

        // What the study would hold: every channel at the study rate over
        // the records' time (an EDF+D file's gaps hold nothing, so this is
        // at most that).
        {
            const long double seconds = (long double)hd.recordCount * hd.recordTicks / kTicksPerSecond;
            const long double bytes = seconds * rate.p / rate.q * 4.0L * (long double)conv.size();
            struct stat st {};
            const long double fileBytes = ::stat(edfPath.c_str(), &st) == 0 ? (long double)st.st_size : 0;
            const long double limit = std::max<long double>((long double)NV_EDF_MAX_STUDY_BYTES,
                                                            fileBytes * NV_EDF_MAX_EXPANSION);
            if (bytes > limit) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "the study would hold %.3Lg GB (%zu channels at %.10g per second for %.10Lg s), more "
                              "than %.3Lg GB, the limit for this file; give a lower --rate or --only",
                              bytes / 1e9L, conv.size(), rateValue, seconds, limit / 1e9L);
                return fail(E_INVALIDARG, text);
            }
        }

        // Unique labels: the calibration is keyed by them.
        std::set<std::string> seen;
        for (std::string &label : labels) {
            std::string unique = label;
            for (int n = 2; !seen.insert(unique).second; ++n)
                unique = label + " (" + std::to_string(n) + ")";
            label = unique;
        }

        SYSTEMTIME st = {};
        st.wYear = (WORD)hd.year;
        st.wMonth = (WORD)hd.month;
        st.wDay = (WORD)hd.day;
        st.wHour = (WORD)hd.hour;
        st.wMinute = (WORD)hd.minute;
        st.wSecond = (WORD)hd.second;
        FILETIME ft;
        if (!SystemTimeToFileTime(&st, &ft))
            return fail(NV_E_BAD_EDF_FILE, "start date: not a date the study can hold");
        const LONGLONG fileStart = (LONGLONG)(((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime);

        CKeyTree settings;
        CKeyTree *head = settings.SetList("Study")->AddTree();
        head->SetString("Name", options.name);
        head->SetString("Origin", options.origin.empty() ? "EDF import of " + edfPath : options.origin);
        CKeyTree *edf = head->SetTree("EDF");
        edf->SetString("Patient", TextField(hd.patient));
        edf->SetString("Recording", TextField(hd.recording));
        CKeyTree *calibration = head->SetTree("Calibration");

        CStudyWriter writer;
        writer.SetReplaceExisting(options.replaceExisting);
        writer.SetDurable(options.durable);
        auto writerFail = [&](HRESULT hr) {
            return fail(hr, writer.LastError().empty() ? std::string(NvDataStoreErrorText(hr)) : writer.LastError());
        };
        const int box = writer.AddBox(kEdfBoxType, "EDF");
        for (size_t i = 0; i < conv.size(); ++i) {
            conv[i].channel = writer.AddWaveChannel(labels[i], types[i], rateValue, box);
            if (conv[i].channel < 0)
                return writerFail(E_INVALIDARG);
            CKeyTree *t = calibration->SetTree(labels[i].c_str());
            t->SetReal("Gain", 1.0);
            t->SetReal("Offset", 0.0);
            t->SetString("Unit", TextField(hd.signals[conv[i].signal].dimension));
            t->SetString("WaveType", NvGuidText(types[i]));
            if (IsEqualGUID(types[i], kPositionType) && !options.positionCodes.empty()) {
                CKeyTree *codes = t->SetTree("Codes");
                for (const auto &code : options.positionCodes)
                    codes->SetInteger(std::to_string(code.first).c_str(), code.second);
            }
        }
        // Values that their quantity cannot have, counted as written.
        std::vector<std::unique_ptr<CValueCheck>> checks(conv.size());
        for (size_t i = 0; i < conv.size(); ++i) {
            double low = 0, high = 0;
            const char *unit = nullptr;
            if (NvPlausibleRange(types[i], &low, &high, &unit))
                checks[i] = std::make_unique<CValueCheck>(labels[i], rateValue, low, high, unit);
        }
        std::string settingsText;
        settings.ToText(settingsText);
        HRESULT hr = writer.SetSettingsText(settingsText);
        if (SUCCEEDED(hr))
            hr = writer.Begin(studyPath);
        if (FAILED(hr))
            return writerFail(hr);

        // The records, front to back; only the imported signals' samples
        // are decoded.
        {
            std::vector<size_t> taken;
            for (const Converter &c : conv)
                taken.push_back(c.signal);
            reader.TakeOnly(taken);
        }
        std::vector<EdfAnnotation> annotations;
        std::vector<RangeInfo> ranges;
        int64_t expected = 0, stamps = 0;
        int64_t onset = 0;
        // The values waiting in the first n converters go to the check and
        // the writer, converter by converter. They wait over records and are
        // handed over when a converter is full (those before it first) and
        // at the end of each range. Every channel has the same number of
        // values at the end of every record (the record's time at the study
        // rate), so the writer's blocks fill in the same record for all of
        // them, and are written in the same order, the study the same to
        // the byte, as if each record's values were handed over as they came.
        auto handOver = [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                Converter &c = conv[i];
                CValueCheck *check = checks[i].get();
                const HRESULT h = c.Flush([&](const float *values, size_t count) {
                    if (check != nullptr)
                        check->Add(values, count);
                    return writer.AppendValues(c.channel, values, count);
                });
                if (FAILED(h))
                    return h;
            }
            return S_OK;
        };
        // Ends the current range; every range needs a sample at the study rate.
        auto endRange = [&]() {
            if (FAILED(hr = handOver(conv.size())))
                return writerFail(hr);
            if (conv.front().outputs == 0)
                return fail(E_INVALIDARG, "the recorded piece at " + Seconds(ranges.back().start) + " of " +
                                              Seconds(expected - ranges.back().start) +
                                              " is shorter than one sample at the study rate; give a higher --rate");
            HRESULT h = writer.EndRange();
            if (FAILED(h))
                return writerFail(h);
            ranges.back().count = conv.front().outputs;
            stamps += conv.front().outputs;
            return S_OK;
        };
        while (reader.NextRecord(&onset, annotations)) {
            const int64_t record = reader.RecordIndex() + 1;
            if (ranges.empty() || onset != expected) {
                if (!ranges.empty()) {
                    if (!hd.discontinuous)
                        return fail(NV_E_BAD_EDF_FILE, "record " + std::to_string(record) + ": onset " +
                                                           Seconds(onset) + " is not the previous record's end " +
                                                           Seconds(expected) + " (EDF+C is continuous)");
                    if (onset < expected)
                        return fail(NV_E_BAD_EDF_FILE, "record " + std::to_string(record) + ": onset " +
                                                           Seconds(onset) + " lies before the previous record's end " +
                                                           Seconds(expected));
                    if (FAILED(hr = endRange()))
                        return hr;
                }
                if (fileStart + onset < 1)
                    return fail(NV_E_BAD_EDF_FILE, "record " + std::to_string(record) + ": onset " + Seconds(onset) +
                                                       " lies before 1601");
                ranges.push_back(RangeInfo{onset, stamps, 0});
                if (FAILED(hr = writer.BeginRange(fileStart + onset)))
                    return writerFail(hr);
                for (Converter &c : conv)
                    c.StartRange();
                for (auto &check : checks)
                    if (check)
                        check->BeginRange(fileStart + onset);
            }
            expected = onset + hd.recordTicks;
            for (size_t i = 0; i < conv.size(); ++i) {
                Converter &c = conv[i];
                if (FAILED(hr = c.Add(reader.Samples(c.signal), hd.signals[c.signal].samplesPerRecord,
                                      [&] { return handOver(i + 1); })))
                    return writerFail(hr);
            }
        }
        if (!reader.Error().empty())
            return readerFail();
        if (FAILED(hr = endRange()))
            return hr;

        // Annotations to notes: the first lights-off one is the study's
        // lights-off note, the rest keep their text.
        const size_t noteCount = annotations.size();
        std::stable_sort(annotations.begin(), annotations.end(),
                         [](const EdfAnnotation &x, const EdfAnnotation &y) { return x.onset < y.onset; });
        for (const EdfAnnotation &a : annotations) {
            const LONG stamp = StampAt(ranges, rate, a.onset);
            if (!res.lightsOff && NvIsLightsOffText(a.text)) {
                hr = writer.AddLightsOffNote(stamp);
                res.lightsOff = true;
            } else {
                std::string data;
                if (a.duration >= 0) {
                    CKeyTree item;
                    item.SetReal("Duration", (double)a.duration / kTicksPerSecond);
                    item.ToText(data);
                }
                hr = writer.AddNote(stamp, TextField(a.text), data);
            }
            if (FAILED(hr))
                return writerFail(hr);
        }
        annotations = std::vector<EdfAnnotation>(); // the writer has them now
        bool anyImplausible = false;
        for (const auto &check : checks)
            anyImplausible = anyImplausible || (check && check->Seconds() > 0);
        if (anyImplausible) {
            CKeyTree *plausibility = head->SetTree("Plausibility");
            for (size_t i = 0; i < checks.size(); ++i) {
                const CValueCheck *check = checks[i].get();
                if (!check || check->Seconds() == 0)
                    continue;
                check->Store(*plausibility);
                double low = 0, high = 0;
                const char *unit = nullptr;
                NvPlausibleRange(types[i], &low, &high, &unit);
                res.implausible.push_back(NvEdfImplausible{check->Label(), low, high, unit, check->Seconds(),
                                                           check->FirstMTime(), check->LastMTime()});
            }
            settings.ToText(settingsText);
            if (FAILED(hr = writer.SetSettingsText(settingsText)))
                return writerFail(hr);
        }
        if (FAILED(hr = writer.Finish()))
            return writerFail(hr);

        res.channels = labels;
        res.types = types;
        res.rate = rateValue;
        res.ranges = ranges.size();
        res.notes = noteCount;
        res.samples = stamps;
        return S_OK;
    } catch (const std::bad_alloc &) {
        return fail(E_OUTOFMEMORY, "out of memory");
    }
}
