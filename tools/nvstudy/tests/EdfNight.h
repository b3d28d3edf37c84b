// A made EDF night for the batch tests: SpO2, pulse and position at 1/s,
// and an EEG at eegRate/s unless it is 0, in 1-second records; seed varies
// the data (not the header).
#pragma once

#include "EdfTestFile.h"

#include <string>

inline std::string EdfNight(int seconds, int seed, int eegRate = 8)
{
    edftest::File f;
    f.recording = "Startdate 15-JAN-2026 X X X";
    f.records = seconds;
    f.signals = {{"SpO2", "", "%", "0", "100", "0", "1000", 1},
                 {"Pulse", "", "bpm", "20", "250", "-32768", "32767", 1},
                 {"Position", "", "", "0", "4", "0", "4", 1}};
    if (eegRate > 0)
        f.signals.push_back({"EEG C3", "", "uV", "-500", "500", "-2048", "2047", eegRate});
    std::string bytes = f.Build();
    const size_t header = 256 * (f.signals.size() + 1);
    for (size_t i = header + 1; seed && i < bytes.size(); i += 2 * 11)
        bytes[i] = static_cast<char>(bytes[i] ^ seed);
    return bytes;
}
