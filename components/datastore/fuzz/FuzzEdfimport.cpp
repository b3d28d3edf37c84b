// Arbitrary bytes as an EDF file through the whole import: refused with a
// line that names the file, or a study written; either way no crash, and a
// refused file leaves no study behind.
#include "EdfImport.h"

#include <cstdlib>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A folder of its own for the input and the study, removed at exit.
    static char folder[] = "/tmp/nvedf-fuzz-XXXXXX";
    static const std::string dir = [] {
        if (mkdtemp(folder) == nullptr)
            return std::string();
        std::atexit([] {
            unlink((std::string(folder) + "/in.edf").c_str());
            rmdir(folder);
        });
        return std::string(folder);
    }();
    if (dir.empty())
        return 0;
    const std::string edf = dir + "/in.edf", study = dir + "/study";
    std::FILE *f = std::fopen(edf.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    NvEdfImportResult result;
    HRESULT hr = NvImportEdf(edf, study, NvEdfImportOptions(), &result);
    if (FAILED(hr) && (result.error.compare(0, edf.size(), edf) != 0 || access((study + ".erd").c_str(), F_OK) == 0))
        std::abort();
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"})
        unlink((study + ext).c_str());
    return 0;
}
