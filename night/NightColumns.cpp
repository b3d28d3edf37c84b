// The cohort table's figure columns of one night.
#include "NightColumns.h"

#include <cstdio>

namespace nvnight {

namespace {

// Turns one night's summary into named text cells for a table row. The epoch cells are filled for
// every night, the saturation cells share one gate and the pulse cell has its own, so a figure
// that is not known becomes an empty cell and not a zero.
std::string Number(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

} // namespace

std::vector<FigureColumn> NightFigureColumns(const EpochTable &table, const NightSummary &night)
{
    const OximetryFigures &o = night.oximetry;
    const bool sat = night.hasTrace && o.hasValues;
    // Seconds to hours: 27000 valid seconds become 7.5, written as 7.500.
    const double validHours = static_cast<double>(o.validSeconds) / 3600.0;
    return {
        {"epochs", std::to_string(night.epochs)},
        {"epochSeconds", std::to_string(table.epochSeconds)},
        {"validHours", sat ? Number(validHours, 3) : ""},
        {"meanSpO2", sat ? Number(o.mean, 2) : ""},
        {"lowestSpO2", sat ? Number(o.lowest, 2) : ""},
        {"t90Minutes", sat ? Number(o.minutesBelow, 2) : ""},
        {"odi3PerHour", sat ? Number(o.odi3, 2) : ""},
        {"odi4PerHour", sat ? Number(o.odi4, 2) : ""},
        {"pulseMean", night.hasPulse ? Number(night.pulseMean, 2) : ""},
    };
}

} // namespace nvnight
