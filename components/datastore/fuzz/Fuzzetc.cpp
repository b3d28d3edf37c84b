// Arbitrary bytes as a ".etc" file: refused, or parsed into contents that
// build back into bytes that parse again with the same counts.
#include "StudyFiles.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nvds::EtcContents etc;
    if (FAILED(nvds::ParseEtc(data, size, etc)))
        return 0;
    nvds::EtcContents again;
    std::string built = nvds::BuildEtc(etc);
    if (FAILED(nvds::ParseEtc(reinterpret_cast<const uint8_t *>(built.data()), built.size(), again)))
        std::abort();
    if (again.channels.size() != etc.channels.size() || again.ranges.size() != etc.ranges.size())
        std::abort();
    return 0;
}
