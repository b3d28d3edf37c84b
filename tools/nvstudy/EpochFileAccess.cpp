// An epoch file with the clock of its study.
#include "EpochFileAccess.h"

#include "StudyClock.h"

namespace nvstudy {

using namespace nvnight;

std::string ReadEpochTable(const std::string &path, const std::string &study, EpochTable &table, std::string *pNote)
{
    std::string why = ReadEpochFile(path, table);
    if (!why.empty())
        return why;
    const std::string base = study.empty() ? StudyBesideEpochFile(path) : study;
    if (base.empty())
        return std::string();
    why = ReadStudyClock(base, table);
    if (!why.empty() && !study.empty())
        return why;
    if (!why.empty() && pNote != nullptr)
        *pNote = why + "; clock times are left out";
    return std::string();
}

} // namespace nvstudy
