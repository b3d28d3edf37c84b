/* CRefTime: a REFERENCE_TIME (100 ns units) with millisecond helpers.
 * A plain value; no state beyond the count, any thread. */
#ifndef NV_REFTIME_H
#define NV_REFTIME_H

#include "strmif.h"

/* Widens before multiplying: 300000 ms gives 3000000000 units, which would overflow a signed
   32-bit product. */
#define MILLISECONDS_TO_100NS_UNITS(lMs) (((LONGLONG)(lMs)) * 10000)
const LONGLONG MILLISECONDS = 1000;
const LONGLONG NANOSECONDS = 1000000000;
const LONGLONG UNITS = NANOSECONDS / 100;
const LONGLONG MAX_TIME = 0x7FFFFFFFFFFFFFFFLL;

class CRefTime {
public:
    REFERENCE_TIME m_time;

    CRefTime() : m_time(0) {}
    CRefTime(LONG msecs) : m_time(MILLISECONDS_TO_100NS_UNITS(msecs)) {}
    CRefTime(REFERENCE_TIME rt) : m_time(rt) {}
    operator REFERENCE_TIME() const { return m_time; }
    CRefTime &operator=(const CRefTime &rt) = default;
    CRefTime(const CRefTime &rt) = default;
    /* Takes raw 100 ns units, even from a LONG: assigning (LONG)5 stores 5, whereas constructing
       from (LONG)5 stores 50000. */
    CRefTime &operator=(const LONGLONG ll)
    {
        m_time = ll;
        return *this;
    }
    CRefTime &operator+=(const CRefTime &rt)
    {
        m_time += rt.m_time;
        return *this;
    }
    CRefTime &operator-=(const CRefTime &rt)
    {
        m_time -= rt.m_time;
        return *this;
    }
    /* The divisor is 10000000 / 1000 = 10000 and the division truncates toward zero, so 19999
       units give 1 ms; a 32-bit result covers about 24 days. */
    LONG Millisecs() const { return (LONG)(m_time / (UNITS / MILLISECONDS)); }
    LONGLONG GetUnits() const { return m_time; }
};

#endif /* NV_REFTIME_H */
