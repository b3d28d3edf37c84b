// CSyntheticNight: the values of a made-up night, the same for the same
// seed. Every value is a pure function of (seed, channel, sample index), so
// channels can be produced in blocks of any size and in any order, with no
// allocation while filling. Used by `nvstudy make` on one thread.
#ifndef NVSTUDY_SYNTHETIC_NIGHT_H
#define NVSTUDY_SYNTHETIC_NIGHT_H

#include <guiddef.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nvstudy {

// splitmix64: the tool's own generator (one step of the sequence).
inline uint64_t SplitMix64(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct SynthChannel {
    std::string label;
    GUID waveType;
    std::string unit;
};

class CSyntheticNight {
public:
    enum Channel { eeg, dc, spo2, pulse, position, co2, channelCount };

    // A night of nSamples recorded samples at dRate samples per second.
    CSyntheticNight(uint64_t seed, double dRate, int64_t nSamples);

    // The wave channels, in the order of the Channel values.
    static const std::vector<SynthChannel> &Channels();

    // Values of one channel for samples first .. first + n - 1.
    void Fill(int channel, int64_t first, size_t n, float *out) const;
    float Value(int channel, int64_t sample) const;

    struct Event {
        double start; // seconds of recorded time
        double length;
        double depth;
    };
    const std::vector<Event> &Dips() const { return m_dips; }
    const std::vector<Event> &DropOuts() const { return m_dropOuts; }
    // Position changes: start second and code (1 to 5).
    struct Posture {
        double start;
        int code;
    };
    const std::vector<Posture> &Postures() const { return m_postures; }

private:
    double Noise(int channel, int64_t sample) const;
    double DipAt(double t) const;
    bool InDropOut(double t) const;
    int PostureAt(double t) const;

    uint64_t m_seed;
    double m_rate;
    double m_phase[4];
    std::vector<Event> m_dips;
    std::vector<Event> m_dropOuts;
    std::vector<Posture> m_postures;
};

// A plausible hypnogram for a synthetic night: one stage code (0 W, 1 N1,
// 2 N2, 3 N3, 5 R) per 30-s epoch of `seconds` of clock time from the
// recording's start. Awake until a sleep latency of 8 to 25 minutes after
// lightsOff, then cycles of about 90 minutes (N1, N2, deep sleep that
// shortens cycle by cycle, N2, REM that lengthens), now and then a few
// minutes awake between cycles, and awake again from lightsOn. The same
// for the same arguments.
std::vector<uint8_t> SyntheticHypnogram(uint64_t seed, double seconds, double lightsOff, double lightsOn);
constexpr double kSyntheticEpochSeconds = 30;

// The hypnogram as a text hypnogram: a comment line, then one stage name per line.
std::string SyntheticHypnogramText(const std::vector<uint8_t> &stages, const std::string &origin);

} // namespace nvstudy

#endif
