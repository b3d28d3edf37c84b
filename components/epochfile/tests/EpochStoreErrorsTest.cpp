// The epoch store's errors: what Open and Create answer for each kind of
// file (and that a file that is not a sound epoch file is never changed),
// that a failed store answers its failure to every call, a second store on
// a held file, and the argument and access errors of the objects.
#include "EpochTestSupport.h"

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>

using namespace eptest;

namespace {

// A saved epoch file with one channel of 4 epochs.
void MakeEpochFile(const std::string &path)
{
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
    CPtr<IEpochElement> e;
    ASSERT_EQ(S_OK, store->CreateElement(7, CBstr("trace"), NV_EPOCH_MODE, e.Out()));
    auto values = e.As<IEpochValueStream>(IID_IEpochValueStream);
    const double v[4] = {1, 2, 3, 4};
    ASSERT_EQ(S_OK, WriteAt(values.Get(), 0, v, 4));
    ASSERT_EQ(S_OK, Commit(e.Get()));
    ASSERT_EQ(S_OK, store->Save());
}

void Corrupt(const std::string &path, off_t from)
{
    std::string bytes = ReadFile(path);
    for (size_t i = static_cast<size_t>(from); i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(0xA5);
    WriteFile(path, bytes);
}

struct OpenCase {
    const char *what;
    std::function<void(const std::string &)> make; // makes the file at the path
    HRESULT open;
    HRESULT create;
};

TEST(EpochStoreErrors, OpenAndCreateTellFilesApartAndChangeNothing)
{
    CEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    const OpenCase cases[] = {
        {"a missing file", [](const std::string &) {}, STG_E_FILENOTFOUND, S_OK},
        {"a text file", [](const std::string &p) { WriteFile(p, "night one, scored by hand\n"); },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"an empty file", [](const std::string &p) { WriteFile(p, ""); }, STG_E_FILEALREADYEXISTS,
         STG_E_FILEALREADYEXISTS},
        {"another program's database",
         [](const std::string &p) { RunSql(p, "CREATE TABLE notes(t); INSERT INTO notes VALUES('mine');"); },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0755); }, STG_E_FILEALREADYEXISTS,
         STG_E_FILEALREADYEXISTS},
        {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0644); }, STG_E_FILEALREADYEXISTS,
         STG_E_FILEALREADYEXISTS},
        {"an epoch file with damaged pages",
         [](const std::string &p) {
             MakeEpochFile(p);
             Corrupt(p, 4096);
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"a cut-off epoch file",
         [](const std::string &p) {
             MakeEpochFile(p);
             ASSERT_EQ(0, truncate(p.c_str(), 4096));
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"an epoch file without its root",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "DELETE FROM root;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"an epoch file with a bad row",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE epoch SET detail = '[1,2]' WHERE epoch = 2;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"an epoch file with an epoch beyond its length",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE epoch SET epoch = 9 WHERE epoch = 4;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"an epoch file with a row missing",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "DELETE FROM epoch WHERE epoch = 2;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"an epoch file claiming more epochs than it holds",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE element SET epochs = 1000000;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        // Files made hostile with plain SQLite: code planted in the schema
        // never runs, whatever the file's id says; nothing beyond our
        // schema is ours.
        {"a trigger on the root that logs",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "CREATE TABLE log(x); CREATE TRIGGER spy AFTER UPDATE ON root BEGIN INSERT INTO log "
                       "VALUES (1); END;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"a trigger that rewrites every stage",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "CREATE TRIGGER wake AFTER INSERT ON epoch BEGIN UPDATE epoch SET stage = 0; END;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"a trigger with an endless query",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "CREATE TRIGGER hang BEFORE UPDATE ON root BEGIN SELECT count(*) FROM (WITH RECURSIVE "
                       "c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c); END;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"the root an endless view",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "DROP TABLE root; CREATE VIEW root AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                       "x + 1 FROM c) SELECT 1 AS id, 30 AS epoch_seconds, 0 AS epoch_count, 1 AS current_epoch, "
                       "0 AS zero_time, 0 AS zero_epoch, 0 AS start_time, '' AS study_name, '' AS staging_set, "
                       "'' AS mark_list, 1 AS valid FROM c;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"the elements a view that runs a function",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "ALTER TABLE element RENAME TO element_old; CREATE VIEW element AS SELECT id, kind, "
                       "sqlite_version() AS name, description, flag, read_only, parameter, calculation, row_length, "
                       "epochs, created, modified FROM element_old;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"the epochs a view of four million rows",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "DROP VIEW night; DROP TABLE epoch; UPDATE element SET epochs = 1048576; CREATE VIEW epoch "
                       "AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 4194304) SELECT "
                       "(x - 1) / 1048576 + 1 AS element, (x - 1) % 1048576 + 1 AS epoch, NULL AS value, NULL AS "
                       "detail, NULL AS stage, NULL AS mark FROM c;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"a table of its own",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "CREATE TABLE extra(x);");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"an index of its own",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "CREATE INDEX by_name ON element(name);");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"a column of its own",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "ALTER TABLE root ADD COLUMN extra INTEGER;");
         },
         STG_E_FILEALREADYEXISTS, STG_E_FILEALREADYEXISTS},
        {"epochs of 2147483647 seconds",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE root SET epoch_seconds = 2147483647;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"epochs of 301 seconds",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE root SET epoch_seconds = 301;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"epochs of 0 seconds",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE root SET epoch_seconds = 0;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"a grid beyond the epoch limit",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE root SET epoch_count = 1048577;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"rows longer than 300 values",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "UPDATE element SET row_length = 100000;");
         },
         STG_E_DOCFILECORRUPT, STG_E_FILEALREADYEXISTS},
        {"a file in write-ahead log mode",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "PRAGMA journal_mode = WAL;");
         },
         NV_EPOCH_E_WAL, STG_E_FILEALREADYEXISTS},
        {"a write-ahead log not yet folded into the file",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "PRAGMA journal_mode = WAL;");
             sqlite3 *db = nullptr;
             ASSERT_EQ(SQLITE_OK, sqlite3_open(p.c_str(), &db));
             sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
             EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE root SET study_name = 'from the log';", nullptr, nullptr,
                                               nullptr));
             sqlite3_close(db);
             ASSERT_TRUE(Exists(p + "-wal"));
         },
         NV_EPOCH_E_WAL, STG_E_FILEALREADYEXISTS},
        {"a journal that is a link",
         [](const std::string &p) {
             MakeEpochFile(p);
             WriteFile(p + ".other", "another file\n");
             ASSERT_EQ(0, symlink((p + ".other").c_str(), (p + "-journal").c_str()));
         },
         NV_EPOCH_E_NOTAFILE, STG_E_FILEALREADYEXISTS},
        {"a journal that is a folder",
         [](const std::string &p) {
             MakeEpochFile(p);
             ASSERT_EQ(0, mkdir((p + "-journal").c_str(), 0755));
         },
         NV_EPOCH_E_NOTAFILE, STG_E_FILEALREADYEXISTS},
        {"an epoch file of a newer version",
         [](const std::string &p) {
             MakeEpochFile(p);
             RunSql(p, "PRAGMA user_version = 2;");
         },
         STG_E_OLDFORMAT, STG_E_FILEALREADYEXISTS},
    };
    int n = 0;
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = env.File("case" + std::to_string(n++) + ".epo");
        c.make(path);
        struct stat before {};
        bool existed = lstat(path.c_str(), &before) == 0;
        std::string bytes = S_ISREG(before.st_mode) ? ReadFile(path) : std::string();
        std::set<std::string> names = Names(env.Dir().Path());

        CPtr<IEpochStore> store = NewStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(c.open, store->Open(CBstr(path), NV_EPOCH_MODE));
        // Every later call answers the failure, get_Root first.
        IUnknown *root = reinterpret_cast<IUnknown *>(1);
        EXPECT_EQ(c.open, store->get_Root(&root));
        EXPECT_EQ(nullptr, root);
        IEpochElement *element = nullptr;
        EXPECT_EQ(c.open, store->CreateElement(4, CBstr("x"), NV_EPOCH_MODE, &element));
        EXPECT_EQ(c.open, store->OpenElement(4, CBstr("x"), NV_EPOCH_MODE, &element));
        EXPECT_EQ(c.open, store->Save());
        LONG count = 0;
        EXPECT_EQ(c.open, store.As<IEpochElementList>(IID_IEpochElementList)->get_Count(&count));
        // The writer's fallback.
        EXPECT_EQ(c.create, store->Create(CBstr(path), NV_EPOCH_MODE));
        if (c.create == S_OK) {
            EXPECT_TRUE(Exists(path));
            continue;
        }
        EXPECT_EQ(c.create, store->get_Root(&root));
        CPtr<IEpochStore> reader = NewStore();
        EXPECT_EQ(c.open, reader->Open(CBstr(path), NV_EPOCH_MODE_READ));
        store.Reset();
        reader.Reset();

        struct stat after {};
        ASSERT_EQ(existed, lstat(path.c_str(), &after) == 0);
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(bytes, ReadFile(path)) << "the file is never changed";
        }
        EXPECT_EQ(names, Names(env.Dir().Path())) << "nothing is left beside it";
    }
}

TEST(EpochStoreErrors, MissingFolderAndBadNamesAndModes)
{
    CEnvironment env;
    const std::string missing = env.File("no/such/folder/n.epo");
    CPtr<IEpochStore> store = NewStore();
    EXPECT_EQ(STG_E_PATHNOTFOUND, store->Open(CBstr(missing), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_PATHNOTFOUND, store->Create(CBstr(missing), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_PATHNOTFOUND, store->Save());
    EXPECT_EQ(STG_E_INVALIDNAME, store->Open(CBstr(""), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_INVALIDNAME, store->Open(nullptr, NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_INVALIDNAME, store->Create(CBstr(std::u16string(u"a\0b.epo", 7)), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_INVALIDNAME, store->Create(CBstr(std::u16string(u"n\xD800.epo", 6)), NV_EPOCH_MODE));
    const std::string path = env.File("n.epo");
    EXPECT_EQ(STG_E_INVALIDFLAG, store->Open(CBstr(path), 5));
    EXPECT_EQ(STG_E_INVALIDFLAG, store->Create(CBstr(path), NV_EPOCH_MODE_READ));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
    EXPECT_EQ(STG_E_INUSE, store->Open(CBstr(path), NV_EPOCH_MODE));
    EXPECT_EQ(S_OK, store->Close());
    EXPECT_EQ(E_UNEXPECTED, store->Close());
    EXPECT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE)) << "a closed store opens again";
}

// A file that a store holds is refused to every other store, read-only ones
// too, until it is closed.
TEST(EpochStoreErrors, SecondStoreOnAHeldFileGetsTheLockError)
{
    CEnvironment env;
    const std::string path = env.File("held.epo");
    CPtr<IEpochStore> first = NewStore();
    ASSERT_EQ(S_OK, first->Create(CBstr(path), NV_EPOCH_MODE));
    const std::string link = env.File("other-name.epo");
    ASSERT_EQ(0, ::link(path.c_str(), link.c_str()));
    for (const std::string &p : {path, link}) {
        for (LONG mode : {NV_EPOCH_MODE, NV_EPOCH_MODE_READ}) {
            CPtr<IEpochStore> second = NewStore();
            EXPECT_EQ(STG_E_LOCKVIOLATION, second->Open(CBstr(p), mode)) << p << " mode " << mode;
            IUnknown *root = nullptr;
            EXPECT_EQ(STG_E_LOCKVIOLATION, second->get_Root(&root));
            EXPECT_EQ(STG_E_FILEALREADYEXISTS, second->Create(CBstr(p), NV_EPOCH_MODE));
        }
    }
    // The holder is unharmed by the refused attempts.
    CPtr<IEpochFileRoot> root = RootOf(first.Get());
    ASSERT_EQ(S_OK, root->put_EpochCount(12));
    ASSERT_EQ(S_OK, Commit(root.Get()));
    ASSERT_EQ(S_OK, first->Save());
    first.Reset();
    CPtr<IEpochStore> second = NewStore();
    ASSERT_EQ(S_OK, second->Open(CBstr(link), NV_EPOCH_MODE));
    LONG count = 0;
    EXPECT_EQ(S_OK, RootOf(second.Get())->get_EpochCount(&count));
    EXPECT_EQ(12, count);
}

TEST(EpochStoreErrors, ObjectsRefuseBadArgumentsAndWritesTheyMayNotMake)
{
    CEnvironment env;
    const std::string path = env.File("args.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        CPtr<IEpochFileRoot> root = RootOf(store.Get());
        EXPECT_EQ(STG_E_INVALIDPARAMETER, root->put_EpochSeconds(0));
        EXPECT_EQ(STG_E_INVALIDPARAMETER, root->put_EpochCount(-1));
        EXPECT_EQ(E_POINTER, root->get_EpochCount(nullptr));
        EXPECT_EQ(STG_E_INVALIDNAME, root->put_StagingSet(CBstr(std::u16string(u"a\0b", 3))));

        CPtr<IEpochElement> e;
        ASSERT_EQ(S_OK, store->CreateElement(7, CBstr("trace"), NV_EPOCH_MODE, e.Out()));
        EXPECT_EQ(STG_E_INVALIDFLAG, store->CreateElement(7, CBstr("t"), NV_EPOCH_MODE_READ, e.Out()));
        EXPECT_EQ(E_POINTER, store->CreateElement(7, CBstr("t"), NV_EPOCH_MODE, nullptr));
        ASSERT_EQ(S_OK, store->OpenElement(7, CBstr("trace"), NV_EPOCH_MODE, e.Out()));
        auto values = e.As<IEpochValueStream>(IID_IEpochValueStream);
        auto detail = e.As<IEpochDetailStream>(IID_IEpochDetailStream);
        LONGLONG at = 0;
        const double v = 1;
        const SHORT row[31] = {};
        LONG written = 7;
        EXPECT_EQ(STG_E_INVALIDFUNCTION, values->Seek(-1, NV_EPOCH_SEEK_SET, &at));
        EXPECT_EQ(STG_E_INVALIDFUNCTION, values->Seek(0, 3, &at));
        EXPECT_EQ(STG_E_INVALIDFUNCTION, values->Seek(NV_EPOCH_MAX_EPOCHS + 1LL, NV_EPOCH_SEEK_SET, &at));
        EXPECT_EQ(STG_E_INVALIDFUNCTION, values->Seek(INT64_MIN, NV_EPOCH_SEEK_END, &at));
        EXPECT_EQ(S_OK, values->Seek(NV_EPOCH_MAX_EPOCHS, NV_EPOCH_SEEK_SET, nullptr));
        EXPECT_EQ(STG_E_MEDIUMFULL, values->Write(&v, 1, &written));
        EXPECT_EQ(0, written);
        EXPECT_EQ(STG_E_INVALIDPARAMETER, values->Write(&v, -1, &written));
        EXPECT_EQ(STG_E_INVALIDPOINTER, values->Write(nullptr, 1, &written));
        EXPECT_EQ(S_OK, values->Write(&v, 0, &written));
        EXPECT_EQ(STG_E_INVALIDPARAMETER, detail->Write(row, 31, &written)) << "rows are whole";
        EXPECT_EQ(STG_E_INVALIDPARAMETER, detail->Write(row, 29, &written));
        LONG length = -1;
        EXPECT_EQ(S_OK, e->get_Length(&length));
        EXPECT_EQ(0, length) << "a refused write grows nothing";

        CPtr<IEpochElement> other;
        ASSERT_EQ(S_OK, store->CreateElement(7, CBstr("other"), NV_EPOCH_MODE, other.Out()));
        EXPECT_EQ(STG_E_FILEALREADYEXISTS, other->put_Name(CBstr("trace")));
        EXPECT_EQ(S_OK, other->put_Name(CBstr("renamed")));
        // A read-only element refuses writes and being emptied until cleared.
        ASSERT_EQ(S_OK, other->put_ReadOnly(-1));
        EXPECT_EQ(STG_E_ACCESSDENIED, other->put_Flag(-1));
        EXPECT_EQ(STG_E_ACCESSDENIED, other.As<IEpochValueStream>(IID_IEpochValueStream)->Write(&v, 1, &written));
        EXPECT_EQ(STG_E_ACCESSDENIED, store->CreateElement(7, CBstr("renamed"), NV_EPOCH_MODE, e.Out()));
        ASSERT_EQ(S_OK, other->put_ReadOnly(0));
        EXPECT_EQ(S_OK, other->put_Flag(-1));
        ASSERT_EQ(S_OK, Commit(other.Get()));
        ASSERT_EQ(S_OK, store->Save());
    }
    // A read-only store: every change is refused.
    CPtr<IEpochStore> store = NewStore();
    ASSERT_EQ(S_OK, store->Open(CBstr(path), NV_EPOCH_MODE_READ));
    CPtr<IEpochElement> e;
    EXPECT_EQ(STG_E_ACCESSDENIED, store->CreateElement(7, CBstr("new"), NV_EPOCH_MODE, e.Out()));
    EXPECT_EQ(STG_E_ACCESSDENIED, store->OpenElement(7, CBstr("renamed"), NV_EPOCH_MODE, e.Out()));
    ASSERT_EQ(S_OK, store->OpenElement(7, CBstr("renamed"), NV_EPOCH_MODE_READ, e.Out()));
    LONG flag = 0, mode = -1;
    EXPECT_EQ(S_OK, e->get_Flag(&flag));
    EXPECT_EQ(-1, flag);
    EXPECT_EQ(S_OK, e->get_Mode(&mode));
    EXPECT_EQ(NV_EPOCH_MODE_READ, mode);
    const double v = 1;
    EXPECT_EQ(STG_E_ACCESSDENIED, e.As<IEpochValueStream>(IID_IEpochValueStream)->Write(&v, 1, nullptr));
    EXPECT_EQ(STG_E_ACCESSDENIED, e->put_Description(CBstr("d")));
    EXPECT_EQ(STG_E_ACCESSDENIED, Commit(e.Get()));
    CPtr<IEpochFileRoot> root = RootOf(store.Get());
    EXPECT_EQ(STG_E_ACCESSDENIED, root->put_Valid(1));
    EXPECT_EQ(STG_E_ACCESSDENIED, Commit(root.Get()));
    EXPECT_EQ(STG_E_ACCESSDENIED, store->Save());
    // The file is not held: a read-write store opens it meanwhile.
    CPtr<IEpochStore> writer = NewStore();
    EXPECT_EQ(S_OK, writer->Open(CBstr(path), NV_EPOCH_MODE));
}

} // namespace
