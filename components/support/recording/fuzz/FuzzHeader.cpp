// Feeds arbitrary bytes to the study file reader: Open, then the settings
// string through a loading archive as the study reader reads it, then the
// key-tree parse of the text.
#include "EegFile.h"

#include <Item.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input lives in a memory file opened by its /proc path, so the
    // reader opens a file by name and nothing is left in any folder.
    static const int fd = memfd_create("nvrecording-fuzz-header", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;

    CHeader header;
    CEegFile file(header);
    file.Open(path.c_str(), 0, nullptr, nullptr); // result not looked at, as by the reader
    try {
        CArchive ar(&file, CArchive::load, 4096);
        CString text;
        ar >> text;
        ar.Close();
        CKeyTree tree;
        tree.FromString(text, -1);
    } catch (CException *e) {
        e->Delete();
    }
    file.Abort();
    return 0;
}
