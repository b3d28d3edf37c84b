// Arbitrary bytes as a ".erd" file: the parser either refuses them or gives
// blocks that lie inside the bytes; every value of every block is read.
#include "StudyFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nvds::ErdContents erd;
    if (FAILED(nvds::ParseErd(data, size, erd)))
        return 0;
    volatile uint32_t sum = 0;
    for (const nvds::ErdChannel &ch : erd.channels)
        for (const nvds::ErdBlock &b : ch.blocks) {
            size_t element = ch.kind == nvds::kBlockSamples ? 4 : 8;
            for (uint64_t i = 0; i < b.count; ++i)
                sum = sum + nvds::GetU32(data + b.offset + i * element);
        }
    return 0;
}
