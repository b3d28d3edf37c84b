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
    // A folder of its own for the input and the study, in the temporary
    // folder the environment names (TMPDIR, else /tmp), removed at exit.
    static std::string folder;
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nvedf-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return std::string();
        folder = pattern;
        std::atexit([] {
            unlink((folder + "/in.edf").c_str());
            rmdir(folder.c_str());
        });
        return folder;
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
