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
// (naming the file). *pStudyPath, when given, receives the study path the
// file records ("" when none).
std::string ReadEpochFile(const std::string &path, EpochTable &table, std::string *pStudyPath = nullptr);

// ReadEpochFile, then the study's clock: from study when it is not empty,
// else from the study beside the file, else from the study the file
// records (an analysis with --out writes the file away from its study). A
// study that was named and cannot be read is an error; when no study is
// found, or the one found cannot be read, the clock stays empty and
// *pNote says why.
std::string ReadEpochTable(const std::string &path, const std::string &study, EpochTable &table, std::string *pNote);

} // namespace nvstudy

#endif
