// The file behind a store: a first file that has no name until it is
// published, the study path it records, what it refuses to write through,
// and the values at the edges of what a file may hold.
#include "EpochFileReader.h"
#include "EpochTestSupport.h"

#include <sqlite3.h>

#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using namespace eptest;

namespace {

// The file operations, such as CreateHidden and Publish, are on another interface of the same
// store object, so calls through either one act on the same file.
CPtr<IEpochStoreFile> FileOf(const CPtr<IEpochStore> &store)
{
    return store.As<IEpochStoreFile>(IID_IEpochStoreFile);
}

// A channel of `epochs` epochs with value v in each, committed.
void WriteChannel(IEpochStore *store, const char *name, LONG epochs, double v)
{
    // Stops at Commit and leaves Save to the caller, because several tests depend on when, or
    // whether, the channel reaches the file.
    CPtr<IEpochElement> e;
    ASSERT_EQ(S_OK, store->CreateElement(4, CBstr(name), NV_EPOCH_MODE, e.Out()));
    std::vector<double> values(static_cast<size_t>(epochs), v);
    ASSERT_EQ(S_OK, WriteAt(e.As<IEpochValueStream>(IID_IEpochValueStream).Get(), 0, values.data(), epochs));
    ASSERT_EQ(S_OK, Commit(e.Get()));
}

std::u16string StudyPathOf(const std::string &path)
{
    // A new store is opened so that the path comes from the file and not from the memory of the
    // store that set it. The checks are EXPECTs because an ASSERT cannot return from a function
    // that has a result.
    CPtr<IEpochStore> store = NewStore();
    EXPECT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE_READ));
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, FileOf(store)->get_StudyPath(&text));
    return Take(text);
}

// Two channels are saved separately under the hidden name, and the test then checks that the real
// name appears once, with both channels and the study path in it.
TEST(EpochStoreFile, AHiddenFileHasNoNameUntilPublishedWhole)
{
    CEnvironment env;
    const std::string path = env.File("first.epo");
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(path)));
    WriteChannel(store.Get(), "SpO2", 8, 95);
    ASSERT_EQ(S_OK, store->Save());
    WriteChannel(store.Get(), "Pulse", 8, 60);
    ASSERT_EQ(S_OK, store->Save());
    EXPECT_FALSE(Exists(path)) << "no name before the last save";
    CPtr<IEpochStore> reader = NewStore();
    EXPECT_EQ(STG_E_FILENOTFOUND, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with the prefix. A file called first.epo would give npos and fail.
    for (const std::string &name : Names(env.Dir().Path()))
        EXPECT_EQ(0u, name.rfind(".first.epo.new-", 0)) << name << ": only the hidden file (and its journal)";

    LONG saves = 0;
    EXPECT_EQ(S_OK, FileOf(store)->get_SaveCount(&saves));
    EXPECT_EQ(2, saves);
    // Set after the last Save and not followed by another, so Publish itself has to write it to
    // the file.
    EXPECT_EQ(S_OK, FileOf(store)->put_StudyPath(CBstr("/data/night1")));
    ASSERT_EQ(S_OK, FileOf(store)->Publish());
    EXPECT_EQ(E_UNEXPECTED, store->Save()) << "published and closed";
    EXPECT_EQ((std::set<std::string>{"first.epo"}), Names(env.Dir().Path()));
    EXPECT_EQ(u"/data/night1", StudyPathOf(path));
    // The same reader failed to find the file earlier; a new Open replaces that failure.
    ASSERT_EQ(S_OK, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> pulse;
    EXPECT_EQ(S_OK, reader->OpenElement(4, CBstr("Pulse"), NV_EPOCH_MODE_READ, pulse.Out()));
}

// A file under a hidden name keeps its journal in memory: a save that
// fails part way (here past the process's file size limit) still rolls
// back whole, and the next save and the published file hold everything.
TEST(EpochStoreFile, AFailedSaveOfAHiddenFileRollsBackWhole)
{
    CEnvironment env;
    const std::string path = env.File("night.epo");
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(path)));
    WriteChannel(store.Get(), "SpO2", 8, 95);
    ASSERT_EQ(S_OK, store->Save());
    const std::set<std::string> names = Names(env.Dir().Path());
    ASSERT_EQ(1u, names.size()) << "the hidden file alone, no journal on the disk";
    struct stat st {};
    // The size after the first save is the base for the limit set below.
    ASSERT_EQ(0, stat(env.File(*names.begin()).c_str(), &st));

    // These 20000 rows need far more than the 8192 bytes of growth that the limit will leave, so
    // the save is bound to fail after it has begun.
    WriteChannel(store.Get(), "Pulse", 20000, 60);
    struct rlimit before {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays, which lets an unprivileged process
    // raise the soft one back.
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 8192;
    // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
    // write fails with an error that the store can report.
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    // The result is kept and checked after the limit and the handler are restored, so that a
    // failed check cannot leave the rest of the process under the small limit.
    const HRESULT failed = store->Save();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(NV_EPOCH_E_TOOLARGE, failed);
    EXPECT_EQ((std::set<std::string>{*names.begin()}), Names(env.Dir().Path()));

    // No Save comes in between: Publish has to write the Pulse channel that the failed save could
    // not.
    ASSERT_EQ(S_OK, FileOf(store)->Publish());
    CEpochFileTable table;
    ASSERT_EQ(S_OK, NvReadEpochFile(path, table));
    const CEpochElementTable *spo2 = table.Find(4, "SpO2"), *pulse = table.Find(4, "Pulse");
    ASSERT_TRUE(spo2 && pulse);
    // Both channels are compared whole: the first must have survived the rollback, and the second
    // must be complete and not cut where the limit struck.
    EXPECT_EQ(std::vector<double>(8, 95), spo2->values);
    EXPECT_EQ(std::vector<double>(20000, 60), pulse->values);
}

// Save writes rows many to a statement and the rest one at a time: every
// element length around the batch's size reads back value for value, in a
// first save and in one that replaces the rows.
TEST(EpochStoreFile, EveryRowReadsBackWhateverTheElementsLength)
{
    CEnvironment env;
    // The lengths lie around 32 and its double. With batches of 32, 31 rows are all single, 32
    // fill one batch, 33 leave one over, and 70 make two batches with six left.
    for (LONG epochs : {1, 31, 32, 33, 64, 70}) {
        SCOPED_TRACE("epochs " + std::to_string(epochs));
        const std::string path = env.File("n" + std::to_string(epochs) + ".epo");
        // Round 0 creates the file and round 1 opens it again and overwrites the same epochs. The
        // generators depend on the round, so a row left from the first save would differ.
        for (int round = 0; round < 2; ++round) {
            // Epochs 3, 10, 17 and so on have no value. The others are multiples of a quarter,
            // which a double holds exactly: epoch 4 gives 81 in round 0 and 82 in round 1. That
            // allows comparing with plain equality.
            auto value = [&](LONG e) { return e % 7 == 3 ? NV_EPOCH_NO_VALUE : 80.0 + e / 4.0 + round; };
            // Puts one fill marker in each row at a place that moves with the epoch: second 1 for
            // epoch 1, second 0 for epoch 30. The other numbers run from 1 to 2170 for the lengths
            // used here and fit a SHORT.
            auto second = [&](LONG e, LONG s) { return s == e % 30 ? NV_EPOCH_FILL_SHORT : SHORT(e * 31 - s - round); };
            // Yields codes 0 to 8. Epoch 8 has code 8 in round 0 and 0 in round 1.
            auto code = [&](LONG e) { return static_cast<BYTE>((e + round) % 9); };
            CPtr<IEpochStore> store = NewStore();
            ASSERT_EQ(S_OK, round == 0 ? store->Create(CBstr(path), NV_EPOCH_MODE) : store->Open(CBstr(path), NV_EPOCH_MODE));
            CPtr<IEpochElement> trace, staging, marks;
            if (round == 0) {
                ASSERT_EQ(S_OK, store->CreateElement(7, CBstr("trace"), NV_EPOCH_MODE, trace.Out()));
                // The row mode is set in the first round only; the second writes rows of the same
                // length to the element as it was stored.
                ASSERT_EQ(S_OK, trace.As<IEpochRowSize>(IID_IEpochRowSize)->put_RowMode(1));
                ASSERT_EQ(S_OK, store->CreateElement(NV_EPOCH_ELEMENT_STAGING_SET, CBstr("stages"), NV_EPOCH_MODE,
                                                     staging.Out()));
                ASSERT_EQ(S_OK, store->CreateElement(NV_EPOCH_ELEMENT_MARK_LIST, CBstr("marks"), NV_EPOCH_MODE,
                                                     marks.Out()));
            } else {
                ASSERT_EQ(S_OK, store->OpenElement(7, CBstr("trace"), NV_EPOCH_MODE, trace.Out()));
                ASSERT_EQ(S_OK, store->OpenElement(NV_EPOCH_ELEMENT_STAGING_SET, CBstr("stages"), NV_EPOCH_MODE,
                                                   staging.Out()));
                ASSERT_EQ(S_OK, store->OpenElement(NV_EPOCH_ELEMENT_MARK_LIST, CBstr("marks"), NV_EPOCH_MODE,
                                                   marks.Out()));
            }
            std::vector<double> values;
            std::vector<SHORT> rows;
            std::vector<BYTE> codes;
            // Epochs are counted from 1 but the vectors from 0. Second s of epoch e lands at (e -
            // 1) * 30 + s in rows, so second 5 of epoch 2 is at index 35.
            for (LONG e = 1; e <= epochs; ++e) {
                values.push_back(value(e));
                codes.push_back(code(e));
                for (LONG s = 0; s < 30; ++s)
                    rows.push_back(second(e, s));
            }
            ASSERT_EQ(S_OK, WriteAt(trace.As<IEpochValueStream>(IID_IEpochValueStream).Get(), 0, values.data(), epochs));
            // The detail stream counts single values and not rows, hence the factor 30. The other
            // streams take one item for each epoch.
            ASSERT_EQ(S_OK, WriteAt(trace.As<IEpochDetailStream>(IID_IEpochDetailStream).Get(), 0, rows.data(), epochs * 30));
            ASSERT_EQ(S_OK, WriteAt(staging.As<IEpochStageStream>(IID_IEpochStageStream).Get(), 0, codes.data(), epochs));
            ASSERT_EQ(S_OK, WriteAt(marks.As<IEpochMarkStream>(IID_IEpochMarkStream).Get(), 0, codes.data(), epochs));
            for (IEpochElement *e : {trace.Get(), staging.Get(), marks.Get()})
                ASSERT_EQ(S_OK, Commit(e));
            ASSERT_EQ(S_OK, store->Save());
            // Closed before the check, because a store open for writing holds its file against
            // others.
            ASSERT_EQ(S_OK, store->Close());

            CEpochFileTable table;
            // Reads the file into plain tables without the element objects, so the check does not
            // rest on the streams that wrote the data.
            ASSERT_EQ(S_OK, NvReadEpochFile(path, table));
            const CEpochElementTable *t = table.Find(7, "trace");
            const CEpochElementTable *st = table.Find(NV_EPOCH_ELEMENT_STAGING_SET, "stages");
            const CEpochElementTable *m = table.Find(NV_EPOCH_ELEMENT_MARK_LIST, "marks");
            ASSERT_TRUE(t && st && m);
            EXPECT_EQ(values, t->values);
            EXPECT_EQ(std::vector<int16_t>(rows.begin(), rows.end()), t->detail);
            EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), st->stages);
            EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.end()), m->marks);
        }
    }
}

// Covers the two ways a hidden file can end without its name: the store is closed first, or
// somebody else takes the name first.
TEST(EpochStoreFile, AnUnpublishedFileIsDroppedAndATakenNameIsNeverReplaced)
{
    CEnvironment env;
    const std::string path = env.File("night.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(path)));
        WriteChannel(store.Get(), "SpO2", 4, 95);
        ASSERT_EQ(S_OK, store->Save());
        // The data was saved, but a save does not publish: Close still discards the file.
        EXPECT_EQ(S_OK, store->Close());
    }
    EXPECT_TRUE(Names(env.Dir().Path()).empty()) << "closed before Publish: nothing is left";

    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(path)));
    // The name was free when CreateHidden ran, so the clash can be noticed only at Publish. It
    // must lose to the file that is there now and remove its own hidden file too.
    WriteFile(path, "made meanwhile\n");
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, FileOf(store)->Publish());
    EXPECT_EQ("made meanwhile\n", ReadFile(path));
    EXPECT_EQ((std::set<std::string>{"night.epo"}), Names(env.Dir().Path()));
    // The name is taken, so there is nothing to make.
    CPtr<IEpochStore> again = NewStore();
    // Here the name is taken from the start, so the call fails at once and no data is written in
    // vain.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, FileOf(again)->CreateHidden(CBstr(path)));
}

// Publish in two steps: Seal saves and closes, the file still hidden;
// Publish, on another thread, names it. A sealed file that is closed or
// released unpublished is gone, as is one whose name was taken meanwhile;
// a store opened in place is saved by Seal and has nothing left to publish.
TEST(EpochStoreFile, ASealedFileIsNamedOnlyByPublish)
{
    CEnvironment env;
    const std::string path = env.File("night.epo");
    auto sealOf = [](const CPtr<IEpochStore> &store) { return store.As<IEpochStoreFile2>(IID_IEpochStoreFile2); };
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(path)));
        WriteChannel(store.Get(), "SpO2", 8, 95);
        // There was no Save before this, so the channel reaches the file through Seal.
        ASSERT_EQ(S_OK, sealOf(store)->Seal());
        EXPECT_EQ(E_UNEXPECTED, store->Save()) << "sealed and closed";
        EXPECT_FALSE(Exists(path));
        ASSERT_EQ(1u, Names(env.Dir().Path()).size());
        HRESULT published = E_FAIL;
        // The thread is joined at once, so published can be read without a race. It starts as
        // E_FAIL, so a call that did not happen would be noticed.
        std::thread([&] { published = FileOf(store)->Publish(); }).join();
        EXPECT_EQ(S_OK, published);
        EXPECT_EQ((std::set<std::string>{"night.epo"}), Names(env.Dir().Path()));
        EXPECT_EQ(E_UNEXPECTED, FileOf(store)->Publish()) << "published once";
    }
    CPtr<IEpochStore> reader = NewStore();
    ASSERT_EQ(S_OK, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> spo2;
    EXPECT_EQ(S_OK, reader->OpenElement(4, CBstr("SpO2"), NV_EPOCH_MODE_READ, spo2.Out()));
    spo2.Reset();
    reader.Reset();

    // The two passes differ in how the sealed file is given up: by an explicit Close, or by the
    // last reference going away at the end of the block.
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "closed" : "released");
        const std::string other = env.File("other.epo");
        {
            CPtr<IEpochStore> store = NewStore();
            ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(other)));
            WriteChannel(store.Get(), "SpO2", 4, 95);
            ASSERT_EQ(S_OK, sealOf(store)->Seal());
            if (close) {
                // Save is refused after Seal, but Close still succeeds because there is a sealed
                // file left to drop.
                EXPECT_EQ(S_OK, store->Close());
            }
        }
        EXPECT_EQ((std::set<std::string>{"night.epo"}), Names(env.Dir().Path()));
    }

    const std::string taken = env.File("taken.epo");
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(taken)));
    ASSERT_EQ(S_OK, sealOf(store)->Seal());
    WriteFile(taken, "made meanwhile\n");
    // Sealing does not reserve the name. The file made meanwhile wins, and the sealed one
    // disappears from the folder.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, FileOf(store)->Publish());
    EXPECT_EQ((std::set<std::string>{"night.epo", "taken.epo"}), Names(env.Dir().Path()));

    CPtr<IEpochStore> inPlace = NewStore();
    ASSERT_EQ(S_OK, inPlace->Open(CBstr(path), NV_EPOCH_MODE));
    WriteChannel(inPlace.Get(), "Pulse", 8, 60);
    ASSERT_EQ(S_OK, sealOf(inPlace)->Seal());
    // The file had its name all along and Seal has saved it, so Publish succeeds with nothing to
    // do. The same call order therefore serves new files and existing ones.
    EXPECT_EQ(S_OK, FileOf(inPlace)->Publish());
    reader = NewStore();
    ASSERT_EQ(S_OK, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> pulse;
    EXPECT_EQ(S_OK, reader->OpenElement(4, CBstr("Pulse"), NV_EPOCH_MODE_READ, pulse.Out()));
}

TEST(EpochStoreFile, HiddenFilesOfProcessesThatAreGoneAreRemoved)
{
    CEnvironment env;
    // A process that has ended: its PID is free (until reused, when its
    // files are left alone).
    pid_t gone = 0;
    char arg0[] = "/bin/true";
    char *argv[] = {arg0, nullptr};
    ASSERT_EQ(0, posix_spawn(&gone, "/bin/true", nullptr, nullptr, argv, nullptr));
    // Until it is waited for, an ended child remains as a zombie and its PID still counts as
    // existing.
    waitpid(gone, nullptr, 0);
    // The hidden name is a dot, the file's name, .new-, the PID of the maker and a number. With
    // PID 4321 this is .night.epo.new-4321-0.
    const std::string left = env.File(".night.epo.new-" + std::to_string(gone) + "-0");
    WriteFile(left, "half");
    WriteFile(left + "-journal", "half");
    const std::string running = env.File(".night.epo.new-1-0"); // PID 1 runs
    WriteFile(running, "someone's");
    // Its process is gone as well, but it belongs to other.epo, so it has to stay until that name
    // is asked for further down.
    const std::string other = env.File(".other.epo.new-" + std::to_string(gone) + "-0");
    WriteFile(other, "another file's");

    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, FileOf(store)->CreateHidden(CBstr(env.File("night.epo"))));
    // The clean-up is part of CreateHidden: the leftovers are gone before anything is saved or
    // published.
    EXPECT_FALSE(Exists(left));
    EXPECT_FALSE(Exists(left + "-journal"));
    EXPECT_TRUE(Exists(running));
    EXPECT_TRUE(Exists(other));
    ASSERT_EQ(S_OK, FileOf(store)->Publish());
    EXPECT_TRUE(Exists(env.File("night.epo")));

    // The folder was read once: the next file of the process in it finds
    // what was left for its own name.
    CPtr<IEpochStore> second = NewStore();
    ASSERT_EQ(S_OK, FileOf(second)->CreateHidden(CBstr(env.File("other.epo"))));
    EXPECT_FALSE(Exists(other));
    EXPECT_TRUE(Exists(running));
}

// A symbolic link as the last part of the path is refused for writing, whether it leads to a file
// or nowhere. Links among the folders before it are followed.
TEST(EpochStoreFile, NothingIsWrittenThroughALink)
{
    CEnvironment env;
    const std::string target = env.File("patientA.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(target), NV_EPOCH_MODE));
        WriteChannel(store.Get(), "SpO2", 4, 95);
        ASSERT_EQ(S_OK, store->Save());
    }
    const std::string bytes = ReadFile(target);
    const std::string link = env.File("night.epo");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    CPtr<IEpochStore> store = NewStore();
    EXPECT_EQ(NV_EPOCH_E_NOTAFILE, store->Open(CBstr(link), NV_EPOCH_MODE));
    // The link itself occupies the name, so both ways of creating report that it exists, while
    // Open for writing reports that it is not a file of its own.
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, store->Create(CBstr(link), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, FileOf(store)->CreateHidden(CBstr(link)));
    EXPECT_EQ(bytes, ReadFile(target));
    // Reading through a link changes nothing and is fine.
    EXPECT_EQ(S_OK, store->Open(CBstr(link), NV_EPOCH_MODE_READ));
    EXPECT_EQ(bytes, ReadFile(target));

    // A linked folder on the way is no link to the file: written as usual.
    ASSERT_EQ(0, symlink(env.Dir().Path().c_str(), env.File("via").c_str()));
    {
        CPtr<IEpochStore> through = NewStore();
        EXPECT_EQ(S_OK, through->Open(CBstr(env.File("via/patientA.epo")), NV_EPOCH_MODE));
        CPtr<IEpochStore> made = NewStore();
        // via leads back to the test folder, so the hidden file is made and published there, and
        // second.epo is then found without the link.
        EXPECT_EQ(S_OK, FileOf(made)->CreateHidden(CBstr(env.File("via/second.epo"))));
        EXPECT_EQ(S_OK, FileOf(made)->Publish());
        EXPECT_TRUE(Exists(env.File("second.epo")));
    }

    // A dangling link is something that exists: never created through.
    const std::string dangling = env.File("dangling.epo");
    // Looking through the link would find no file, and an ordinary creating open would make its
    // target. The last check shows that nowhere.epo did not come into being.
    ASSERT_EQ(0, symlink(env.File("nowhere.epo").c_str(), dangling.c_str()));
    CPtr<IEpochStore> second = NewStore();
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, second->Create(CBstr(dangling), NV_EPOCH_MODE));
    EXPECT_FALSE(Exists(env.File("nowhere.epo")));
}

TEST(EpochStoreFile, EdgesOfTheGridAndFilesWithoutTheStudyTableRead)
{
    CEnvironment env;
    // The two ends of the accepted range; the error tests refuse 0 and 301.
    for (LONG seconds : {1, 300}) {
        const std::string path = env.File("edge" + std::to_string(seconds) + ".epo");
        {
            CPtr<IEpochStore> store = NewStore();
            ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
            CPtr<IEpochFileRoot> root = RootOf(store.Get());
            ASSERT_EQ(S_OK, root->put_EpochSeconds(seconds));
            ASSERT_EQ(S_OK, Commit(root.Get()));
            ASSERT_EQ(S_OK, store->Save());
        }
        CPtr<IEpochStore> reader = NewStore();
        ASSERT_EQ(S_OK, reader->Open(CBstr(path), NV_EPOCH_MODE_READ)) << seconds;
        LONG got = 0;
        EXPECT_EQ(S_OK, RootOf(reader.Get())->get_EpochSeconds(&got));
        EXPECT_EQ(seconds, got);
    }

    // A file from before the study table: read as it is, and given the
    // table with the first study path saved.
    const std::string old = env.File("old.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        // Create writes the tables at once, with no Save, which is why the SQL below finds a study
        // table to drop.
        ASSERT_EQ(S_OK, store->Create(CBstr(old), NV_EPOCH_MODE));
    }
    RunSql(old, "DROP TABLE study;");
    // Without the table the path reads as empty and the getter still succeeds, as StudyPathOf
    // checks.
    EXPECT_EQ(u"", StudyPathOf(old));
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Open(CBstr(old), NV_EPOCH_MODE));
        // The letter outside ASCII also tests that the text comes back unchanged after its
        // conversion for the file.
        ASSERT_EQ(S_OK, FileOf(store)->put_StudyPath(CBstr(u"/studies/n\u00e4cht")));
        ASSERT_EQ(S_OK, store->Save());
    }
    EXPECT_EQ(u"/studies/n\u00e4cht", StudyPathOf(old));
}

// SIGINT waiting for a process that blocks it (as a worker thread may)
// stops the statement that runs: the open fails, the file stays as it was.
TEST(EpochStoreFile, AnInterruptStopsTheStatementThatRuns)
{
    CEnvironment env;
    const std::string path = env.File("long.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        WriteChannel(store.Get(), "SpO2", 20000, 95); // enough rows for the progress handler to run
        ASSERT_EQ(S_OK, store->Save());
    }
    const std::string bytes = ReadFile(path);
    sigset_t interrupt, old;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Blocking must come before the signal is sent. It then stays pending for this thread instead
    // of ending the process.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &interrupt, &old));
    ASSERT_EQ(0, pthread_kill(pthread_self(), SIGINT));
    // The answers are collected and checked only after the signal has been taken back, so no check
    // can leave the function while SIGINT is pending and blocked.
    HRESULT stopped[2];
    int n = 0;
    // The signal is sent once but both opens must stop, so the first one may not use it up.
    for (LONG mode : {NV_EPOCH_MODE_READ, NV_EPOCH_MODE}) {
        CPtr<IEpochStore> store = NewStore();
        stopped[n++] = store->Open(CBstr(path), mode);
    }
    const timespec now = {0, 0};
    // With a zero timeout this takes a pending signal without waiting. It has to precede the
    // restoring of the mask, which would otherwise deliver SIGINT to the process.
    sigtimedwait(&interrupt, nullptr, &now); // takes the signal back
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(NV_EPOCH_E_STOPPED, stopped[0]);
    EXPECT_EQ(NV_EPOCH_E_STOPPED, stopped[1]);
    EXPECT_EQ(bytes, ReadFile(path));
    CPtr<IEpochStore> store = NewStore();
    EXPECT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE_READ)) << "read once the signal is gone";
    EXPECT_EQ(S_OK, store->Close());

    // A program that takes the signals itself lets every store go on.
    auto two = store.As<IEpochStoreFile2>(IID_IEpochStoreFile2);
    // Set through one store, which is closed, and tested on a new one below: the setting reaches
    // beyond the object it is called on.
    ASSERT_EQ(S_OK, two->put_StopOnSignals(0));
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &interrupt, &old));
    ASSERT_EQ(0, pthread_kill(pthread_self(), SIGINT));
    // The store is a temporary, so the file it opened for writing is let go at the end of this
    // statement.
    const HRESULT opened = NewStore()->Open(CBstr(path), NV_EPOCH_MODE);
    sigtimedwait(&interrupt, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // Switched back on before the result is checked, so that later tests in the same process find
    // the usual behaviour.
    EXPECT_EQ(S_OK, two->put_StopOnSignals(-1));
    EXPECT_EQ(S_OK, opened);
}

} // namespace
