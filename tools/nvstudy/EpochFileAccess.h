// Reading an epoch file for the epoch table commands: the file through the
// epoch file component into an EpochTable, then the clock of its study (the
// study beside it, or the one named). Main thread.
#ifndef NVSTUDY_EPOCH_FILE_ACCESS_H
#define NVSTUDY_EPOCH_FILE_ACCESS_H

#include "EpochTable.h"

#include <string>

namespace nvstudy {

using namespace nvnight;

// The epoch file at path into table. "" when done, else the error line
// (naming the file).
std::string ReadEpochFile(const std::string &path, EpochTable &table);

// ReadEpochFile, then the study's clock: from study when it is not empty,
// else from the study beside the file when there is one. A study that was
// named and cannot be read is an error; one found beside the file that
// cannot be read leaves the clock empty and says why in *pNote.
std::string ReadEpochTable(const std::string &path, const std::string &study, EpochTable &table, std::string *pNote);

} // namespace nvstudy

#endif
