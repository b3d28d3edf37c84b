// The night's figures and events as documents: the report's JSON object,
// the cohort table's CSV, and the event list as CSV or JSON. All of them
// are made from one NightSummary, so that the list and the figures count
// the same events. Pure functions; any thread.
#ifndef NVNIGHT_NIGHT_OUTPUT_H
#define NVNIGHT_NIGHT_OUTPUT_H

#include "NightColumns.h"

#include <string>
#include <vector>

namespace nvnight {

// The study's name: its base path's file name, else the epoch file's name
// without ".epo".
std::string NightStudyName(const EpochTable &table);

// The window's ends as ISO 8601 local times; "" without the study's clock.
std::string WindowStartText(const EpochTable &table, const NightSummary &night);
std::string WindowEndText(const EpochTable &table, const NightSummary &night);

// One JSON object with every figure: "file", "study", then the keys of
// NightFigureColumns, nested where they belong together, then "notes". Each
// line after the first is indented by `indent` spaces more than the
// object's braces; no line end after the closing brace.
std::string NightFiguresJson(const EpochTable &table, const NightSummary &night, int indent = 0);

// The cohort table: the header "study,file,<figure columns>" and one row.
std::string NightCsvHeader(const EpochTable &table, const NightSummary &night);
std::string NightCsvRow(const EpochTable &table, const NightSummary &night);

// The events of the window, one row each: the header, then the rows.
std::string NightEventsCsv(const EpochTable &table, const NightSummary &night);
// The same as one JSON document with the window and the counts.
std::string NightEventsJson(const EpochTable &table, const NightSummary &night);

} // namespace nvnight

#endif
