// Reading an epoch file through the epoch file component: the component's
// reader gives the file as a table, taken over here as an EpochTable.
#include "EpochFileAccess.h"

#include "ComScope.h"

#include <EpochFileReader.h>
#include <objbase.h>

#include <StudyGraph.h>

#include <cctype>
#include <cstdio>

namespace nvstudy {

using namespace nvnight;

namespace {

// "night.epo: the epoch file does not exist" (the value goes to the trace).
std::string ReadError(const std::string &path, HRESULT hr)
{
    if (hr == NV_EPOCH_E_NOTAFILE)
        return NvEpochNotAFileText(path);
    std::string text = NvEpochFileErrorText(hr);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (!text.empty() && text.compare(0, 3, "COM") != 0)
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    nvhost::TraceFailure(path + ": " + text, hr);
    return path + ": " + text;
}

// The first element of a kind.
const CEpochElementTable *FirstOfKind(const CEpochFileTable &file, LONG kind)
{
    for (const CEpochElementTable &e : file.elements)
        if (e.kind == kind)
            return &e;
    return nullptr;
}

// The component's table as the commands' table: the grid, the staging and
// mark values, and the channels in file order.
void TakeOver(const CEpochFileTable &file, EpochTable &table)
{
    table.epochSeconds = file.epochSeconds;
    table.epochCount = file.epochCount;
    table.currentEpoch = file.currentEpoch;
    table.startStamp = file.startTime;
    table.zeroTime = file.zeroTime;
    table.zeroEpoch = file.zeroEpoch;
    table.stagingSet = file.stagingSet;
    const CEpochElementTable *stages = file.SelectedStagingSet();
    if (stages == nullptr)
        stages = FirstOfKind(file, NV_EPOCH_ELEMENT_STAGING_SET);
    if (stages != nullptr)
        table.stages = stages->stages;
    const CEpochElementTable *marks = file.Find(NV_EPOCH_ELEMENT_MARK_LIST, file.markList);
    if (marks == nullptr)
        marks = FirstOfKind(file, NV_EPOCH_ELEMENT_MARK_LIST);
    if (marks != nullptr)
        table.marks = marks->marks;
    table.channels.clear();
    for (const CEpochElementTable &e : file.elements) {
        if (!e.IsChannel())
            continue;
        EpochChannel c;
        c.name = e.name;
        c.kind = e.kind;
        c.parameter = e.parameter;
        c.calculation = e.calculation;
        c.flag = e.flag;
        c.hasValues = true;
        c.values = e.values;
        c.rowLength = e.rowLength;
        c.seconds = e.detail;
        c.fill = NV_EPOCH_FILL_SHORT;
        table.channels.push_back(std::move(c));
    }
}

} // namespace

std::string ReadEpochFile(const std::string &path, EpochTable &table, std::string *pStudyPath)
{
    table = EpochTable();
    table.path = path;
    const CComScope com;
    // The component of this build is registered when the hive has none.
    std::string note, why;
    if (FAILED(nvhost::PrepareModules(nvhost::kNeedEpochStore, &note, &why)))
        return path + ": " + why;
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    CEpochFileTable file;
    const HRESULT hr = NvReadEpochFile(path, file);
    if (FAILED(hr))
        return ReadError(path, hr);
    TakeOver(file, table);
    if (pStudyPath != nullptr)
        *pStudyPath = file.studyPath;
    return std::string();
}

} // namespace nvstudy
