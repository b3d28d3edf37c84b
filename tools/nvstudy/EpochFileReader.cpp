// Reading an epoch file through the epoch file component.
#include "EpochFileAccess.h"

namespace nvstudy {

std::string ReadEpochFile(const std::string &path, EpochTable &table)
{
    table.path = path;
    return path + ": the epoch file component is not part of this build";
}

} // namespace nvstudy
