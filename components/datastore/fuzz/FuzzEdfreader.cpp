// Arbitrary bytes as an EDF file: refused with a message, or every data
// record read (annotations parsed) up to the count the header gives, which
// the file's size must bear out.
#include "EdfReader.h"

#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("edf", 0);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    {
        nvedf::CEdfReader reader;
        if (!reader.Open("/proc/self/fd/" + std::to_string(fd))) {
            if (reader.Error().empty())
                std::abort();
        } else {
            const nvedf::EdfHeader &h = reader.Header();
            if (h.headerBytes + (uint64_t)h.recordCount * 2 * h.samplesPerRecord != size)
                std::abort();
            std::vector<nvedf::EdfAnnotation> annotations;
            int64_t onset = 0, records = 0;
            while (reader.NextRecord(&onset, annotations))
                ++records;
            if (reader.Error().empty() && records != h.recordCount)
                std::abort();
        }
    }
    close(fd);
    return 0;
}
