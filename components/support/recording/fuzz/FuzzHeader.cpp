// Feeds arbitrary bytes to the study file reader: Open, then the settings
// string through a loading archive as the study reader reads it, then the
// key-tree parse of the text.
#include "EegFile.h"

#include <Item.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string path = [] {
        char tmpl[] = "/tmp/nvrecording-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        return std::string(tmpl);
    }();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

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
