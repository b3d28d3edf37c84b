// An EDF night made ready for the analysis: the channels the analysis uses
// (oxygen saturation, pulse rate, body position) imported at the highest of
// their own rates into a study beside the EDF, or in a folder of the
// caller's, named after the EDF ("night.edf" gives the study
// "night.edf.eeg", ...). Beside the study, "night.edf.source" records the
// EDF it came from (size, modification time and a digest of its header) and
// a digest of the study's files, so that a later run reuses the import while
// the EDF is unchanged and the study is what the import wrote, and imports
// again otherwise. The import is a copy that can always be made again, so
// neither it nor the record is flushed to disk (that saves seven waits for
// the disk a night); after a crash the digest tells a lost or half-written
// import, which is then made again. Any thread; one call per EDF at a time
// (the call holds an advisory lock on the EDF while it checks and imports).
#ifndef NVSTUDY_EDF_INTAKE_H
#define NVSTUDY_EDF_INTAKE_H

#include <string>
#include <vector>

namespace nvstudy {

struct EdfIntake {
    std::string study;   // the study's base path
    bool reused = false; // an earlier import of the same EDF was taken
    // What this run's import said of the EDF (signals left out for their
    // unit, implausible values, nothing to analyse), one line each, naming
    // the EDF; empty when an earlier import was reused.
    std::vector<std::string> notes;
};

// The study an EDF is imported into: outDir (or the EDF's folder) with the
// EDF's file name as the base name.
std::string StudyForEdf(const std::string &edf, const std::string &outDir);

// Imports edf unless an import of the same EDF is there. "" when done, else
// the error line (nothing is written then; a study of that name that is no
// import of this EDF is left alone and refused).
std::string TakeInEdf(const std::string &edf, const std::string &outDir, EdfIntake *pIntake);

} // namespace nvstudy

#endif
