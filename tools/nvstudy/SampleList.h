// A cohort's sample list: a tab-separated file with one night per line,
// columns id, recording and optionally a hypnogram or scored-events file,
// lights-off and lights-on times. A first line whose first cell is "id"
// names the columns (any order, names below); without it the columns are in
// that order. Blank lines and lines starting with "#" are skipped; relative
// paths are taken from the list's folder. Pure functions; any thread.
#ifndef NVSTUDY_SAMPLE_LIST_H
#define NVSTUDY_SAMPLE_LIST_H

#include <cstddef>
#include <string>
#include <vector>

namespace nvstudy {

struct SampleNight {
    std::string id;
    std::string recording; // an EDF or a study, resolved against the list's folder
    std::string hypnogram; // "" when the list has none for the night
    std::string lightsOff; // as written in the list; "" when none
    std::string lightsOn;
    size_t line = 0;       // the list's line, from 1
};

// Reads the list at path into *pNights (in the tool, BatchInputs.cpp). "" when done, else one line naming
// the file, the line and the cause (a missing id or recording, an id given
// twice, an unknown column name, a line of more cells than columns). A
// recording that is not there is not the list's fault: the night fails on
// its own later.
std::string ReadSampleList(const std::string &path, std::vector<SampleNight> *pNights);

// The same from the list's text, with relative paths taken from folder.
std::string ParseSampleList(const std::string &text, const std::string &name, const std::string &folder,
                            std::vector<SampleNight> *pNights);

} // namespace nvstudy

#endif
