// The cohort table of a batch: one CSV row per night, the night's id and
// study, then its figures (nvnight::NightFigureColumns, the columns of
// `nvstudy report --csv`), then "error", empty for a night that succeeded.
// A night that failed has its error and empty figures. Also the window of
// the figures that a sample list's lights-off and lights-on times set.
// Pure functions; any thread.
#ifndef NVSTUDY_COHORT_TABLE_H
#define NVSTUDY_COHORT_TABLE_H

#include "EpochTable.h"
#include "NightColumns.h"

#include <string>
#include <vector>

namespace nvstudy {

struct CohortRow {
    std::string id;
    std::string study;
    std::vector<nvnight::FigureColumn> figures; // empty for a failed night
    std::string error;                          // "" for a night that succeeded
};

// The table as CSV text (cells as EpochTableText's CsvCell quotes them). The figure columns are those of the first row that
// has figures (a row's figures are placed by name), else emptyColumns.
std::string CohortCsv(const std::vector<CohortRow> &rows, const std::vector<nvnight::FigureColumn> &emptyColumns);

// Narrows the table to the window from lights off to lights on, each a
// local clock time of the study, "HH:MM[:SS]" (the first such time from the
// recording's start on) or "YYYY-MM-DD HH:MM[:SS]"; either may be "". The
// figures then begin at the lights-off epoch and end with the epoch that
// holds lights on. "" when done, else why not (no clock, a time that is no
// time or lies outside the recording, lights on before lights off).
std::string ApplyLightsWindow(nvnight::EpochTable &table, const std::string &lightsOff, const std::string &lightsOn);

} // namespace nvstudy

#endif
