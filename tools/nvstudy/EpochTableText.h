// The epoch table as text: CSV (one row per epoch), JSON (one document with
// the grid) and the per-second traces as CSV or JSON. Pure functions of an
// EpochTable; any thread.
#ifndef NVSTUDY_EPOCH_TABLE_TEXT_H
#define NVSTUDY_EPOCH_TABLE_TEXT_H

#include "EpochTable.h"
#include "TextCells.h"

#include <string>

namespace nvstudy {

using namespace nvnight;

// RealText, CsvCell and JsonString are the night library's (TextCells.h).

// Header "epoch,time,stamp,stage,mark,<channel names>", then one row per
// epoch; a value without a value is an empty cell.
std::string EpochCsv(const EpochTable &table);
// {"file", "grid": {...}, "channels": [...], "epochs": [...]}; no-value is null.
std::string EpochJson(const EpochTable &table);
// Header "epoch,channel,second,value", one row per second of every
// per-second channel; value in percent, empty for a missing second.
std::string SecondsCsv(const EpochTable &table);
// The same as one JSON document: per channel, per epoch, the row of values.
std::string SecondsJson(const EpochTable &table);

} // namespace nvstudy

#endif
