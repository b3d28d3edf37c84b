// The values of a made-up night.
#include "SyntheticNight.h"

#include "WaveTypes.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace nvstudy {

namespace {
// Makes up the signals and sleep stages of a night from a seed. The constructor draws the wave
// phases and the lists of dips, drop-outs and postures once, in order of start time; after that
// Value only reads them, adding slow sine waves and per-sample noise for the channel asked for.
// SpO2 and pulse share the same dips and drop-outs, so the two channels move together.
// SyntheticHypnogram draws from a sequence of its own and does not look at the signals.
constexpr double kTwoPi = 6.283185307179586;

// Keeps the top 53 bits, as many as a double holds exactly, and scales them to the range from 0 up
// to but not including 1. A cast of Uniform * 5 to int is therefore 0 to 4, never 5.
double Uniform(uint64_t &state) { return static_cast<double>(SplitMix64(state) >> 11) * 0x1.0p-53; }

// sin(2 pi turns), with the whole turns taken off first and an odd Taylor
// polynomial on a quarter turn (error below 1e-7): several times faster
// than the library's sin for the long phases of a night, and the same
// result for the same argument.
inline double SinTurns(double turns)
{
    double r = turns - std::floor(turns + 0.5); // [-0.5, 0.5)
    // Folds the argument onto a quarter turn either side of zero, where the polynomial is
    // accurate: 0.4 turns becomes 0.1, and -0.4 becomes -0.1, with the same sine.
    if (r > 0.25)
        r = 0.5 - r;
    else if (r < -0.25)
        r = -0.5 - r;
    const double y = kTwoPi * r, y2 = y * y;
    return y * (1 + y2 * (-1.0 / 6 + y2 * (1.0 / 120 + y2 * (-1.0 / 5040 + y2 * (1.0 / 362880 + y2 * (-1.0 / 39916800))))));
}
} // namespace

const std::vector<SynthChannel> &CSyntheticNight::Channels()
{
    static const std::vector<SynthChannel> channels = {
        {"EEG C3-A2", g_eegType, "uV"}, {"DC 1", g_dcType, "V"},       {"SpO2", g_o2Type, "%"},
        {"Pulse", g_pulseRateType, "bpm"}, {"Position", g_positionType, ""}, {"EtCO2", g_co2Type, "mmHg"},
    };
    return channels;
}

CSyntheticNight::CSyntheticNight(uint64_t seed, double dRate, int64_t nSamples) : m_seed(seed), m_rate(dRate)
{
    // The draws below share one sequence, so adding, removing or reordering one changes what
    // follows it for the same seed.
    uint64_t state = seed ^ 0x6E76737475647921ull;
    for (double &p : m_phase)
        p = Uniform(state); // in turns
    const double seconds = dRate > 0 ? static_cast<double>(nSamples) / dRate : 0;

    // Desaturation dips: every 8 to 40 minutes, 20 to 70 s long, 3 to 11 % deep.
    for (double t = 300 + Uniform(state) * 600; t < seconds; t += 480 + Uniform(state) * 1920)
        m_dips.push_back({t, 20 + Uniform(state) * 50, 3 + Uniform(state) * 8});
    // Drop-outs of the oximeter: about one per two hours, 10 to 60 s, never inside a dip.
    for (double t = 1200 + Uniform(state) * 2400; t < seconds; t += 3600 + Uniform(state) * 7200) {
        // DipAt searches m_dips, so the loop that fills them has to run first.
        double length = 10 + Uniform(state) * 50;
        if (DipAt(t) == 0 && DipAt(t + length) == 0)
            m_dropOuts.push_back({t, length, 0});
    }
    // Body position: a new code (1 to 5, never the same twice) every 25 to 35 minutes.
    int code = 1 + static_cast<int>(Uniform(state) * 5);
    // The limit is at least 1 s, so even a night without samples gets one posture and PostureAt
    // can rely on front().
    for (double t = 0; t < std::max(seconds, 1.0); t += 1500 + Uniform(state) * 600) {
        m_postures.push_back({t, code});
        // Before the draw the sum is reduced modulo 5, so only the old code is left out: from 3,
        // the draws 0 to 3 give 4, 5, 1 and 2.
        code = 1 + (code + static_cast<int>(Uniform(state) * 4)) % 5; // another of the four others
    }
}

double CSyntheticNight::Noise(int channel, int64_t sample) const
{
    // Starts the generator afresh from seed, channel and sample, so nothing carries over from one
    // call to the next.
    uint64_t state = m_seed * 0x100000001B3ull + static_cast<uint64_t>(channel) * 0xD1B54A32D192ED03ull +
                     static_cast<uint64_t>(sample);
    uint64_t bits = SplitMix64(state);
    // Four 16-bit uniforms summed: near-normal with mean 0 and variance 1.
    double sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += static_cast<double>((bits >> (16 * i)) & 0xFFFF) / 65536.0;
    // Four uniforms have a sum of mean 2 and variance 4/12; the factor, the square root of 3,
    // brings the variance to 1. The result stays within about 3.47 of zero.
    return (sum - 2.0) * 1.7320508075688772;
}

double CSyntheticNight::DipAt(double t) const
{
    // Finds the first dip that starts after t, so the one before it is the only candidate. This
    // needs dips sorted by start and not overlapping: they start at least 480 s apart and last at
    // most 70 s.
    auto it = std::upper_bound(m_dips.begin(), m_dips.end(), t,
                               [](double v, const Event &e) { return v < e.start; });
    if (it == m_dips.begin())
        return 0;
    const Event &e = *(it - 1);
    if (t >= e.start + e.length)
        return 0;
    // Half a sine wave over the dip: 10 s into a dip of 40 s and depth 6 the phase is 0.125 turns
    // and the result about 4.24; at 20 s it is the full 6.
    return e.depth * SinTurns(0.5 * (t - e.start) / e.length);
}

bool CSyntheticNight::InDropOut(double t) const
{
    auto it = std::upper_bound(m_dropOuts.begin(), m_dropOuts.end(), t,
                               [](double v, const Event &e) { return v < e.start; });
    return it != m_dropOuts.begin() && t < (it - 1)->start + (it - 1)->length;
}

int CSyntheticNight::PostureAt(double t) const
{
    auto it = std::upper_bound(m_postures.begin(), m_postures.end(), t,
                               [](double v, const Posture &p) { return v < p.start; });
    return it == m_postures.begin() ? m_postures.front().code : (it - 1)->code;
}

float CSyntheticNight::Value(int channel, int64_t sample) const
{
    const double t = static_cast<double>(sample) / m_rate;
    switch (channel) {
    case eeg: {
        double v = 25 * SinTurns(10 * t + m_phase[0]) * (0.6 + 0.4 * SinTurns(t / 90)) +
                   35 * SinTurns(1.5 * t + m_phase[1]) + 8 * Noise(channel, sample);
        return static_cast<float>(v);
    }
    case dc:
        return static_cast<float>(0.5 + 0.2 * SinTurns(t / 600 + m_phase[2]) + 0.002 * Noise(channel, sample));
    case spo2: {
        if (InDropOut(t))
            return 0.0f;
        double v = 96 + 0.6 * SinTurns(t / 1800 + m_phase[3]) + 0.3 * SinTurns(t / 377) - DipAt(t) +
                   0.15 * Noise(channel, sample);
        return static_cast<float>(std::round(std::min(v, 100.0) * 10) / 10);
    }
    case pulse: {
        if (InDropOut(t))
            return 0.0f;
        // The dip that lowers SpO2 raises the pulse at the same moment: a depth of 6 adds up to
        // 7.2 bpm.
        double v = 62 + 4 * SinTurns(t / 2400) + 2 * SinTurns(t / 97) + 1.2 * DipAt(t) + 0.5 * Noise(channel, sample);
        return static_cast<float>(std::round(v));
    }
    case position:
        return static_cast<float>(PostureAt(t));
    case co2: {
        double breath = SinTurns(t / 4.2);
        // Only the positive half of each 4.2 s cycle carries CO2. The square root steepens the
        // rise and flattens the top: a sine of 0.25 already gives 19 of the peak 38.
        return static_cast<float>(breath > 0 ? 38 * std::sqrt(breath) : 0.03 * Noise(channel, sample));
    }
    default:
        return 0.0f;
    }
}

void CSyntheticNight::Fill(int channel, int64_t first, size_t n, float *out) const
{
    for (size_t i = 0; i < n; ++i)
        out[i] = Value(channel, first + static_cast<int64_t>(i));
}

std::vector<uint8_t> SyntheticHypnogram(uint64_t seed, double seconds, double lightsOff, double lightsOn)
{
    constexpr uint8_t W = 0, N1 = 1, N2 = 2, N3 = 3, R = 5;
    const size_t epochs = seconds > 0 ? static_cast<size_t>(std::ceil(seconds / kSyntheticEpochSeconds)) : 0;
    std::vector<uint8_t> out(epochs, W);
    uint64_t state = seed ^ 0x687970676E6F6D21ull;
    auto minutes = [&](double lo, double hi) {
        // A random length in whole epochs: minutes(8, 25) gives 16 to 50.
        return static_cast<size_t>(std::llround((lo + Uniform(state) * (hi - lo)) * 60 / kSyntheticEpochSeconds));
    };
    const size_t off = static_cast<size_t>(std::max(0.0, lightsOff) / kSyntheticEpochSeconds);
    const size_t on = static_cast<size_t>(std::max(0.0, lightsOn) / kSyntheticEpochSeconds);
    size_t at = off + minutes(8, 25);
    auto fill = [&](uint8_t code, size_t n) {
        // A stage is cut short at lights-on or at the end of the night, whichever comes first, so
        // the write never passes the end of out.
        for (size_t i = 0; i < n && at < std::min(on, epochs); ++i)
            out[at++] = code;
    };
    for (int cycle = 0; at < std::min(on, epochs); ++cycle) {
        // Gives 30, 21, 12 and 3 minutes for the first four cycles, then 0; from there N3 is
        // skipped and the N2 stretch before it is drawn longer.
        const double deep = std::max(0.0, 30.0 - 9.0 * cycle);
        fill(N1, minutes(cycle == 0 ? 3 : 1, cycle == 0 ? 7 : 3));
        fill(N2, deep > 0 ? minutes(15, 25) : minutes(30, 45));
        if (deep > 0)
            fill(N3, minutes(deep * 0.7, deep));
        fill(N2, minutes(10, 20));
        // REM lasts 6 to 10 minutes in the first cycle, 10 to 15 in the second and 24 to 30 from
        // the sixth on.
        fill(R, minutes(std::min(6 + 4 * cycle, 24), std::min(10 + 5 * cycle, 30)));
        // A short awakening after about half of the cycles.
        if (Uniform(state) < 0.5)
            fill(W, minutes(1, 4));
    }
    return out;
}

std::string SyntheticHypnogramText(const std::vector<uint8_t> &stages, const std::string &origin)
{
    static const char *const kNames[] = {"W", "N1", "N2", "N3", "N4", "R"};
    std::string text = "# Hypnogram of " + origin + ": one stage per 30-s epoch from the recording's start\n";
    // A code's value is its index in kNames, so the order there must match the stage codes; 6 and
    // above print as "?".
    for (uint8_t c : stages)
        text += std::string(c < 6 ? kNames[c] : "?") + "\n";
    return text;
}

} // namespace nvstudy
