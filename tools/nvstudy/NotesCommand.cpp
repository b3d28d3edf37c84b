// nvstudy notes: a study's notes and annotations (its ".ent" file) as text,
// one line each in stamp order: the clock time of the study's zone (through
// the study data store's first timer, as the study source counts stamps),
// the stamp, the text and the note's data. Runs on the main thread.
#include "Args.h"
#include "ComScope.h"
#include "Commands.h"
#include "StoreAccess.h"
#include "StudyTime.h"

#include <Item.h>
#include <KeyTree.h>
#include <NoteManager.h>
#include <StudyHeaderWriter.h>
#include <StudyWriter.h>

#include <comdef.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace nvstudy {

using namespace nvnight;

namespace {

// Joins two readings of one study: the note manager supplies the notes, and CStampClock opens the
// data store to turn their stamps into local time. Notes that cannot be loaded end the command,
// but a clock that cannot be built only leaves the time column blank. The listing is collected in
// one string and written at the end, so an exception on the way leaves no partial list on stdout.
const char kNotesHelp[] =
    "usage: nvstudy notes STUDY\n"
    "\n"
    "Lists the notes of the study STUDY (its base name or any of its files; the\n"
    "annotations of an imported EDF+ file are its notes), one line each in the\n"
    "order of their stamps: the local clock time of the study's zone, the sample\n"
    "stamp, the note's text and, in braces, the data it carries. Texts are shown\n"
    "as written (UTF-8); control characters and bytes that are not UTF-8 appear\n"
    "as \\xNN. The study's lights-off note is marked. Deleted notes are left out.\n";

// The clock of a study's stamps; stamps only when the study gives none.
class CStampClock
{
public:
    // Any step that fails simply returns, leaving m_converter empty, and Time then answers "" for
    // each stamp.
    CStampClock(const std::string &base)
    {
        std::string why;
        INvDataStore *pRaw = nullptr;
        if (FAILED(CreateDataStore(&pRaw, &why)))
            return;
        // Attach takes over the reference the call handed out without adding one, so the smart
        // pointer's single release balances it. The other raw pointers here are treated the same
        // way.
        m_store.Attach(pRaw);
        if (FAILED(OpenStudyFiles(m_store, base)))
            return;
        // Set only once the files are open, so the destructor does not close a store that never
        // opened.
        m_open = true;
        IUnknown *p = nullptr;
        // A failure here does not end the setup: the zone stays all zero, which is UTC, and times
        // are still shown.
        if (SUCCEEDED(m_store->raw_CreateDataClass(IID_INvStoreHeader, &p)) && p != nullptr) {
            INvStoreHeaderPtr header;
            header.Attach(static_cast<INvStoreHeader *>(p));
            header->raw_get_StudyTimeZoneInfo(&m_zone);
        }
        p = nullptr;
        if (FAILED(m_store->raw_CreateDataClass(IID_INvChanTimerDir, &p)) || p == nullptr)
            return;
        INvChanTimerDirPtr timers;
        timers.Attach(static_cast<INvChanTimerDir *>(p));
        IEnumNvChanTimers *pEnum = nullptr;
        if (FAILED(timers->raw_EnumChanTimers(&pEnum)) || pEnum == nullptr)
            return;
        IEnumNvChanTimersPtr e;
        e.Attach(pEnum);
        INvChanTimer *pTimer = nullptr;
        ULONG fetched = 0;
        // Next returns S_FALSE when it has fewer items than asked for, and SUCCEEDED would accept
        // that, so the test is for S_OK itself.
        if (e->raw_Next(1, &pTimer, &fetched) != S_OK || fetched != 1 || pTimer == nullptr)
            return;
        INvChanTimerPtr timer;
        timer.Attach(pTimer);
        INvLegacyChanTimeConverter *pConv = nullptr;
        if (SUCCEEDED(timer->QueryInterface(IID_INvLegacyChanTimeConverter, reinterpret_cast<void **>(&pConv))) &&
            pConv != nullptr)
            m_converter.Attach(pConv);
    }
    ~CStampClock()
    {
        // Released by hand before the store is closed; as a member it would otherwise go only
        // after this body has run.
        m_converter = nullptr;
        if (m_open)
            m_store->raw_CloseDataStore();
    }
    // A copy would share the store and close it a second time.
    CStampClock(const CStampClock &) = delete;
    CStampClock &operator=(const CStampClock &) = delete;

    // "2026-01-15 22:31:30.000", or "" when the stamp has no time.
    std::string Time(LONG stamp) const
    {
        LONGLONG t = 0;
        // A converted time of zero or less counts as no time.
        if (!m_converter || FAILED(m_converter->raw_SamplestampToMTime(stamp, &t)) || t <= 0)
            return std::string();
        return FormatLocalTime(t, m_zone);
    }

private:
    INvDataStorePtr m_store;
    INvLegacyChanTimeConverterPtr m_converter;
    TIME_ZONE_INFORMATION m_zone = {};
    bool m_open = false;
};

// A note's data on one line: its text form with every run of blanks and
// line breaks made one space.
std::string DataText(const CKeyTree *pData)
{
    std::string text;
    if (pData == nullptr || pData->IsEmpty() || !pData->ToText(text))
        return std::string();
    std::string line;
    bool blank = false;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        // Blanks before the first character are dropped, since line is still empty then.
        if (space && !line.empty())
            blank = true;
        if (space)
            continue;
        // A run of blanks is written only when another character follows, so none is left at the
        // end: " a \n b " becomes "a b".
        if (blank)
            line += ' ';
        blank = false;
        line += c;
    }
    return line;
}

} // namespace

int RunNotes(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {}, {});
        if (args.Has("help")) {
            std::fputs(kNotesHelp, stdout);
            return 0;
        }
        std::string base;
        if (const std::string why = StudyArgument(args, &base); !why.empty())
            return Fail(why);

        CNoteManager manager;
        if (const std::string why = LoadStudyNotes(base, manager); !why.empty())
            return Fail(why);
        const INote *pLightsOff = LightsOffNote(manager);

        // Declared before the clock and therefore destroyed after it, so the clock's COM pointers
        // are released while this scope still stands.
        const CComScope com;
        const CStampClock clock(base);
        std::string out = "Study:  " + PrintableText(base) + "\n";
        const int count = manager.GetCount();
        out += "Notes:  " + std::to_string(count) + (count == 0 ? " (the study has no note)\n" : "\n");
        CNoteMapIterator it(&manager, INT32_MIN, INT32_MAX, nullptr, NV_NOTE_START_FIRST);
        for (; !it.IsEOF(); it.Next()) {
            const INote *pNote = it.GetCurrent();
            const std::string time = clock.Time(pNote->GetTime());
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "stamp %-10ld", static_cast<long>(pNote->GetTime()));
            // The 23 spaces are the width of "2026-01-15 22:31:30.000", which keeps the stamps in
            // one column when a note has no time.
            std::string line = "  " + (time.empty() ? std::string(23, ' ') : time) + "  " + stamp + "  " +
                               PrintableText(std::string(pNote->GetText()));
            const std::string data = DataText(pNote->GetData());
            if (!data.empty())
                line += "  " + PrintableText(data);
            // Compared by address, which works because both pointers come from the same manager;
            // it has to stay loaded and unchanged during the loop.
            if (pNote == pLightsOff)
                line += "  (lights off)";
            out += line + "\n";
        }
        WriteStdout(out.data(), out.size());
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("notes", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("notes: ") + e.what());
    }
}

} // namespace nvstudy
