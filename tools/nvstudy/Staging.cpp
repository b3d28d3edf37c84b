// Staging of epoch files: not part of this build yet.
#include "Staging.h"

namespace nvstudy {

std::string StageEpochFile(const std::string &, const std::string &, const std::string &hypnogram,
                           const StageImportOptions &, std::vector<std::string> *)
{
    return hypnogram + ": staging is not built in";
}

std::string StageEpochFileFromNotes(const std::string &, const std::string &, bool *pStaged,
                                    std::vector<std::string> *)
{
    if (pStaged)
        *pStaged = false;
    return std::string();
}

} // namespace nvstudy
