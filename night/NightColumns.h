// The night's figures as the columns of a cohort table: the same figures,
// names and values that `nvstudy report --csv` prints for one night, in
// column order, without the study name and id columns, which the caller puts
// in front. Pure; any thread.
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

std::vector<FigureColumn> NightFigureColumns(const EpochTable &table, const NightSummary &night);

} // namespace nvnight

#endif
