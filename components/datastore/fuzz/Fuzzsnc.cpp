// Arbitrary bytes as a ".snc" file: refused, or timers whose stamps go to
// MTimes and back unchanged, and which build back into parseable bytes.
#include "StudyFiles.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nvds::SncContents snc;
    if (FAILED(nvds::ParseSnc(data, size, snc)))
        return 0;
    for (const nvds::TimerModel &t : snc.timers) {
        for (int64_t s : {int64_t(0), t.total / 2, t.total - 1}) {
            if (s < 0 || s >= t.total)
                continue;
            LONG back = -1;
            if (t.StampOf(t.MTimeOf(s), &back) != S_OK || back != s)
                std::abort();
        }
        LONG stamp;
        t.StampOf(INT64_MIN, &stamp);
        t.StampOf(INT64_MAX, &stamp);
    }
    std::string built = nvds::BuildSnc(snc);
    nvds::SncContents again;
    if (FAILED(nvds::ParseSnc(reinterpret_cast<const uint8_t *>(built.data()), built.size(), again)))
        std::abort();
    return 0;
}
