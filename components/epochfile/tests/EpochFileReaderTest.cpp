// The epoch file reader: a night read through the store's interfaces into
// a table, and the reader's failures.
#include "EpochFileReader.h"
#include "EpochTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace eptest;

namespace {

TEST(EpochFileReader, ReadsTheWholeNightIntoATable)
{
    CEnvironment env;
    const std::string path = env.File("night \xc3\xa9.epo");
    {
        CPtr<IEpochStore> store = NewStore();
        ASSERT_EQ(S_OK, store->Create(CBstr(path), NV_EPOCH_MODE));
        CPtr<IEpochFileRoot> root = RootOf(store.Get());
        ASSERT_EQ(S_OK, root->put_EpochSeconds(3));
        ASSERT_EQ(S_OK, root->put_EpochCount(2));
        ASSERT_EQ(S_OK, root->put_StagingSet(CBstr("Default Staging Set")));
        ASSERT_EQ(S_OK, root->put_Valid(1));
        ASSERT_EQ(S_OK, Commit(root.Get()));
        CPtr<IEpochElement> staging, trace, avg;
        ASSERT_EQ(S_OK, store->CreateElement(1, CBstr("Default Staging Set"), NV_EPOCH_MODE, staging.Out()));
        const BYTE stages[2] = {8, 3};
        ASSERT_EQ(S_OK, WriteAt(staging.As<IEpochStageStream>(IID_IEpochStageStream).Get(), 0, stages, 2));
        ASSERT_EQ(S_OK, store->CreateElement(7, CBstr("SpO2 trace"), NV_EPOCH_MODE, trace.Out()));
        const SHORT rows[6] = {95, 96, NV_EPOCH_FILL_SHORT, 97, 98, 99};
        ASSERT_EQ(S_OK, WriteAt(trace.As<IEpochDetailStream>(IID_IEpochDetailStream).Get(), 0, rows, 6));
        ASSERT_EQ(S_OK, store->CreateElement(4, CBstr("SpO2 avg"), NV_EPOCH_MODE, avg.Out()));
        const double v = 95.5;
        ASSERT_EQ(S_OK, WriteAt(avg.As<IEpochValueStream>(IID_IEpochValueStream).Get(), 1, &v, 1));
        ASSERT_EQ(S_OK, avg.As<IEpochChannelInfo>(IID_IEpochChannelInfo)->put_Parameter(12));
        ASSERT_EQ(S_OK, avg->put_Description(CBstr("average \xc3\xa9")));
        for (IEpochElement *e : {staging.Get(), trace.Get(), avg.Get()})
            ASSERT_EQ(S_OK, Commit(e));
        ASSERT_EQ(S_OK, store->Save());
    }
    CEpochFileTable t;
    ASSERT_EQ(S_OK, NvReadEpochFile(path, t));
    EXPECT_EQ(3, t.epochSeconds);
    EXPECT_EQ(2, t.epochCount);
    EXPECT_TRUE(t.valid);
    ASSERT_EQ(3u, t.elements.size());
    const CEpochElementTable *staging = t.SelectedStagingSet();
    ASSERT_NE(nullptr, staging);
    EXPECT_EQ(8, staging->Stage(1));
    EXPECT_EQ(3, staging->Stage(2));
    EXPECT_EQ(-1, staging->Stage(3));
    const CEpochElementTable *trace = t.Find(7, "SpO2 trace");
    ASSERT_NE(nullptr, trace);
    EXPECT_EQ(3, trace->rowLength);
    ASSERT_NE(nullptr, trace->Row(2));
    EXPECT_EQ(98, trace->Row(2)[1]);
    EXPECT_EQ(NV_EPOCH_FILL_SHORT, trace->Row(1)[2]);
    EXPECT_EQ(nullptr, trace->Row(3));
    EXPECT_EQ(NV_EPOCH_NO_VALUE, trace->Value(1));
    const CEpochElementTable *avg = t.Find(4, "SpO2 avg");
    ASSERT_NE(nullptr, avg);
    EXPECT_TRUE(avg->IsChannel());
    EXPECT_EQ(12, avg->parameter);
    EXPECT_EQ("average \xc3\xa9", avg->description);
    EXPECT_EQ(2, avg->epochs);
    EXPECT_EQ(NV_EPOCH_NO_VALUE, avg->Value(1));
    EXPECT_EQ(95.5, avg->Value(2));
    EXPECT_EQ(nullptr, t.Find(4, "SpO2 trace"));
}

TEST(EpochFileReader, ReportsTheStoresFailures)
{
    CEnvironment env;
    CEpochFileTable t;
    t.epochCount = 5;
    EXPECT_EQ(STG_E_FILENOTFOUND, NvReadEpochFile(env.File("none.epo"), t));
    EXPECT_EQ(0, t.epochCount) << "left empty";
    WriteFile(env.File("text.epo"), "not an epoch file");
    EXPECT_EQ(STG_E_FILEALREADYEXISTS, NvReadEpochFile(env.File("text.epo"), t));
    EXPECT_STREQ("The file is not an epoch file.", NvEpochFileErrorText(STG_E_FILEALREADYEXISTS));
    EXPECT_STREQ("The epoch file is open in another analysis.", NvEpochFileErrorText(STG_E_LOCKVIOLATION));
    EXPECT_EQ(E_POINTER, NvReadEpochStore(nullptr, t));
}

// A file the store will not open as a file is worded by what is really
// there: a link, a journal that is no journal, or neither (the name was
// given to another file while it was opened). Only the journal is to be
// removed: deleting a real journal would lose what it holds.
TEST(EpochFileReader, NotAFileIsWordedByWhatIsThere)
{
    CEnvironment env;
    const std::string file = env.File("n.epo");
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(file + " was replaced by another file while it was opened; it is left as it is",
              NvEpochNotAFileText(file));
    ASSERT_EQ(0, mkdir((file + "-journal").c_str(), 0755));
    EXPECT_EQ(file + "-journal is a link or a folder, not a journal; remove it (the epoch file is unchanged)",
              NvEpochNotAFileText(file));
    const std::string link = env.File("l.epo");
    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    EXPECT_EQ(link + " is a symbolic link; an epoch file is never written through a link (the file it leads to is "
                     "unchanged)",
              NvEpochNotAFileText(link));
}

} // namespace
