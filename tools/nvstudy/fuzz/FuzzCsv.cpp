// Arbitrary bytes as an imported CSV: the header, then every row until the
// end or the first bad line. Errors must stay short whatever the cells hold.
#include "CsvReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A memory stream: nothing is written to any folder.
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr)
        return 0;
    nvstudy::CCsvReader reader(f);
    if (reader.ReadHeader()) {
        std::vector<float> row;
        while (reader.NextRow(row))
            if (row.size() != reader.Columns().size())
                std::abort();
    }
    if (reader.Error().size() > 400)
        std::abort();
    std::fclose(f);
    return 0;
}
