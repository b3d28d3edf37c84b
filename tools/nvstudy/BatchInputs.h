// The nights of one `nvstudy analyze` run: what its arguments name (studies,
// EDF and EDF+ files, folders of them) or what a sample list names, in the
// order given (a folder's entries by name). Main thread, before the batch
// starts.
#ifndef NVSTUDY_BATCH_INPUTS_H
#define NVSTUDY_BATCH_INPUTS_H

#include <string>
#include <vector>

namespace nvstudy {

struct NightInput {
    std::string id;        // the night's name in its line and in the cohort table
    std::string recording; // an EDF file or a study, as named
    bool edf = false;      // recording is an EDF file, imported before it is analysed
    std::string hypnogram; // a hypnogram or scored-events file to stage the night with, or ""
    std::string lightsOff; // the figures' window from a sample list, or ""
    std::string lightsOn;
};

// True when the file begins as an EDF header does (version "0" padded to 8
// bytes).
bool LooksLikeEdf(const std::string &path);

// The nights the arguments name: a file is an EDF by its name (".edf", any
// case) or its first bytes, else a study; a folder gives every EDF and study
// in it (a study made from an EDF beside it counts once, as the EDF), with
// recursive its subfolders' too (symbolic links to folders are not
// followed). "" when done, else the error line (a folder that holds none).
std::string CollectNights(const std::vector<std::string> &args, bool recursive, std::vector<NightInput> *pNights);

// The nights of the sample list at path. "" when done, else the error line.
std::string NightsFromList(const std::string &path, std::vector<NightInput> *pNights);

} // namespace nvstudy

#endif
