// An EDF+ file written by EDFlib, the independent EDF writer, for the
// hypnogram tests: one saturation signal "SpO2" (%) at 1 Hz for `seconds`
// (EDFlib needs a signal), starting `late` seconds (-60 to 1799) after
// 2026-01-15 22:30:00, and the annotations: onset and duration in EDFlib's 100 us
// units (-1: no duration) and the text.
#pragma once

#include <edflib.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace edfplusfixture {

using Annotation = std::tuple<long long, long long, const char *>;

inline void WriteEdfPlus(const std::string &path, int seconds, int late, const std::vector<Annotation> &annotations)
{
    int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, 1);
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, edf_set_startdatetime(h, 2026, 1, 15, 22, (1800 + late) / 60, (1800 + late) % 60));
    ASSERT_EQ(0, edf_set_samplefrequency(h, 0, 1));
    ASSERT_EQ(0, edf_set_physical_maximum(h, 0, 100));
    ASSERT_EQ(0, edf_set_physical_minimum(h, 0, 0));
    ASSERT_EQ(0, edf_set_digital_maximum(h, 0, 32767));
    ASSERT_EQ(0, edf_set_digital_minimum(h, 0, -32768));
    ASSERT_EQ(0, edf_set_label(h, 0, "SpO2"));
    ASSERT_EQ(0, edf_set_physical_dimension(h, 0, "%"));
    double v = 96;
    for (int s = 0; s < seconds; ++s)
        ASSERT_EQ(0, edfwrite_physical_samples(h, &v));
    for (const auto &[onset, duration, text] : annotations)
        ASSERT_EQ(0, edfwrite_annotation_utf8(h, onset, duration, text));
    ASSERT_EQ(0, edfclose_file(h));
}

} // namespace edfplusfixture
