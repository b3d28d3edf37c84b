// Staging an epoch file from a hypnogram or from the stage annotations in
// its study's notes: the stages placed onto the file's epoch grid, written
// as a staging set and selected. Any thread; one call per epoch file at a
// time.
#ifndef NVSTUDY_STAGING_H
#define NVSTUDY_STAGING_H

#include <string>
#include <vector>

namespace nvstudy {

struct StageImportOptions {
    std::string format;            // "" (recognise from the file), "edf", "xml" or "text"
    std::string setName;           // "" : named after the hypnogram's file
    double textEpochSeconds = 30;  // epoch length of a text hypnogram
};

// Reads the hypnogram, places its stages onto the epoch file's grid (the
// recording's start taken from the study at studyBase), writes them as a
// staging set and selects it. Returns "" when done, else the one error line.
// Lines for the user that are not errors are appended to *pNotes.
std::string StageEpochFile(const std::string &epochFile, const std::string &studyBase, const std::string &hypnogram,
                           const StageImportOptions &options, std::vector<std::string> *pNotes);

// The same from the stage annotations in the study's own notes; "" and
// *pStaged = false when the notes carry no stages.
std::string StageEpochFileFromNotes(const std::string &epochFile, const std::string &studyBase, bool *pStaged,
                                    std::vector<std::string> *pNotes);

} // namespace nvstudy

#endif
