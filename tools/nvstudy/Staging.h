// Staging an epoch file: a hypnogram (a file, or the stage annotations in
// the study's own notes) placed onto the file's grid by time from the
// recording's start, written as a staging set through the epoch file
// component and selected in the file's root. The recording's start and the
// clock of each epoch come from the study. Each call opens and closes what it
// uses (the epoch file is held exclusively while it is written); any thread,
// one call per epoch file at a time.
#ifndef NVSTUDY_STAGING_H
#define NVSTUDY_STAGING_H

#include <cstdint>
#include <string>
#include <vector>

namespace nvstudy {

struct StageImportOptions {
    std::string format;     // "" (recognise from the file), "edf", "xml" or "text"
    std::string setName;    // "" : named after the hypnogram's file
    double textEpochSeconds = 30; // epoch length of a text hypnogram
};

// Reads the hypnogram, places its stages onto the epoch file's grid (the
// recording's start taken from the study at studyBase), writes them as a
// staging set and selects it. Returns "" when done, else the one error line.
// Lines for the user that are not errors (unknown stage names, ...) are
// appended to *pNotes, the last saying what was written.
std::string StageEpochFile(const std::string &epochFile, const std::string &studyBase, const std::string &hypnogram,
                           const StageImportOptions &options, std::vector<std::string> *pNotes);
// The same from the stage annotations in the study's own notes (an EDF+
// import keeps them); "" and *pStaged = false when the notes carry no stages.
// A staging set selected since (other than the writer's default set and
// the notes' own) stays selected: then nothing is written and a note says so.
std::string StageEpochFileFromNotes(const std::string &epochFile, const std::string &studyBase, bool *pStaged,
                                    std::vector<std::string> *pNotes);

// What a staging wrote.
struct StagingResult {
    std::string setName;
    std::vector<uint8_t> codes; // one per epoch, from epoch 1
    long epochSeconds = 0;
};

// StageEpochFile with what was written in *pResult instead of a last note.
std::string ImportStages(const std::string &epochFile, const std::string &studyBase, const std::string &hypnogram,
                         const StageImportOptions &options, std::vector<std::string> *pNotes, StagingResult *pResult);

// The staging sets of an epoch file as a table of minutes per stage, the
// selected one marked. "" when done, else the error line.
std::string ListStagingSets(const std::string &epochFile, std::string *pOut);

// The number of notes of the study at base that are sleep stages; 0 when it
// has no notes file or it cannot be read.
size_t CountStageNotes(const std::string &studyBase);

// "W 12.0, N2 30.5, not staged 1.0 min": the minutes of each code that
// occurs, in code order.
std::string StageMinutesText(const std::vector<uint8_t> &codes, long epochSeconds);

} // namespace nvstudy

#endif
