// The tests' own small EDF writer, for what EDFlib does not write (plain
// EDF, EDF+D with record onsets of the test's choosing, broken headers):
// the header fields as texts, each signal's digital samples from a
// function of (signal, sample index), and for EDF+ one annotation signal
// whose bytes per record the test gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace edftest {

struct Signal {
    std::string label, transducer, dimension;
    std::string physMin, physMax, digMin, digMax;
    int samplesPerRecord = 1;
};

// The n-th digital sample of signal s: a pattern that covers the range.
inline int16_t Digital(const Signal &sig, size_t s, int64_t n)
{
    const int lo = std::stoi(sig.digMin), hi = std::stoi(sig.digMax);
    return (int16_t)(lo + (int)((n * 37 + (int64_t)s * 1009) % (hi - lo + 1)));
}

// One TAL: "+onset[\x15duration]\x14text\x14...\x14\0".
inline std::string Tal(const std::string &onset, const std::vector<std::string> &texts,
                       const std::string &duration = "")
{
    std::string t = onset;
    if (!duration.empty())
        t += "\x15" + duration;
    t += "\x14";
    for (const std::string &x : texts)
        t += x + "\x14";
    return t + std::string(1, '\0');
}
// A record's time-keeping TAL.
inline std::string TimeKeeping(const std::string &onset) { return Tal(onset, {""}); }

struct File {
    std::string version = "0", patient = "X X X X", recording = "Startdate X X X X";
    std::string startDate = "15.01.26", startTime = "22.30.00";
    std::string reserved;       // "", "EDF+C" or "EDF+D"
    std::string duration = "1"; // seconds per record
    int records = 4;
    std::vector<Signal> signals;
    // EDF+: the annotation signal's bytes of each record (padded with NULs
    // to annotationSamples * 2 bytes); it is the last signal.
    std::vector<std::string> annotations;
    int annotationSamples = 30;

    bool Plus() const { return reserved.compare(0, 4, "EDF+") == 0; }
    size_t SignalCount() const { return signals.size() + (Plus() ? 1 : 0); }

    static std::string Field(const std::string &text, size_t width)
    {
        std::string f = text.substr(0, width);
        f.resize(width, ' ');
        return f;
    }

    // Offset of signal s's field in the header (widths in header order).
    size_t FieldOffset(const char *name, size_t s) const
    {
        static const struct { const char *name; size_t width; } kFields[] = {
            {"label", 16}, {"transducer", 80}, {"dimension", 8}, {"physMin", 8}, {"physMax", 8},
            {"digMin", 8}, {"digMax", 8}, {"prefilter", 80}, {"samples", 8}, {"reserved", 32}};
        size_t at = 256;
        for (const auto &f : kFields) {
            if (std::string(f.name) == name)
                return at + f.width * s;
            at += f.width * SignalCount();
        }
        return 0;
    }

    std::string Build() const
    {
        std::vector<Signal> all = signals;
        if (Plus())
            all.push_back(Signal{"EDF Annotations", "", "", "-1", "1", "-32768", "32767", annotationSamples});
        std::string h = Field(version, 8) + Field(patient, 80) + Field(recording, 80) + Field(startDate, 8) +
                        Field(startTime, 8) + Field(std::to_string(256 * (all.size() + 1)), 8) + Field(reserved, 44) +
                        Field(std::to_string(records), 8) + Field(duration, 8) + Field(std::to_string(all.size()), 4);
        for (const Signal &s : all) h += Field(s.label, 16);
        for (const Signal &s : all) h += Field(s.transducer, 80);
        for (const Signal &s : all) h += Field(s.dimension, 8);
        for (const Signal &s : all) h += Field(s.physMin, 8);
        for (const Signal &s : all) h += Field(s.physMax, 8);
        for (const Signal &s : all) h += Field(s.digMin, 8);
        for (const Signal &s : all) h += Field(s.digMax, 8);
        for (size_t i = 0; i < all.size(); ++i) h += Field("", 80);
        for (const Signal &s : all) h += Field(std::to_string(s.samplesPerRecord), 8);
        for (size_t i = 0; i < all.size(); ++i) h += Field("", 32);
        for (int r = 0; r < records; ++r) {
            for (size_t s = 0; s < signals.size(); ++s) {
                for (int i = 0; i < signals[s].samplesPerRecord; ++i) {
                    uint16_t v = (uint16_t)Digital(signals[s], s, (int64_t)r * signals[s].samplesPerRecord + i);
                    h.push_back((char)(v & 0xFF));
                    h.push_back((char)(v >> 8));
                }
            }
            if (Plus()) {
                std::string a = (size_t)r < annotations.size() ? annotations[r] : std::string();
                a.resize((size_t)annotationSamples * 2, '\0');
                h += a;
            }
        }
        return h;
    }
};

} // namespace edftest
