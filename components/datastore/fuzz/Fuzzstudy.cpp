// Arbitrary bytes as the three files of one study: two 32-bit lengths, then
// the ".etc" and ".snc" bytes, the rest being the ".erd". When all three
// parse, the check that they belong together must not read out of bounds.
#include "StudyFiles.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t etcSize = nvds::GetU32(data), sncSize = nvds::GetU32(data + 4);
    if (etcSize > size - 8 || sncSize > size - 8 - etcSize)
        return 0;
    // Separate copies, so a read past one file is caught.
    std::vector<uint8_t> etcBytes(data + 8, data + 8 + etcSize);
    std::vector<uint8_t> sncBytes(data + 8 + etcSize, data + 8 + etcSize + sncSize);
    std::vector<uint8_t> erdBytes(data + 8 + etcSize + sncSize, data + size);
    nvds::EtcContents etc;
    nvds::SncContents snc;
    nvds::ErdContents erd;
    if (FAILED(nvds::ParseEtc(etcBytes.data(), etcBytes.size(), etc)) ||
        FAILED(nvds::ParseSnc(sncBytes.data(), sncBytes.size(), snc)) ||
        FAILED(nvds::ParseErd(erdBytes.data(), erdBytes.size(), erd)))
        return 0;
    nvds::CheckStudy(etc, snc, erd, erdBytes.data());
    return 0;
}
