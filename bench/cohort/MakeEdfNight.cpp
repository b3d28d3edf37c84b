// nvmakeedf OUT.edf [--hours H] [--eeg-rate R] [--seed N]: writes a made
// night as a plain EDF for the benchmarks and the cohort examples: 1-second
// records of oxygen saturation, pulse rate and body position at 1/s (with
// desaturation dips and position changes) and one EEG signal at R/s
// (default 256; 0 leaves it out). The same options give the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Cuts or pads to exactly width bytes. Readers find header fields by fixed offset, so one field of
// another length would shift all that follow.
std::string Field(const std::string &text, size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    return f;
}

// The limits are text because they go into the header as they stand. The digital() calls in main
// repeat them as numbers, so change both together.
struct Signal {
    const char *label, *dimension, *physMin, *physMax;
    int rate;
};

} // namespace

int main(int argc, char **argv)
{
    const char *out = nullptr;
    double hours = 8;
    int eegRate = 256;
    unsigned seed = 1;
    // An unknown option, a missing value or a second file name clears out and sets argc to 0,
    // which ends the loop and leads to the usage message.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hours") && i + 1 < argc)
            hours = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--eeg-rate") && i + 1 < argc)
            eegRate = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (!out && argv[i][0] != '-')
            out = argv[i];
        else
            out = nullptr, argc = 0;
    }
    // Rounding absorbs the decimals lost in the option text: 5 seconds passed as 0.001389 hours
    // gives 5.0004, so 5 records.
    const long records = std::lround(hours * 3600);
    if (!out || records < 1 || eegRate < 0 || eegRate > 4096) {
        std::fprintf(stderr, "usage: nvmakeedf OUT.edf [--hours H] [--eeg-rate R] [--seed N]\n");
        return 2;
    }
    std::vector<Signal> signals = {{"SpO2", "%", "0", "100", 1}, {"Pulse", "bpm", "0", "250", 1},
                                   {"Position", "", "0", "5", 1}};
    if (eegRate > 0)
        signals.push_back({"EEG C3-A2", "uV", "-500", "500", eegRate});
    const size_t ns = signals.size();
    // The fixed part adds up to 256 bytes and each signal adds 256 more, so four signals give a
    // header size of 1280.
    std::string h = Field("0", 8) + Field("X X X X", 80) + Field("Startdate 15-JAN-2026 X X X", 80) +
                    Field("15.01.26", 8) + Field("22.30.00", 8) + Field(std::to_string(256 * (ns + 1)), 8) +
                    Field("", 44) + Field(std::to_string(records), 8) + Field("1", 8) + Field(std::to_string(ns), 4);
    // Each field is written for all signals before the next field starts, so these loops must keep
    // their order.
    for (const Signal &s : signals) h += Field(s.label, 16);
    for (size_t i = 0; i < ns; ++i) h += Field("", 80);
    for (const Signal &s : signals) h += Field(s.dimension, 8);
    for (const Signal &s : signals) h += Field(s.physMin, 8);
    for (const Signal &s : signals) h += Field(s.physMax, 8);
    for (size_t i = 0; i < ns; ++i) h += Field("-32768", 8);
    for (size_t i = 0; i < ns; ++i) h += Field("32767", 8);
    for (size_t i = 0; i < ns; ++i) h += Field("", 80);
    for (const Signal &s : signals) h += Field(std::to_string(s.rate), 8);
    for (size_t i = 0; i < ns; ++i) h += Field("", 32);
    FILE *f = std::fopen(out, "wb");
    if (!f) {
        std::perror(out);
        return 1;
    }
    std::fwrite(h.data(), 1, h.size(), f);
    // Maps lo to -32768 and hi to 32767, clamping beyond: 96 on a scale of 0 to 100 becomes 30146.
    auto digital = [](double v, double lo, double hi) {
        const double d = -32768 + (v - lo) * 65535 / (hi - lo);
        return static_cast<int16_t>(std::lround(std::fmin(32767, std::fmax(-32768, d))));
    };
    std::vector<int16_t> record;
    uint32_t noise = seed * 2654435761u + 1;
    for (long r = 0; r < records; ++r) {
        record.clear();
        // A dip of 5 % for 40 s every 7 to 9 minutes, a slow swing besides.
        const long period = 420 + (seed * 37 + r / 1000 * 13) % 120;
        // Half a sine wave: 0 at the start, 5 after 20 s. It lowers the saturation and raises the
        // pulse.
        const double dip = (r % period) < 40 ? 5.0 * std::sin(3.14159265 * (r % period) / 40.0) : 0.0;
        const double spo2 = 96.0 + 0.8 * std::sin(r / 900.0 + seed) - dip;
        const double pulse = 62 + 6 * std::sin(r / 1300.0 + seed) + dip;
        // Changes every 30 minutes within 1 to 4; seed 1 starts at 2.
        const double position = 1 + ((r / 1800 + seed) % 4);
        // Samples must follow the order of signals in the header.
        record.push_back(digital(spo2, 0, 100));
        record.push_back(digital(pulse, 0, 250));
        record.push_back(digital(position, 0, 5));
        // Values run from -8192 to 8191, about 125 uV either way.
        for (int k = 0; k < eegRate; ++k) {
            noise = noise * 1664525u + 1013904223u;
            record.push_back(static_cast<int16_t>((noise >> 16) & 0x3fff) - 0x2000);
        }
        std::fwrite(record.data(), sizeof(int16_t), record.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
