// Loading a night for `nvstudy report`, `events` and `epochs`: the epoch
// table with the clock of its study (ReadEpochTable) and the study's
// lights-on note, which ends the analysis window. Main thread.
#ifndef NVSTUDY_NIGHT_LOAD_H
#define NVSTUDY_NIGHT_LOAD_H

#include "Args.h"
#include "EpochTable.h"

#include <string>

namespace nvstudy {

using namespace nvnight;

// The first lights-on note of the study at base (a note whose
// "Data.Lights_On/Off" item is "Lights On", or whose text is a spelling of
// lights on, such as an EDF+ annotation "Lights on") at or after the grid's
// zero stamp, else the first one at all, into table.hasLightsOn and
// table.lightsOnStamp. A study without a notes file has none. "" when done,
// else why the notes could not be read.
std::string ReadLightsOnNote(const std::string &base, EpochTable &table);

// The epoch file at path, the clock of its study (study, or the one beside
// the file) and its lights-on note. "" when done, else the error line; notes
// for the user (a study that cannot be read beside the file) go to stderr.
std::string LoadNight(const std::string &path, const std::string &study, EpochTable &table);

// The one positional argument: the epoch file, or the study whose epoch
// file is meant, into *pPath; "" or the error line (EpochFileOf).
std::string EpochFileArgument(const CArgs &args, std::string *pPath);

// The night a command's arguments name: the epoch file of the one
// positional argument (EpochFileArgument) into *pPath, loaded by LoadNight
// with the clock of --study when given. "" when done, else the error line.
std::string LoadNightOfArguments(const CArgs &args, std::string *pPath, EpochTable &table);

// Standard output; a failed write is reported when the command ends.
void PrintOut(const std::string &text);

} // namespace nvstudy

#endif
