// nvstudy epochs and report end to end: an epoch file written through the
// epoch file component beside a study imported from a CSV, read back by the
// tool as CSV, JSON and per-second rows with the study's clock, drawn as the
// night report; and the one-line errors and checked writes.
#include <EpochStoreExt.h>
#include <StudyHeaderWriter.h>
#include <objbase.h>
#include <oleauto.h>

#include "ToolRun.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cfloat>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nvtooltest::Capture;
using nvtooltest::ReadFile;
using nvtooltest::Result;
using nvtooltest::ToolFolderTest;

BSTR Text(const std::string &s)
{
    std::u16string w(s.begin(), s.end());
    return SysAllocStringLen(reinterpret_cast<const OLECHAR *>(w.c_str()), static_cast<UINT>(w.size()));
}

// The store straight from the module. The module is registered in this
// test's own hive, which the tool's processes share.
IEpochStore *NewStore()
{
    static void *module = dlopen(NVEPOCHSTORE_SO, RTLD_NOW);
    if (module == nullptr)
        return nullptr;
    static const HRESULT registered = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"))();
    if (FAILED(registered))
        return nullptr;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    IClassFactory *factory = nullptr;
    if (getClassObject == nullptr ||
        FAILED(getClassObject(CLSID_EpochStore, IID_IClassFactory, reinterpret_cast<void **>(&factory))))
        return nullptr;
    IEpochStore *store = nullptr;
    factory->CreateInstance(nullptr, IID_IEpochStore, reinterpret_cast<void **>(&store));
    factory->Release();
    return store;
}

template <class T> T *As(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

class EpochsTool : public ToolFolderTest {
protected:
    EpochsTool() : ToolFolderTest("epochs", Capture::BesideFolder) {}

    // A 90-second study at 10 per second with lights off after 30 s, and
    // beside it an epoch file of 3 epochs of 30 s as an analysis leaves it
    // (grid re-anchored at lights off), staged as given, with pulse rates
    // (maximum, average) when given.
    void MakeNight(const std::vector<BYTE> &stageValues = {8, 8, 8}, const std::vector<double> &pulseMaximum = {},
                   const std::vector<double> &pulseAverage = {})
    {
        std::string csv = "O2,PulseRate,Position\n";
        for (int i = 0; i < 900; ++i)
            csv += "96,60,1\n";
        std::ofstream(Path("night.csv")) << csv;
        const Result import = Run({"import-csv", Path("night.csv"), Path("night"), "--rate", "10", "--lights-off", "30"});
        ASSERT_EQ(import.code, 0) << import.err;

        IEpochStore *store = NewStore();
        ASSERT_NE(store, nullptr);
        BSTR name = Text(Path("night.epo"));
        ASSERT_EQ(store->Create(name, NV_EPOCH_MODE), S_OK);
        SysFreeString(name);
        IUnknown *rootObject = nullptr;
        ASSERT_EQ(store->get_Root(&rootObject), S_OK);
        IEpochFileRoot *root = As<IEpochFileRoot>(rootObject, IID_IEpochFileRoot);
        ASSERT_NE(root, nullptr);
        root->put_EpochSeconds(30);
        root->put_StartTime(0);
        root->put_EpochCount(2);
        root->put_ZeroTime(300);
        root->put_ZeroEpoch(1);
        BSTR staging = Text("Default Staging Set");
        root->put_StagingSet(staging);
        root->put_Valid(1);
        Commit(root);

        IEpochElement *set = nullptr;
        ASSERT_EQ(store->CreateElement(1, staging, NV_EPOCH_MODE, &set), S_OK);
        SysFreeString(staging);
        Write<IEpochStageStream>(set, IID_IEpochStageStream, stageValues.data(), static_cast<LONG>(stageValues.size()));
        Commit(set);
        set->Release();
        IEpochElement *marks = nullptr;
        BSTR markName = Text("Default Mark List");
        ASSERT_EQ(store->CreateElement(2, markName, NV_EPOCH_MODE, &marks), S_OK);
        SysFreeString(markName);
        const BYTE markValues[3] = {0, 1, 0};
        Write<IEpochMarkStream>(marks, IID_IEpochMarkStream, markValues, 3);
        Commit(marks);
        marks->Release();

        const double none = DBL_MAX;
        Channel(store, 4, "Minimum OSat", 2, 4, {95.5, none, 0.1 + 0.2}, {});
        Channel(store, 4, "Maximum OSat", 2, 5, {97, -none, 96}, {});
        std::vector<SHORT> rows(90, static_cast<SHORT>(0x8000));
        for (int s = 0; s < 30; ++s) {
            rows[s] = 9600;
            rows[60 + s] = static_cast<SHORT>(s == 5 ? 0x8000 : 9546);
        }
        Channel(store, 7, "OSat", 2, 4, {95.5, none, 0.1 + 0.2}, rows);
        Channel(store, 4, "Body, Position", 4, 6, {1, 0, 2}, {});
        if (!pulseMaximum.empty()) {
            Channel(store, 4, "Maximum Pulse Rate", 3, 5, pulseMaximum, {});
            Channel(store, 4, "Average Pulse Rate", 3, 3, pulseAverage, {});
        }
        ASSERT_EQ(store->Save(), S_OK);
        store->Close();
        root->Release();
        rootObject->Release();
        store->Release();
    }

    // The study "dip" analysed into dip.epo: 10 minutes at 1 per second, 96 %
    // with one 15-second dip to 91 % (entered and left through 93.5 %) at
    // 300 s, the position 1 then 3.
    void MakeDipNight()
    {
        std::string csv = "O2,PulseRate,Position\n";
        for (int s = 0; s < 600; ++s) {
            const char *o2 = s == 299 || s == 315 ? "93.5" : s >= 300 && s < 315 ? "91" : "96";
            csv += std::string(o2) + ",60," + (s < 300 ? "1" : "3") + "\n";
        }
        std::ofstream(Path("dip.csv")) << csv;
        ASSERT_EQ(Run({"import-csv", Path("dip.csv"), Path("dip"), "--rate", "1"}).code, 0);
        const Result analysed = Run({"analyze", Path("dip")});
        ASSERT_EQ(analysed.code, 0) << analysed.err;
    }

    static void Commit(IUnknown *p)
    {
        IEpochCommit *c = As<IEpochCommit>(p, IID_IEpochCommit);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Commit(), S_OK);
        c->Release();
    }

    template <class Stream, class T> static void Write(IUnknown *element, REFIID iid, const T *values, LONG n)
    {
        Stream *s = As<Stream>(element, iid);
        ASSERT_NE(s, nullptr);
        LONGLONG at = 0;
        ASSERT_EQ(s->Seek(0, NV_EPOCH_SEEK_SET, &at), S_OK);
        LONG written = 0;
        EXPECT_EQ(s->Write(values, n, &written), S_OK);
        EXPECT_EQ(written, n);
        s->Release();
    }

    static void Channel(IEpochStore *store, LONG kind, const char *name, LONG parameter, LONG calculation,
                        const std::vector<double> &values, const std::vector<SHORT> &rows)
    {
        IEpochElement *e = nullptr;
        BSTR b = Text(name);
        ASSERT_EQ(store->CreateElement(kind, b, NV_EPOCH_MODE, &e), S_OK);
        SysFreeString(b);
        IEpochChannelInfo *info = As<IEpochChannelInfo>(e, IID_IEpochChannelInfo);
        ASSERT_NE(info, nullptr);
        info->put_Parameter(parameter);
        info->put_Calculation(calculation);
        info->Release();
        Write<IEpochValueStream>(e, IID_IEpochValueStream, values.data(), static_cast<LONG>(values.size()));
        if (!rows.empty())
            Write<IEpochDetailStream>(e, IID_IEpochDetailStream, rows.data(), static_cast<LONG>(rows.size()));
        Commit(e);
        e->Release();
    }
};

void ExpectOneLineError(const Result &r, int code, const std::string &text)
{
    EXPECT_EQ(r.code, code);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

} // namespace

TEST_F(EpochsTool, EpochTableWithTheStudysClock)
{
    MakeNight();
    const std::string epo = Path("night.epo");
    const Result csv = Run({"epochs", epo});
    ASSERT_EQ(csv.code, 0) << csv.err;
    EXPECT_EQ(csv.out, "epoch,time,stamp,stage,stageName,mark,Minimum OSat,Maximum OSat,OSat,\"Body, Position\"\n"
                       "1,2026-01-15 22:30:00.000,0,8,not staged,0,95.5,97,95.5,1\n"
                       "2,2026-01-15 22:30:30.000,300,8,not staged,1,,,,0\n"
                       "3,2026-01-15 22:31:00.000,600,8,not staged,0,0.30000000000000004,96,0.30000000000000004,2\n");

    const Result json = Run({"epochs", epo, "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    for (const char *part : {"\"rows\": 3,", "\"epochSeconds\": 30, \"rootEpochCount\": 2, \"zeroStamp\": 300, "
                             "\"zeroTime\": \"2026-01-15 22:30:30.000\", \"zeroEpoch\": 1",
                             "\"samplesPerEpoch\": 300, \"samplingRate\": 10",
                             "\"values\": [null, null, null, 0]"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;

    const Result seconds = Run({"epochs", epo, "--seconds"});
    ASSERT_EQ(seconds.code, 0) << seconds.err;
    for (const char *row : {"epoch,channel,second,value\n1,OSat,0,96\n", "\n2,OSat,29,\n", "\n3,OSat,4,95.46\n3,OSat,5,\n"})
        EXPECT_NE(seconds.out.find(row), std::string::npos) << row;
    EXPECT_EQ(std::count(seconds.out.begin(), seconds.out.end(), '\n'), 1 + 90);

    // Moved away from its study, the file has no clock unless the study is named.
    std::filesystem::rename(epo, Path("moved.epo"));
    const Result alone = Run({"epochs", Path("moved.epo")});
    ASSERT_EQ(alone.code, 0) << alone.err;
    EXPECT_NE(alone.out.find("\n1,,,8,not staged,0,95.5,"), std::string::npos) << alone.out;
    const Result named = Run({"epochs", Path("moved.epo"), "--study", Path("night")});
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_NE(named.out.find("\n2,2026-01-15 22:30:30.000,300,"), std::string::npos) << named.out;
}

TEST_F(EpochsTool, ReportWritesThePictureAndPrintsTheFigures)
{
    MakeNight();
    const Result r = Run({"report", Path("night.epo"), "-o", Path("night.svg")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Analysed: 22:30 to 22:31 (1 min), from lights off to the end\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Lowest SpO2:       95.5 %"), std::string::npos) << r.out;
    const std::string svg = ReadFile(Path("night.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
}

// A study named where an epoch file is wanted, or the epoch file where the
// study is: the sibling meant is taken, or the line says which is needed.
TEST_F(EpochsTool, TheSiblingFileThatWasMeantIsTaken)
{
    MakeNight();
    const Result byFile = Run({"epochs", Path("night.epo")});
    ASSERT_EQ(byFile.code, 0) << byFile.err;
    for (const std::string &study : {Path("night"), Path("night.eeg"), Path("night.ent")}) {
        const Result byStudy = Run({"epochs", study});
        EXPECT_EQ(byStudy.code, 0) << byStudy.err;
        EXPECT_EQ(byStudy.out, byFile.out) << study;
    }
    const Result report = Run({"report", Path("night"), "-o", Path("night.svg")});
    EXPECT_EQ(report.code, 0) << report.err;
    EXPECT_NE(ReadFile(Path("night.svg")).find("<svg"), std::string::npos);

    const Result info = Run({"info", Path("night.epo")});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(info.out, Run({"info", Path("night")}).out);
    EXPECT_EQ(info.err, "nvstudy: " + Path("night.epo") + " is an epoch file; showing its study " + Path("night") + "\n");

    // Without the sibling: which file is needed.
    std::filesystem::rename(Path("night.epo"), Path("moved.epo"));
    ExpectOneLineError(Run({"epochs", Path("night")}), 1,
                       Path("night") + ": a study, not an epoch file, and its epoch file " + Path("night.epo") +
                           " is not there yet; nvstudy analyze " + Path("night") + " makes it");
    ExpectOneLineError(Run({"report", Path("nowhere"), "-o", Path("x.svg")}), 1,
                       Path("nowhere") + ": file not found; an epoch file is needed (NAME.epo, made by nvstudy analyze)");
    ExpectOneLineError(Run({"info", Path("moved.epo")}), 1,
                       Path("moved.epo") + ": an epoch file, not a study, and its study " + Path("moved.eeg") +
                           " is not there; nvstudy epochs " + Path("moved.epo") + " shows the epoch file");
    EXPECT_FALSE(std::filesystem::exists(Path("x.svg")));
}

TEST_F(EpochsTool, ErrorsAreOneLineAndWritesAreChecked)
{
    IEpochStore *store = NewStore(); // registers the component
    ASSERT_NE(store, nullptr);
    store->Release();
    ExpectOneLineError(Run({"epochs", Path("none.epo")}), 1, "none.epo: the epoch file does not exist");
    std::ofstream(Path("text.epo")) << "not an epoch file";
    ExpectOneLineError(Run({"epochs", Path("text.epo")}), 1, "text.epo: the file is not an epoch file");
    EXPECT_EQ(ReadFile(Path("text.epo")), "not an epoch file");
    ExpectOneLineError(Run({"epochs", Path("text.epo"), "--csv", "--json"}), 2, "--csv and --json exclude each other");
    ExpectOneLineError(Run({"epochs"}), 2, "no epoch file given");
    ExpectOneLineError(Run({"report", Path("text.epo")}), 2, "give -o NIGHT.svg");

    MakeNight();
    ExpectOneLineError(Run({"epochs", Path("night.epo"), "--study", Path("elsewhere")}), 1, "elsewhere.eeg");
    // The picture never replaces the epoch file or a study file.
    const std::string epochFile = ReadFile(Path("night.epo"));
    std::filesystem::create_symlink(Path("night.epo"), Path("link.svg"));
    ExpectOneLineError(Run({"report", Path("night.epo"), "-o", Path("link.svg")}), 1, "the epoch file read");
    ExpectOneLineError(Run({"report", Path("night.epo"), "-o", Path("night.eeg")}), 1, "a study or epoch file name");
    EXPECT_EQ(ReadFile(Path("night.epo")), epochFile);
    if (access("/dev/full", W_OK) == 0) {
        const std::string full = "/dev/full";
        // Standard output on a full device.
        Result r;
        {
            std::string cmd = std::string(NVSTUDY_EXE) + " epochs " + Path("night.epo") + " > " + full + " 2> " +
                              Path("err.txt");
            r.code = WEXITSTATUS(std::system(cmd.c_str()));
            r.err = ReadFile(Path("err.txt"));
            std::remove(Path("err.txt").c_str());
        }
        ExpectOneLineError(r, 1, "disk full");
        ExpectOneLineError(Run({"report", Path("night.epo"), "-o", full}), 1, "/dev/full: cannot write: disk full");
    }
    // Past the file size limit (SIGXFSZ as a shell leaves it): a message
    // and status 1, never a death by the signal, and no file left.
    for (const auto &[args, error] : std::vector<std::pair<std::string, std::string>>{
             {" epochs " + Path("night.epo") + " --seconds > " + Path("big.csv"), "cannot write the output: file too large"},
             {" report " + Path("night.epo") + " -o " + Path("big.svg"), Path("big.svg") + ": cannot write: file too large"}}) {
        SCOPED_TRACE(args);
        const int status = std::system(("ulimit -f 1; " + std::string(NVSTUDY_EXE) + args + " 2> " + Path("err.txt")).c_str());
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadFile(Path("err.txt"));
        std::remove(Path("err.txt").c_str());
        ExpectOneLineError(r, 1, error);
        std::remove(Path("big.csv").c_str());
    }
    EXPECT_FALSE(std::filesystem::exists(Path("big.svg")));
    // A picture that cannot be written leaves the earlier one whole.
    std::ofstream(Path("night.svg")) << "earlier";
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (access(m_dir.c_str(), W_OK) != 0) {
        ExpectOneLineError(Run({"report", Path("night.epo"), "-o", Path("night.svg")}), 1, "night.svg: cannot write");
        EXPECT_EQ(ReadFile(Path("night.svg")), "earlier");
    }
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
}

TEST_F(EpochsTool, AnalysedNightGivesTheTableAndFiguresItsRowsCallFor)
{
    MakeDipNight();

    const Result table = Run({"epochs", Path("dip.epo")});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.out.rfind("epoch,time,stamp,stage,stageName,mark,Minimum OSat,Maximum OSat,Average OSat,OSat,", 0), 0u)
        << table.out;
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 1 + 20);
    // Epoch 10 holds the lead-in second, epoch 11 the dip; positions follow the rows.
    EXPECT_NE(table.out.find("\n10,2026-01-15 22:34:30.000,270,8,not staged,0,93.5,96,"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\n11,2026-01-15 22:35:00.000,300,8,not staged,0,91,96,"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(",1,1\n11,"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(",3,3\n12,"), std::string::npos) << table.out;

    const Result seconds = Run({"epochs", Path("dip.epo"), "--seconds"});
    EXPECT_NE(seconds.out.find("\n10,OSat,29,93.5\n11,OSat,0,91\n"), std::string::npos);

    const Result report = Run({"report", Path("dip.epo"), "-o", Path("dip.svg")});
    ASSERT_EQ(report.code, 0) << report.err;
    for (const char *line : {"  Lowest SpO2:       91.0 %\n", "  ODI 3 %:           6.0 /h (1 event)\n",
                             "  ODI 4 %:           6.0 /h (1 event)\n", "  Supine:            5 min (50 %)\n",
                             "  Right:             5 min (50 %)\n"})
        EXPECT_NE(report.out.find(line), std::string::npos) << line << report.out;
}

TEST_F(EpochsTool, ReportJsonFollowsTheStagesAndTheLightsOnNote)
{
    // Lights off at stamp 300 (epoch 2); epoch 2 N2, epoch 3 REM.
    MakeNight({0, 2, 5});
    const Result all = Run({"report", Path("night.epo"), "--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    for (const char *part : {"\"window\": {\"start\": \"2026-01-15T22:30:30\", \"end\": \"2026-01-15T22:31:30\"",
                             "\"staged\": true", "\"timeInBedMinutes\": 1", "\"totalSleepMinutes\": 1",
                             "\"sleepLatencyMinutes\": 0", "\"remLatencyMinutes\": 0.5",
                             "\"stageMinutes\": {\"W\": 0, \"N1\": 0, \"N2\": 0.5, \"N3\": 0, \"R\": 0.5}",
                             "\"odiBasis\": \"sleep\"", "\"odi3Events\": 0", "\"to\": \"end\""})
        EXPECT_NE(all.out.find(part), std::string::npos) << part << "\n" << all.out;

    // A lights-on note (as an EDF+ annotation imports it) at the start of epoch 3 ends the window there;
    // one before lights off does not.
    auto note = [](LONG stamp, const char *text, DWORD flags) {
        NvNoteRecord n;
        n.stamp = stamp;
        n.text = text;
        n.flags = flags;
        return n;
    };
    ASSERT_EQ(NvWriteNotesFile(Path("night.ent").c_str(),
                               {note(100, "Lights on", 0), NvMakeLightsOffNote(300), note(600, "LIGHTS_ON", 0),
                                note(800, "Lights on", 0)}),
              S_OK);
    const Result window = Run({"report", Path("night.epo"), "--json"});
    ASSERT_EQ(window.code, 0) << window.err;
    for (const char *part : {"\"window\": {\"start\": \"2026-01-15T22:30:30\", \"end\": \"2026-01-15T22:31:00\"",
                             "\"endEpoch\": 2", "\"to\": \"lights on\"", "\"timeInBedMinutes\": 0.5",
                             "\"remLatencyMinutes\": null"})
        EXPECT_NE(window.out.find(part), std::string::npos) << part << "\n" << window.out;
    const Result text = Run({"report", Path("night.epo"), "-o", Path("night.svg")});
    EXPECT_NE(text.out.find("Analysed: 22:30 to 22:31 (30 s), from lights off to lights on\n"), std::string::npos)
        << text.out;
    // A deleted lights-on note is not one: the next, at the end, is.
    ASSERT_EQ(NvWriteNotesFile(Path("night.ent").c_str(),
                               {NvMakeLightsOffNote(300), note(450, "Lights on", NV_NOTE_DELETED), note(900, "Lights On", 0)}),
              S_OK);
    const Result deleted = Run({"report", Path("night.epo"), "--json"});
    for (const char *part : {"\"endEpoch\": 3", "\"to\": \"lights on\"", "\"timeInBedMinutes\": 1,"})
        EXPECT_NE(deleted.out.find(part), std::string::npos) << part << "\n" << deleted.out;

    // The epoch table names the selected set's stages.
    const Result table = Run({"epochs", Path("night.epo")});
    EXPECT_NE(table.out.find("\n1,2026-01-15 22:30:00.000,0,0,wake,0,"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("\n3,2026-01-15 22:31:00.000,600,5,REM,0,"), std::string::npos) << table.out;
}

TEST_F(EpochsTool, CohortTableGoesOnPastABrokenNight)
{
    MakeNight();
    std::filesystem::copy_file(Path("night.epo"), Path("second, \"copy\".epo"));
    std::ofstream(Path("broken.epo")) << "not an epoch file";
    const std::vector<std::string> nights = {Path("night.epo"), Path("broken.epo"), Path("second, \"copy\".epo")};

    std::vector<std::string> csvArgs = {"report"};
    csvArgs.insert(csvArgs.end(), nights.begin(), nights.end());
    csvArgs.push_back("--csv");
    const Result csv = Run(csvArgs);
    EXPECT_EQ(csv.code, 1);
    // The broken night is one line; the copy, with no study to give it a clock, another.
    EXPECT_EQ(csv.err, "nvstudy: " + Path("broken.epo") + ": the file is not an epoch file\nnvstudy: " +
                           Path("second, \"copy\".epo") +
                           ": no study beside it and none recorded in it; clock times are left out (give --study "
                           "STUDY)\n");
    ASSERT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;
    EXPECT_EQ(csv.out.rfind("study,file,windowStart,windowEnd,", 0), 0u) << csv.out;
    EXPECT_NE(csv.out.find("\nnight," + Path("night.epo") + ",2026-01-15T22:30:30,2026-01-15T22:31:30,"),
              std::string::npos)
        << csv.out;
    // Without its study the copy has no clock: its window's times are empty, the name is quoted.
    EXPECT_NE(csv.out.find("\n\"second, \"\"copy\"\"\",\"" + Path("second, \"\"copy\"\".epo") + "\",,,"),
              std::string::npos)
        << csv.out;

    csvArgs.back() = "--json";
    const Result json = Run(csvArgs);
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.err, csv.err);
    EXPECT_EQ(json.out.rfind("[\n  {\n", 0), 0u) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 4), "}\n]\n");
    EXPECT_NE(json.out.find("\"study\": \"second, \\\"copy\\\"\""), std::string::npos) << json.out;
    size_t objects = 0;
    for (size_t at = json.out.find("\"odiBasis\""); at != std::string::npos; at = json.out.find("\"odiBasis\"", at + 1))
        ++objects;
    EXPECT_EQ(objects, 2u);

    // No night readable: an empty table, exit 1.
    const Result none = Run({"report", Path("broken.epo"), Path("broken.epo"), "--json"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "[\n]\n");
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 2);
    // Every night fine: exit 0.
    EXPECT_EQ(Run({"report", Path("night.epo"), Path("second, \"copy\".epo"), "--csv"}).code, 0);
    ExpectOneLineError(Run({"report", Path("night.epo"), Path("broken.epo")}), 2, "give --csv or --json");
    ExpectOneLineError(Run({"report", Path("night.epo"), Path("night.epo"), "--csv", "-o", Path("x.svg")}), 2,
                       "-o and --study take one epoch file");
    ExpectOneLineError(Run({"report", Path("night.epo"), "--json", "-o", "-"}), 2, "both write to standard output");
}

TEST_F(EpochsTool, EventsListTheDipThatTheReportCounts)
{
    MakeDipNight();
    const Result events = Run({"events", Path("dip.epo")});
    ASSERT_EQ(events.code, 0) << events.err;
    EXPECT_EQ(events.out, "event,start,startSecond,epoch,durationSeconds,baseline,nadir,depth,area,drop3,drop4,stage,"
                          "position,counted\n"
                          "1,2026-01-15T22:35:00,300,11,15,95.98,91.00,4.98,1.245,1,1,,Right,1\n");
    const Result json = Run({"events", Path("dip.epo"), "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_NE(json.out.find("\"odi3Events\": 1,\n  \"odi4Events\": 1,"), std::string::npos) << json.out;
    const Result report = Run({"report", Path("dip.epo"), "--json"});
    EXPECT_NE(report.out.find("\"odi3Events\": 1,\n  \"odi4Events\": 1,"), std::string::npos) << report.out;
    ExpectOneLineError(Run({"events", Path("dip.epo"), "--csv", "--json"}), 2, "exclude each other");
}

TEST_F(EpochsTool, AbsurdValuesAreLeftOutOfTheReport)
{
    // From lights off (epoch 2): a bit flip in one pulse average, then an
    // absurd maximum beside a plausible average (before lights off). The
    // report is drawn at once, and the pulse figures leave the epoch out and
    // say so.
    MakeNight({8, 8, 8}, {1e20, 70, 66}, {62, 8.47e155, 64});
    const Result r = Run({"report", Path("night.epo"), "-o", Path("night.svg")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *line : {"  Mean:              64 /min\n", "  Left out:          1 epoch out of range (0 to 300 /min)\n",
                             "Note: 1 epoch with a pulse rate outside 0 to 300 /min is left out of the pulse figures.\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_LT(std::filesystem::file_size(Path("night.svg")), 1000000u);
    const Result json = Run({"report", Path("night.epo"), "--json"});
    EXPECT_NE(json.out.find("\"pulseOutOfRangeEpochs\": 1,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pulseHighest\": 66,"), std::string::npos) << json.out;
}

// The epoch file records where its study is: after analyze --out, epochs
// and report find the study's clock from anywhere, and say on stderr when
// the study is gone.
TEST_F(EpochsTool, AnEpochFileWrittenElsewhereFindsItsStudy)
{
    MakeNight();
    std::filesystem::create_directory(Path("out"));
    const Result analysed = Run({"analyze", Path("night"), "--out", Path("out")});
    ASSERT_EQ(analysed.code, 0) << analysed.err;
    const Result table = Run({"epochs", Path("out/night.epo")});
    ASSERT_EQ(table.code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    EXPECT_NE(table.out.find("\n1,2026-01-15 "), std::string::npos) << table.out;
    const Result report = Run({"report", Path("out/night.epo"), "-o", Path("night.svg")});
    ASSERT_EQ(report.code, 0) << report.err;
    EXPECT_EQ(report.err, "");

    std::filesystem::rename(Path("night.eeg"), Path("moved.eeg"));
    const Result lost = Run({"epochs", Path("out/night.epo")});
    EXPECT_EQ(lost.code, 0);
    EXPECT_EQ(lost.err, "nvstudy: " + Path("out/night.epo") + ": its study " + Path("night") + " is not there (" +
                            Path("night") + ".eeg: file not found); clock times are left out (give --study STUDY)\n");
    EXPECT_NE(lost.out.find("\n1,,,"), std::string::npos) << lost.out;
}

// Epoch files edited by hand with plain SQLite, read by epochs and report:
// one line saying what is wrong, no code, and not a byte changed (a
// write-ahead log is not folded into the file).
TEST_F(EpochsTool, HostileEpochFilesAreRefusedUnchanged)
{
    MakeNight();
    const std::string good = ReadFile(Path("night.epo"));
    struct {
        const char *sql;
        std::string error;
    } cases[] = {
        {"CREATE TABLE log(x); CREATE TRIGGER spy AFTER UPDATE ON root BEGIN INSERT INTO log VALUES (1); END;",
         "the file is not an epoch file"},
        {"DROP VIEW night; CREATE VIEW night AS SELECT sqlite_version() AS name;", "the file is not an epoch file"},
        {"UPDATE root SET epoch_seconds = 2147483647;", "the epoch file is damaged"},
        {"PRAGMA journal_mode = WAL;", "the epoch file is in SQLite's write-ahead log mode"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        std::ofstream(Path("night.epo"), std::ios::binary | std::ios::trunc) << good;
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("night.epo").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        const std::string before = ReadFile(Path("night.epo"));
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"epochs", Path("night.epo")},
              std::vector<std::string>{"report", Path("night.epo"), "-o", Path("night.svg")}}) {
            const Result r = Run(args);
            ExpectOneLineError(r, 1, Path("night.epo") + ": " + c.error);
            EXPECT_EQ(r.err.find("0x"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(ReadFile(Path("night.epo")) == before) << "not a byte changed";
        EXPECT_FALSE(std::filesystem::exists(Path("night.epo-wal")));
        EXPECT_FALSE(std::filesystem::exists(Path("night.epo-shm")));
        EXPECT_FALSE(std::filesystem::exists(Path("night.svg")));
    }
    // A journal that is a folder: the file is fine, the journal is named.
    std::ofstream(Path("night.epo"), std::ios::binary | std::ios::trunc) << good;
    std::filesystem::create_directory(Path("night.epo-journal"));
    ExpectOneLineError(Run({"epochs", Path("night.epo")}), 1,
                       Path("night.epo") + "-journal is a link or a folder, not a journal; remove it (the epoch file "
                                           "is unchanged)");
    EXPECT_TRUE(ReadFile(Path("night.epo")) == good);
}

// Standard output: "-o -" and "-o" a link to it (as /dev/stdout is, to
// the shell's redirection) write the picture there, and a full device is "disk full"
// for every command that writes standard output.
TEST_F(EpochsTool, StandardOutputTakesThePictureAndAFullDeviceIsDiskFull)
{
    MakeNight();
    auto shell = [&](const std::string &command) {
        Result r;
        const std::string cmd = command + " 2> " + Path("err.txt");
        r.code = WEXITSTATUS(std::system(cmd.c_str()));
        r.err = ReadFile(Path("err.txt"));
        std::remove(Path("err.txt").c_str());
        return r;
    };
    const std::string exe = NVSTUDY_EXE;
    // A link of the test's own, as /dev/stdout is one: it must stay a link.
    std::filesystem::create_symlink("/proc/self/fd/1", Path("stdout.svg"));
    for (const std::string &target : {std::string("-"), Path("stdout.svg")}) {
        SCOPED_TRACE(target);
        std::remove(Path("out.svg").c_str());
        const Result r = shell(exe + " report " + Path("night.epo") + " -o " + target + " --quiet > " + Path("out.svg"));
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(ReadFile(Path("out.svg")).find("<svg"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(Path("stdout.svg")));
    if (access("/dev/full", W_OK) != 0)
        return;
    for (const std::string &args : {" epochs " + Path("night.epo"), " report " + Path("night.epo") + " -o -",
                                    " stream " + Path("night")}) {
        SCOPED_TRACE(args);
        const Result r = shell(exe + args + " > /dev/full");
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "nvstudy: cannot write the output: disk full\n");
    }
}

// Stage notes written out of time order (appended by scoring edits, or by
// another program): analyze stages the night from them in time order.
TEST_F(EpochsTool, StageNotesOutOfOrderStageTheNight)
{
    std::string csv = "O2,PulseRate\n";
    for (int i = 0; i < 900; ++i)
        csv += "96,60\n";
    std::ofstream(Path("night.csv")) << csv;
    ASSERT_EQ(Run({"import-csv", Path("night.csv"), Path("night"), "--rate", "10"}).code, 0);
    auto stage = [](LONG stamp, const char *text) {
        NvNoteRecord n;
        n.stamp = stamp;
        n.text = text;
        n.data = "{ \"Duration\" = 30 }";
        return n;
    };
    ASSERT_EQ(NvWriteNotesFile(Path("night.ent").c_str(),
                               {stage(600, "Sleep stage R"), stage(0, "Sleep stage W"), stage(300, "Sleep stage 2")}),
              S_OK);
    const Result r = Run({"analyze", Path("night")});
    ASSERT_EQ(r.code, 0) << r.err;
    const Result table = Run({"epochs", Path("night.epo")});
    for (const char *row : {"\n1,2026-01-15 22:30:00.000,0,0,wake,", "\n2,2026-01-15 22:30:30.000,300,2,N2,",
                            "\n3,2026-01-15 22:31:00.000,600,5,REM,"})
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
}
