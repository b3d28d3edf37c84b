// A night's epoch table with its study's clock and lights-on note.
#include "NightLoad.h"

#include "Commands.h"
#include "EpochFileAccess.h"
#include "NightReport.h"

#include <Item.h>
#include <NoteManager.h>

#include <climits>
#include <cstdio>
#include <sys/stat.h>

namespace nvstudy {

namespace {

// Turns a command's single argument into a loaded night: the argument is resolved to an epoch
// file, its table is read with the study's clock, and the lights-on stamp is added from the notes.
// Functions return an error line, or "" on success, while a wrong number of arguments throws
// CUsageError. Trouble with the notes is only printed to stderr, and the night still loads.
bool IsLightsOnNote(const INote &note)
{
    // When the item exists it decides alone; the text counts only for notes without it.
    const CItem *item = note.GetItem("Data.Lights_On/Off");
    if (item != nullptr)
        return std::string(static_cast<LPCTSTR>(item->AsCStr(""))) == "Lights On";
    return IsLightsOnText(std::string(static_cast<LPCTSTR>(note.GetText())));
}

} // namespace

std::string ReadLightsOnNote(const std::string &base, EpochTable &table)
{
    table.hasLightsOn = false;
    const std::string path = base + ".ent";
    // A path that is missing or not a regular file means no notes, not an error.
    struct stat st {};
    if (base.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    CNoteManager manager;
    manager.setPath(path.c_str());
    manager.m_bHideDeleted = 1;
    if (!manager.Load(nullptr))
        return path + ": the notes cannot be read; the night is analysed to its end";
    CNoteMapIterator it(&manager, INT32_MIN, INT32_MAX, nullptr, NV_NOTE_START_FIRST);
    for (; !it.IsEOF(); it.Next()) {
        const INote *note = it.GetCurrent();
        if (note == nullptr || !IsLightsOnNote(*note))
            continue;
        const bool afterLightsOff = note->GetTime() >= table.zeroTime;
        // Notes come in stamp order. With zero stamp 1000 and lights-on notes at 200, 700 and
        // 5000, 200 is taken first, 700 is passed over, and 5000 replaces it and ends the search.
        if (!table.hasLightsOn || afterLightsOff) {
            table.hasLightsOn = true;
            table.lightsOnStamp = note->GetTime();
        }
        if (afterLightsOff)
            break;
    }
    return std::string();
}

std::string LoadNight(const std::string &path, const std::string &study, EpochTable &table)
{
    std::string note;
    const std::string why = ReadEpochTable(path, study, table, &note);
    if (!why.empty())
        return why;
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    // Without a clock the notes are not read, so this call leaves the lights-on fields as
    // ReadEpochTable left them.
    if (table.HasClock()) {
        const std::string notes = ReadLightsOnNote(table.study, table);
        if (!notes.empty())
            std::fprintf(stderr, "nvstudy: %s\n", notes.c_str());
    }
    return std::string();
}

std::string EpochFileArgument(const CArgs &args, std::string *pPath)
{
    if (args.Positional().empty())
        throw CUsageError("no epoch file given");
    if (args.Positional().size() > 1)
        throw CUsageError("one epoch file at a time (\"" + args.Positional()[1] + "\" is one too many)");
    return EpochFileOf(args.Positional()[0], pPath);
}

std::string LoadNightOfArguments(const CArgs &args, std::string *pPath, EpochTable &table)
{
    if (const std::string why = EpochFileArgument(args, pPath); !why.empty())
        return why;
    return LoadNight(*pPath, args.Get("study", ""), table);
}

void PrintOut(const std::string &text)
{
    WriteStdout(text.data(), text.size());
}

} // namespace nvstudy
