// An epoch file with the clock of its study.
#include "EpochFileAccess.h"

#include "StudyClock.h"

#include <sys/stat.h>

namespace nvstudy {

using namespace nvnight;

std::string ReadEpochTable(const std::string &path, const std::string &study, EpochTable &table, std::string *pNote)
{
    std::string recorded;
    std::string why = ReadEpochFile(path, table, &recorded);
    if (!why.empty())
        return why;
    std::string base = study.empty() ? StudyBesideEpochFile(path) : study;
    if (base.empty() && !recorded.empty()) {
        struct stat st {};
        if (::stat((recorded + ".eeg").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            base = recorded;
        } else {
            if (pNote != nullptr)
                *pNote = path + ": its study " + recorded + " is not there (" + recorded +
                         ".eeg: file not found); clock times are left out (give --study STUDY)";
            return std::string();
        }
    }
    if (base.empty()) {
        if (pNote != nullptr)
            *pNote = path + ": no study beside it and none recorded in it; clock times are left out (give --study "
                            "STUDY)";
        return std::string();
    }
    why = ReadStudyClock(base, table);
    if (!why.empty() && !study.empty())
        return why;
    if (!why.empty() && pNote != nullptr)
        *pNote = why + "; clock times are left out";
    return std::string();
}

} // namespace nvstudy
