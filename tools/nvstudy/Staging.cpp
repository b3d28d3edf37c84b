// Staging an epoch file from a hypnogram or the study's stage notes.
#include "Staging.h"

#include "ComScope.h"
#include "EpochFileAccess.h"
#include "Hypnogram.h"
#include "StoreAccess.h"
#include "StudyClock.h"
#include "StudyTime.h"

#include <EpochFileReader.h>
#include <Item.h>
#include <NoteManager.h>
#include <StudyGraph.h>
#include <comdef.h>
#include <objbase.h>
#include <oleauto.h>

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace nvstudy {

using namespace nvnight;

namespace {

// Turns sleep stages, read from a hypnogram or from the study's notes, into one code per epoch and
// stores them as the selected staging set; it also lists the sets a file holds. Both sources go
// through ReadGrid, which gives each epoch's start relative to the recording's start, and then
// through PlaceAndWrite, which finds the clock offset, places the stages and hands the codes to
// WriteStagingSet. Times on that path are ticks from the recording's start. Failures travel back
// as one line of text, with an empty string for success, and remarks gather in *pNotes.
constexpr int64_t kTicks = kHypnogramTicksPerSecond;
// A hypnogram EDF+ whose start lies further than this from the recording's
// has an anonymised or wrong date: its stages count from the recording's start.
constexpr int64_t kClockReach = 24 * 3600 * kTicks;

// StageEpochFileFromNotes compares the current selection with this name, so a second run may
// replace its own set. Under a changed name, sets written earlier would count as the user's choice
// and block the notes.
const char kNotesSetName[] = "Study notes";
// The set the epoch file writer makes and selects in a new file.
const char kDefaultSetName[] = "Default Staging Set";

// These define IEpochStorePtr and its like, which release their reference on every return path of
// WriteStagingSet.
_COM_SMARTPTR_TYPEDEF(IEpochStore, IID_IEpochStore);
_COM_SMARTPTR_TYPEDEF(IEpochElement, IID_IEpochElement);
_COM_SMARTPTR_TYPEDEF(IEpochStageStream, IID_IEpochStageStream);
_COM_SMARTPTR_TYPEDEF(IEpochCommit, IID_IEpochCommit);
_COM_SMARTPTR_TYPEDEF(IEpochFileRoot, IID_IEpochFileRoot);

// Owns one BSTR made from UTF-8 text.
class CBstr
{
public:
    explicit CBstr(const std::string &text) : m_text(NvUtf8ToBstr(text)) {}
    ~CBstr() { SysFreeString(m_text); }
    // A copy would free the same string twice.
    CBstr(const CBstr &) = delete;
    CBstr &operator=(const CBstr &) = delete;
    BSTR Get() const { return m_text; }

private:
    BSTR m_text = nullptr;
};

// "night.epo: the epoch file is held by another program", from the store's result.
std::string StoreError(const std::string &path, HRESULT hr)
{
    std::string text = NvEpochFileErrorText(hr);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // The store's sentence follows "path: ", so it loses its full stop and its capital. The cast
    // matters because tolower is undefined for a negative char, which a UTF-8 byte can be.
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return path + ": " + (text.empty() ? "the epoch file cannot be written" : text);
}

// The study's grid clock: each epoch's start in ticks from the recording's
// start, its length, and the start itself (MTime).
struct CStudyGrid {
    // Filled in two steps by ReadGrid: first from the epoch file, then with the study's clock.
    EpochTable table;
    StageGrid grid;
    LONGLONG recordingStart = 0;
};

// The epoch file has to be read before the clock, since ReadStudyClock works on the table the
// first step filled. On failure *pGrid may be partly filled and must not be used.
std::string ReadGrid(const std::string &epochFile, const std::string &base, CStudyGrid *pGrid)
{
    std::string why = ReadEpochFile(epochFile, pGrid->table);
    if (!why.empty())
        return why;
    // StampTicks and PlaceAndWrite both use the last epoch of the grid, so a file without epochs
    // has to stop here.
    if (pGrid->table.Epochs() == 0)
        return epochFile + ": the epoch file has no epochs to stage";
    why = ReadStudyClock(base, pGrid->table);
    if (!why.empty())
        return why;
    // The clock's stamp 0: the study's first recorded sample.
    pGrid->recordingStart = pGrid->table.recordingStart;
    if (pGrid->recordingStart <= 0)
        return base + ": the study has no recorded sample to count the stages from";
    const EpochTable &t = pGrid->table;
    // Samples per epoch over the sampling rate gives seconds: 6000 samples at 200 Hz are 30 s, so
    // the length is 30 * kTicks.
    pGrid->grid.length = static_cast<int64_t>(std::llround(t.samplesPerEpoch / t.samplingRate * kTicks));
    pGrid->grid.starts.clear();
    // Each start comes from the table's own clock rather than from index times length, so epochs
    // need not follow each other without gaps.
    for (LONGLONG start : t.epochStart)
        pGrid->grid.starts.push_back(start - pGrid->recordingStart);
    return std::string();
}

// A study stamp in ticks from the recording's start, through the grid's clock.
int64_t StampTicks(const CStudyGrid &g, LONG stamp)
{
    // Finds the epoch that holds the stamp, takes that epoch's clock start and adds the rest at
    // the sampling rate. With 6000 samples per epoch at 200 Hz, a stamp 6100 samples after
    // startStamp is in epoch index 1 with 100 left over, so it lands 0.5 s after that epoch's
    // start.
    const EpochTable &t = g.table;
    const int64_t rel = static_cast<int64_t>(stamp) - t.startStamp;
    // Integer division rounds towards zero, so the negative branch rounds down by hand: -50 with
    // 6000 samples per epoch gives -1, not 0.
    int64_t k = rel >= 0 ? rel / t.samplesPerEpoch : -((-rel + t.samplesPerEpoch - 1) / t.samplesPerEpoch);
    // Stamps outside the grid are measured from the nearest end epoch. For -50 the index becomes 0
    // and the remainder stays -50, which is 0.25 s before the first epoch at 200 Hz; a stamp past
    // the end counts on from the last epoch's start in the same way.
    k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(g.grid.starts.size()) - 1);
    const int64_t within = rel - k * t.samplesPerEpoch;
    return g.grid.starts[static_cast<size_t>(k)] +
           static_cast<int64_t>(std::llround(static_cast<double>(within) / t.samplingRate * kTicks));
}

// The study's notes that are stages, as annotations placed by the grid's
// clock (with pGrid null only counted); a study without a notes file has none.
std::string ReadNotes(const std::string &base, const CStudyGrid *pGrid, std::vector<StageAnnotation> *pOut,
                      size_t *pStages)
{
    *pStages = 0;
    const std::string path = base + ".ent";
    struct stat st {};
    // A missing notes file is not an error: the count stays 0 and the caller sees a study without
    // stages.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    CNoteManager manager;
    manager.setPath(path.c_str());
    manager.m_bHideDeleted = 1;
    if (!manager.Load(nullptr))
        return path + ": the notes cannot be read";
    // In stamp order whatever the file's order: Load sorts the notes.
    for (int i = 0; i < manager.GetCount(); ++i) {
        const INote *note = manager.GetNote(i);
        StageAnnotation a;
        a.text = note->GetText().GetString();
        uint8_t code = 0;
        if (RecogniseStage(a.text, false, &code) == StageText::none)
            continue;
        // Counted before the grid is looked at, so the pass without a grid gives the same number
        // as the pass that collects annotations.
        ++*pStages;
        if (pGrid == nullptr)
            continue;
        a.onset = StampTicks(*pGrid, note->GetTime());
        const CItem *duration = note->GetItem("Duration");
        const double seconds = duration != nullptr ? duration->AsReal(-1) : -1;
        // A duration of -1 stands for unknown. Missing, zero, negative, infinite and NaN values
        // all end there, and the upper bound keeps the product small enough to round to an
        // integer.
        a.duration = seconds > 0 && std::isfinite(seconds) && seconds < 1e9
                         ? static_cast<int64_t>(std::llround(seconds * kTicks))
                         : -1;
        pOut->push_back(std::move(a));
    }
    return std::string();
}

// Where an EDF+ hypnogram's clock puts its first second against the recording's start.
int64_t ClockOffset(const Hypnogram &h, const CStudyGrid &g, const std::string &source,
                    std::vector<std::string> *pNotes)
{
    // An offset of 0 means the stages count from the recording's start. It is the answer without a
    // clock, with a start time that cannot be parsed, with equal starts and with a start out of
    // reach.
    if (!h.hasClock)
        return 0;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", h.year, h.month, h.day, h.hour, h.minute,
                  h.second);
    LONGLONG start = 0;
    if (!ParseLocalTime(text, g.table.zone, &start))
        return 0;
    // Positive when the hypnogram starts later. If it starts at 21:59:00 and the recording at
    // 22:00:00, the offset is -60 s, and a stage 90 s into the hypnogram falls 30 s into the
    // recording.
    const int64_t offset = start - g.recordingStart;
    if (offset == 0)
        return 0;
    // Exactly 24 hours either way is still accepted as clock time.
    if (offset > kClockReach || offset < -kClockReach) {
        // The recording's time is cut to 19 characters, the length of the date and time in text,
        // so that both read alike.
        pNotes->push_back(source + ": its start " + text + " is more than a day from the recording's " +
                          FormatLocalTime(g.recordingStart, g.table.zone).substr(0, 19) +
                          "; its stages count from the recording's start");
        return 0;
    }
    pNotes->push_back(source + ": starts " + HypnogramTimeText(offset < 0 ? -offset : offset) +
                      (offset < 0 ? " before" : " after") + " the recording; its stages are placed by clock time");
    return offset;
}

std::string CheckSetName(const std::string &name)
{
    if (name.empty())
        return "the staging set needs a name";
    // Read as unsigned so that the bytes of a UTF-8 letter such as "é" are above 0x7F and pass; as
    // signed chars they would be negative and fail the first test.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return "the staging set's name \"" + name + "\" holds a control character";
    return std::string();
}

// Writes codes as the staging set `name` and selects it, in one save.
std::string WriteStagingSet(const std::string &path, const std::string &name, const std::string &description,
                            const std::vector<uint8_t> &codes)
{
    // Declared first so that it is destroyed last: the interface pointers below have to be
    // released while COM is still up.
    const CComScope com;
    std::string note, why;
    if (FAILED(nvhost::PrepareModules(nvhost::kNeedEpochStore, &note, &why)))
        return path + ": " + why;
    IEpochStorePtr store;
    HRESULT hr = store.CreateInstance(CLSID_EpochStore, nullptr, CLSCTX_INPROC_SERVER);
    if (FAILED(hr))
        return StoreError(path, hr);
    const CBstr file(path);
    hr = store->Open(file.Get(), NV_EPOCH_MODE);
    if (FAILED(hr))
        return StoreError(path, hr);
    // Closing without a save drops every change: a failure writes nothing.
    struct CloseGuard {
        // A plain pointer, as store owns the reference. The guard is declared after store and
        // before the element, stream and commit pointers, so on return those are released first,
        // then the file is closed, then the store goes.
        IEpochStore *p;
        ~CloseGuard() { p->Close(); }
    } closer{store.GetInterfacePtr()};

    const CBstr setName(name);
    IEpochElementPtr element;
    hr = store->CreateElement(NV_EPOCH_ELEMENT_STAGING_SET, setName.Get(), NV_EPOCH_MODE, &element);
    // Given its own words because it concerns this one set, where the store's general text would
    // seem to speak of the file.
    if (hr == STG_E_ACCESSDENIED)
        return path + ": the staging set \"" + name + "\" is marked read-only";
    if (FAILED(hr))
        return StoreError(path, hr);
    const CBstr text(description);
    element->put_Description(text.Get());
    IEpochStageStreamPtr stream;
    hr = element->QueryInterface(IID_IEpochStageStream, reinterpret_cast<void **>(&stream));
    // From here each step runs only if hr is still a success, so the first failure skips all that
    // follow, Save included, and is reported once at the end.
    LONGLONG at = -1;
    LONG written = 0;
    if (SUCCEEDED(hr))
        hr = stream->Seek(0, NV_EPOCH_SEEK_SET, &at);
    if (SUCCEEDED(hr))
        hr = stream->Write(codes.data(), static_cast<LONG>(codes.size()), &written);
    // A short write can come with a success code. Turning it into a failure keeps a set with
    // missing epochs from being saved and selected.
    if (SUCCEEDED(hr) && written != static_cast<LONG>(codes.size()))
        hr = STG_E_MEDIUMFULL;
    IEpochCommitPtr commit;
    if (SUCCEEDED(hr))
        hr = element->QueryInterface(IID_IEpochCommit, reinterpret_cast<void **>(&commit));
    // The set is committed before the root names it, and Save comes after both commits, so the new
    // codes and the new selection reach the file together.
    if (SUCCEEDED(hr))
        hr = commit->Commit();
    IUnknownPtr rootObject;
    if (SUCCEEDED(hr))
        hr = store->get_Root(&rootObject);
    IEpochFileRootPtr root;
    IEpochCommitPtr rootCommit;
    if (SUCCEEDED(hr))
        hr = rootObject->QueryInterface(IID_IEpochFileRoot, reinterpret_cast<void **>(&root));
    if (SUCCEEDED(hr))
        hr = root->put_StagingSet(setName.Get());
    if (SUCCEEDED(hr))
        hr = rootObject->QueryInterface(IID_IEpochCommit, reinterpret_cast<void **>(&rootCommit));
    if (SUCCEEDED(hr))
        hr = rootCommit->Commit();
    if (SUCCEEDED(hr))
        hr = store->Save();
    if (FAILED(hr))
        return StoreError(path, hr);
    return std::string();
}

// Places the hypnogram's stages and writes them.
std::string PlaceAndWrite(const std::string &epochFile, const CStudyGrid &g, const Hypnogram &h,
                          const std::string &source, const std::string &setName, const std::string &description,
                          std::vector<std::string> *pNotes, StagingResult *pResult)
{
    // Needs at least one stage in h, since the message for stages outside the recording reads the
    // first and the last one.
    const int64_t offset = ClockOffset(h, g, source, pNotes);
    std::vector<uint8_t> codes = PlaceStages(h.stages, offset, g.grid);
    size_t staged = 0;
    for (uint8_t c : codes)
        staged += c != kStageNotStaged ? 1 : 0;
    // The end of the last epoch: with 30 s epochs starting at 0, 30 and 60 s the grid ends at 90
    // s.
    const int64_t gridEnd = g.grid.starts.back() + g.grid.length;
    // Stops before writing, so a hypnogram of another night does not replace the selection with an
    // empty staging.
    if (staged == 0)
        return source + ": none of its stages (" + HypnogramTimeText(h.stages.front().start + offset) + " to " +
               HypnogramTimeText(h.stages.back().start + h.stages.back().duration + offset) +
               ") falls within the recording (00:00:00 to " + HypnogramTimeText(gridEnd) + ")";
    int64_t before = 0, after = 0;
    // Adds up the parts of the stages outside the grid. With the grid ending at 90 s, a stage from
    // -10 to 20 s adds 10 s to before, one from 80 to 110 s adds 20 s to after, and one from 100
    // to 130 s adds its full 30 s.
    for (const HypnogramStage &s : h.stages) {
        const int64_t from = s.start + offset, to = from + s.duration;
        before += std::max<int64_t>(0, std::min<int64_t>(to, 0) - from);
        after += std::max<int64_t>(0, to - std::max(gridEnd, from));
    }
    // Less than a second in total is not worth a note; a start time in whole seconds can differ by
    // that much from the recording's.
    if (before >= kTicks)
        pNotes->push_back(source + ": " + HypnogramTimeText(before) +
                          " of its stages lie before the recording's start and are left out");
    if (after >= kTicks)
        pNotes->push_back(source + ": " + HypnogramTimeText(after) + " of its stages lie after the end of the " +
                          "epoch grid (" + HypnogramTimeText(gridEnd) + ") and are left out");
    const std::string why = WriteStagingSet(epochFile, setName, description, codes);
    if (!why.empty())
        return why;
    // Filled only once the write has succeeded, so after a failure *pResult is as the caller left
    // it. The codes are moved, which is possible only now that they are written.
    pResult->setName = setName;
    pResult->codes = std::move(codes);
    pResult->epochSeconds = g.table.epochSeconds;
    return std::string();
}

std::string StudyFor(const std::string &epochFile, const std::string &studyBase, std::string *pBase)
{
    *pBase = studyBase.empty() ? StudyBesideEpochFile(epochFile) : studyBase;
    if (pBase->empty())
        return epochFile + ": no study beside it (its .eeg file) to place the stages by time";
    return std::string();
}

std::string SummaryNote(const std::string &epochFile, const StagingResult &r)
{
    return epochFile + ": staging set \"" + r.setName + "\" selected, " + std::to_string(r.codes.size()) +
           " epochs: " + StageMinutesText(r.codes, r.epochSeconds);
}

} // namespace

std::string ImportStages(const std::string &epochFile, const std::string &studyBase, const std::string &hypnogram,
                         const StageImportOptions &options, std::vector<std::string> *pNotes, StagingResult *pResult)
{
    try {
        // The default name keeps the extension: "/data/night.edf" gives "night.edf". It goes
        // through CheckSetName like a given one.
        const std::string setName =
            options.setName.empty() ? std::filesystem::path(hypnogram).filename().string() : options.setName;
        std::string why = CheckSetName(setName);
        if (!why.empty())
            return epochFile + ": " + why;
        std::string base;
        why = StudyFor(epochFile, studyBase, &base);
        if (!why.empty())
            return why;
        Hypnogram h;
        why = ReadHypnogram(hypnogram, options.format, options.textEpochSeconds, &h);
        if (!why.empty())
            return why;
        // Passed on before the grid is read, so the reader's remarks reach the user even when a
        // later step fails.
        pNotes->insert(pNotes->end(), h.notes.begin(), h.notes.end());
        CStudyGrid g;
        why = ReadGrid(epochFile, base, &g);
        if (!why.empty())
            return why;
        return PlaceAndWrite(epochFile, g, h, hypnogram, setName, "stages from " + hypnogram, pNotes, pResult);
    } catch (const std::exception &e) {
        return epochFile + ": " + e.what();
    }
}

std::string StageEpochFile(const std::string &epochFile, const std::string &studyBase, const std::string &hypnogram,
                           const StageImportOptions &options, std::vector<std::string> *pNotes)
{
    StagingResult r;
    const std::string why = ImportStages(epochFile, studyBase, hypnogram, options, pNotes, &r);
    // The summary is added only on success, after the notes of the steps before it, which makes it
    // the last line.
    if (why.empty())
        pNotes->push_back(SummaryNote(epochFile, r));
    return why;
}

std::string StageEpochFileFromNotes(const std::string &epochFile, const std::string &studyBase, bool *pStaged,
                                    std::vector<std::string> *pNotes)
{
    *pStaged = false;
    try {
        std::string base;
        std::string why = StudyFor(epochFile, studyBase, &base);
        if (!why.empty())
            return why;
        std::vector<StageAnnotation> annotations;
        size_t stages = 0;
        // First pass without a grid, only to count. A study without stage notes ends here with
        // success, before the epoch file or the clock is read.
        why = ReadNotes(base, nullptr, &annotations, &stages);
        if (!why.empty() || stages == 0)
            return why;
        CStudyGrid g;
        why = ReadGrid(epochFile, base, &g);
        if (!why.empty())
            return why;
        // Staging chosen since (an imported hypnogram) stays selected.
        const std::string &selected = g.table.stagingSet;
        // An empty selection, the writer's default set and the set of an earlier run from the
        // notes may all be replaced; another name is taken as a choice to keep.
        if (!selected.empty() && selected != kDefaultSetName && selected != kNotesSetName) {
            pNotes->push_back(epochFile + ": the selected staging set \"" + ShownName(selected) +
                              "\" stays; the study's stage notes are left as they are");
            return std::string();
        }
        // Second pass, now with the grid, to get the onsets; the first one left annotations empty,
        // so nothing is in there twice.
        why = ReadNotes(base, &g, &annotations, &stages);
        if (!why.empty())
            return why;
        const std::string source = base + ".ent";
        Hypnogram h;
        why = StagesFromAnnotations(source, annotations, &h);
        if (!why.empty())
            return why;
        pNotes->insert(pNotes->end(), h.notes.begin(), h.notes.end());
        // Success with *pStaged still false. It also keeps an empty list from PlaceAndWrite, which
        // needs a first and a last stage.
        if (h.stages.empty())
            return std::string();
        StagingResult r;
        why = PlaceAndWrite(epochFile, g, h, source, kNotesSetName, "stages from the study's notes", pNotes, &r);
        if (!why.empty())
            return why;
        *pStaged = true;
        pNotes->push_back(SummaryNote(epochFile, r));
        return std::string();
    } catch (const std::exception &e) {
        return epochFile + ": " + e.what();
    }
}

std::string ListStagingSets(const std::string &epochFile, std::string *pOut)
{
    const CComScope com;
    std::string note, why;
    if (FAILED(nvhost::PrepareModules(nvhost::kNeedEpochStore, &note, &why)))
        return epochFile + ": " + why;
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    CEpochFileTable file;
    const HRESULT hr = NvReadEpochFile(epochFile, file);
    if (FAILED(hr))
        return StoreError(epochFile, hr);
    // Points into file.elements, so file must stay unchanged until the table is built.
    std::vector<const CEpochElementTable *> sets;
    bool other = false;
    // Starts at the length of the heading "set"; the heading's padding is width - 3, which would
    // wrap round if width were smaller.
    size_t width = 3;
    for (const CEpochElementTable &e : file.elements) {
        if (e.kind != NV_EPOCH_ELEMENT_STAGING_SET)
            continue;
        sets.push_back(&e);
        width = std::max(width, ShownName(e.name).size());
        // One code outside the known range in one of the sets is enough to give the whole table
        // its "other" column.
        for (uint8_t c : e.stages)
            other = other || c >= kStageCodes;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: %zu staging set%s, epochs of %ld s; minutes per stage (* selected)\n",
                  epochFile.c_str(), sets.size(), sets.size() == 1 ? "" : "s", static_cast<long>(file.epochSeconds));
    std::string out = buf;
    std::string head = "  " + std::string("set") + std::string(width - 3, ' ') + " epochs";
    for (int c = 0; c < kStageCodes; ++c) {
        std::snprintf(buf, sizeof buf, " %6s", c == kStageNotStaged ? "none" : StageSymbol(c));
        head += buf;
    }
    out += head + (other ? "  other" : "") + "\n";
    for (const CEpochElementTable *e : sets) {
        // The extra last slot gathers the codes from kStageCodes up, so the index stays within the
        // array whatever byte the file holds.
        size_t counts[kStageCodes + 1] = {};
        for (uint8_t c : e->stages)
            ++counts[c < kStageCodes ? c : kStageCodes];
        const std::string name = ShownName(e->name);
        std::string line = (e->name == file.stagingSet ? "* " : "  ") + name + std::string(width - name.size(), ' ');
        std::snprintf(buf, sizeof buf, " %6zu", e->stages.size());
        line += buf;
        for (int c = 0; c <= kStageCodes; ++c) {
            if (c == kStageCodes && !other)
                break;
            // Epochs times their length in seconds over 60: 61 epochs of 30 s show as 30.5.
            std::snprintf(buf, sizeof buf, " %6.1f", static_cast<double>(counts[c]) * file.epochSeconds / 60.0);
            line += buf;
        }
        out += line + "\n";
    }
    // No row has been marked as selected in this case, so the line below the table says why.
    if (file.Find(NV_EPOCH_ELEMENT_STAGING_SET, file.stagingSet) == nullptr)
        out += file.stagingSet.empty() ? "No staging set is selected.\n"
                                       : "The selected staging set \"" + ShownName(file.stagingSet) + "\" is not in the file.\n";
    *pOut = out;
    return std::string();
}

size_t CountStageNotes(const std::string &studyBase)
{
    std::vector<StageAnnotation> unused;
    size_t stages = 0;
    // The error text is dropped on purpose: ReadNotes sets the count to 0 first and fails before
    // counting, so unreadable notes give 0.
    ReadNotes(studyBase, nullptr, &unused, &stages);
    return stages;
}

std::string StageMinutesText(const std::vector<uint8_t> &codes, long epochSeconds)
{
    // One slot for each value a byte can have, so unknown codes are counted too and appear as
    // "code" with their number.
    size_t counts[256] = {};
    for (uint8_t c : codes)
        ++counts[c];
    std::string out;
    for (int c = 0; c < 256; ++c) {
        if (counts[c] == 0)
            continue;
        char buf[80];
        // The code for not staged is tested first so that it gets words instead of a stage symbol.
        const std::string name = c == kStageNotStaged ? "not staged" : c < kStageCodes ? StageSymbol(c) : "code " + std::to_string(c);
        std::snprintf(buf, sizeof buf, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(),
                      static_cast<double>(counts[c]) * static_cast<double>(epochSeconds) / 60.0);
        out += buf;
    }
    return (out.empty() ? "none" : out) + " min";
}

} // namespace nvstudy
