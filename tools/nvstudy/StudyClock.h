// The clock of the study behind an epoch file: the study's sampling rate,
// time zone and the clock time of each epoch's start stamp, read through the
// study data store. Called on the main thread; initialises COM for the call.
#ifndef NVSTUDY_STUDY_CLOCK_H
#define NVSTUDY_STUDY_CLOCK_H

#include "EpochTable.h"

#include <string>

namespace nvstudy {

using namespace nvnight;

// The study that an epoch file belongs to: the file's path without ".epo"
// (or with it taken off), when its ".eeg" file is there; else "".
std::string StudyBesideEpochFile(const std::string &epochFile);

// Fills the table's sampling rate, samples per epoch, zone, study and the
// clock of every epoch from the study at base. "" when done, else the error
// line (the table's clock then stays empty).
std::string ReadStudyClock(const std::string &base, EpochTable &table);

} // namespace nvstudy

#endif
