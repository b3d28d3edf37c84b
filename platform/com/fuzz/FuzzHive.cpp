// Arbitrary bytes as a registry hive's text: whatever parses must write
// text that parses again to the same keys and values.
#include "registry_hive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace nvreg;
    CRegHive hive;
    std::string error;
    if (!ParseHive(std::string(reinterpret_cast<const char *>(data), size), hive, error))
        return 0;
    const std::string text = SerializeHive(hive);
    CRegHive again;
    if (!ParseHive(text, again, error))
        std::abort(); // our own text must read back
    if (SerializeHive(again) != text)
        std::abort();
    return 0;
}
