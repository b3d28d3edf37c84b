/* CValueCheck: counts the seconds of a study channel whose values lie
 * outside what its quantity can be (oxygen saturation 0 to 100 %, pulse
 * rate 0 to 300 /min), as an importer writes them: the values at the study
 * rate, range by range. A second counts once however many of its values lie
 * outside; values that are not numbers (no value at that moment) count for
 * nothing. The importers keep the figures in the study's header
 * ("Plausibility", docs/study-header-and-notes.md) so that `nvstudy info`
 * shows them later.
 *
 * The importer owns its checks; one thread. */
#ifndef NV_DATASTORE_VALUECHECK_H
#define NV_DATASTORE_VALUECHECK_H

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

class CKeyTree;

/* The plausible range of a wave type's values; false for a type without one
 * (EEG, DC, position, CO2 and the rest). */
bool NvPlausibleRange(const GUID &waveType, double *pLow, double *pHigh, const char **ppUnit);

class CValueCheck
{
public:
    CValueCheck(const std::string &label, double rate, double low, double high, const char *unit);

    /* A new recorded range that starts at startMTime. */
    void BeginRange(LONGLONG startMTime);
    /* The next count values of the range. */
    void Add(const float *values, size_t count);

    const std::string &Label() const { return m_label; }
    int64_t Seconds() const { return m_seconds; }
    LONGLONG FirstMTime() const { return m_first; } /* start of the first such second */
    LONGLONG LastMTime() const { return m_last; }   /* start of the last one */

    /* Writes the figures as { "Low" = , "High" = , "Unit" = , "Seconds" = ,
     * "First" = MTime, "Last" = MTime } under the channel's label in tree. */
    void Store(CKeyTree &tree) const;

private:
    std::string m_label;
    double m_rate, m_low, m_high;
    const char *m_unit;
    LONGLONG m_rangeStart = 0;
    int64_t m_index = 0;        // values so far in the range
    int64_t m_lastSecond = -1;  // the last second counted, in the range
    int64_t m_seconds = 0;
    LONGLONG m_first = 0, m_last = 0;
};

#endif /* NV_DATASTORE_VALUECHECK_H */
