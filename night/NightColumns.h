// The night's figures as named columns: one row of the cohort table that
// `nvstudy report --csv` prints, in column order. The names are the keys of
// `report --json`, nested keys joined (stageMinutes.W is "stageMinutesW").
// Pure functions; any thread.
#ifndef NVNIGHT_NIGHT_COLUMNS_H
#define NVNIGHT_NIGHT_COLUMNS_H

#include "EpochTable.h"
#include "NightReport.h"

#include <string>
#include <vector>

namespace nvnight {

struct FigureColumn {
    std::string name;  // the column name (the report --json key, e.g. "odi3PerHour")
    std::string value; // the value as plain text for CSV: a number, a word, "" when not known
};

// Every figure of `nvstudy report --csv` for one night, in column order, without the
// study name and id columns, which the caller puts in front.
std::vector<FigureColumn> NightFigureColumns(const EpochTable &table, const NightSummary &night);

} // namespace nvnight

#endif
