// CStudyWriter: the files it writes, misuse that must fail with a clear
// message, and the study that was there before, which every failure leaves
// as it was.
#include "StoreTestSupport.h"

#include <dirent.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>

using namespace dstest;

namespace {

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

const char *const kExts[] = {".eeg", ".erd", ".etc", ".snc", ".ent"};


TEST(StudyWriter, WritesAllFiveFilesWithTheirMagic)
{
    CTempDir dir;
    CStudyWriter w;
    int box = w.AddBox(kBoxTypeA, "A");
    w.AddWaveChannel("C3", kEegType, 256.0, box);
    ASSERT_EQ(S_OK, w.SetCalibrationText("{ \"Gain\" = 2.0 }"));
    ASSERT_EQ(S_OK, w.AddNote(7, "Hello", "{ \"Data\" = { \"x\" = 1 } }"));
    ASSERT_EQ(S_OK, w.Begin(dir.File("n1.eeg")));
    EXPECT_EQ(dir.File("n1.etc"), w.FilePath(".etc"));
    const float v[3] = {1, 2, 3};
    ASSERT_EQ(S_OK, w.BeginRange(kJan2024));
    ASSERT_EQ(S_OK, w.AppendRow(v, 1));
    ASSERT_EQ(S_OK, w.AppendValues(0, v + 1, 2));
    ASSERT_EQ(S_OK, w.EndRange());
    ASSERT_EQ(S_OK, w.Finish()) << w.LastError();

    const std::pair<const char *, const char *> magics[] = {
        {".eeg", "NVEG"}, {".erd", "NVRD"}, {".etc", "NVTC"}, {".snc", "NVSN"}, {".ent", "NVNT"}};
    for (auto &[ext, magic] : magics) {
        std::string bytes = ReadFile(dir.File(std::string("n1") + ext));
        ASSERT_GE(bytes.size(), 8u) << ext;
        EXPECT_EQ(magic, bytes.substr(0, 4)) << ext;
        EXPECT_EQ(std::string("\x01\0\0\0", 4), bytes.substr(4, 4)) << ext;
    }
    // The settings tree holds Study -> [ { Calibration } ].
    std::string eeg = ReadFile(dir.File("n1.eeg"));
    EXPECT_NE(std::string::npos, eeg.find("{ \"Study\" = [ { \"Calibration\" = { \"Gain\" = 2.0 } } ] }"));
}

TEST(StudyWriter, MisuseFailsClearlyAndRemovesTheStudy)
{
    // Each case describes a study and writes it; the step that fails must
    // give E_INVALIDARG (or the given code) with a message containing the text.
    struct Case {
        const char *what;
        std::function<HRESULT(CStudyWriter &, const std::string &)> run;
        const char *message;
    };
    const float v[4] = {1, 2, 3, 4};
    auto oneChannel = [](CStudyWriter &w) {
        int box = w.AddBox(kBoxTypeA, "A");
        return w.AddWaveChannel("C3", kEegType, 4.0, box);
    };
    const Case cases[] = {
        {"rate zero",
         [](CStudyWriter &w, const std::string &) {
             int box = w.AddBox(kBoxTypeA, "A");
             return w.AddWaveChannel("C3", kEegType, 0.0, box) < 0 ? E_INVALIDARG : S_OK;
         },
         "sampling rate"},
        {"no such box",
         [](CStudyWriter &w, const std::string &) {
             return w.AddWaveChannel("C3", kEegType, 4.0, 3) < 0 ? E_INVALIDARG : S_OK;
         },
         "no channel box 3"},
        {"values before a range",
         [&](CStudyWriter &w, const std::string &base) {
             int c = oneChannel(w);
             HRESULT hr = w.Begin(base);
             return SUCCEEDED(hr) ? w.AppendValues(c, v, 4) : hr;
         },
         "outside a recorded range"},
        {"range before Begin", [&](CStudyWriter &w, const std::string &) { return w.BeginRange(kJan2024); },
         "before Begin"},
        {"range without a value",
         [&](CStudyWriter &w, const std::string &base) {
             oneChannel(w);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             return SUCCEEDED(hr) ? w.EndRange() : hr;
         },
         "no value"},
        {"same rate, other counts",
         [&](CStudyWriter &w, const std::string &base) {
             int box = w.AddBox(kBoxTypeA, "A");
             w.AddWaveChannel("X", kEegType, 4.0, box);
             w.AddWaveChannel("Y", kEegType, 4.0, box);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             if (SUCCEEDED(hr))
                 hr = w.AppendValues(0, v, 4);
             if (SUCCEEDED(hr))
                 hr = w.AppendValues(1, v, 3);
             return SUCCEEDED(hr) ? w.EndRange() : hr;
         },
         "\"X\" and \"Y\""},
        {"overlapping ranges",
         [&](CStudyWriter &w, const std::string &base) {
             int c = oneChannel(w);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             if (SUCCEEDED(hr))
                 hr = w.AppendValues(c, v, 4); // last sample at +0.75 s
             if (SUCCEEDED(hr))
                 hr = w.EndRange();
             return SUCCEEDED(hr) ? w.BeginRange(kJan2024 + kSecond * 3 / 4) : hr;
         },
         "not after the previous range"},
        {"point rate without a wave channel",
         [&](CStudyWriter &w, const std::string &base) {
             oneChannel(w);
             w.AddPointChannel("P", 5.0, 0);
             return w.Begin(base);
         },
         "no wave channel has its rate"},
        {"point past the recording",
         [&](CStudyWriter &w, const std::string &base) {
             int c = oneChannel(w);
             int p = w.AddPointChannel("P", 4.0, 0);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             if (SUCCEEDED(hr))
                 hr = w.AppendValues(c, v, 4);
             if (SUCCEEDED(hr))
                 hr = w.EndRange();
             if (SUCCEEDED(hr))
                 hr = w.AddPoint(p, 4, 1.0f);
             return SUCCEEDED(hr) ? w.Finish() : hr;
         },
         "not a recorded stamp"},
        {"values to a point channel",
         [&](CStudyWriter &w, const std::string &base) {
             oneChannel(w);
             int p = w.AddPointChannel("P", 4.0, 0);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             return SUCCEEDED(hr) ? w.AppendValues(p, v, 1) : hr;
         },
         "not a wave channel"},
        {"finish inside a range",
         [&](CStudyWriter &w, const std::string &base) {
             int c = oneChannel(w);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             if (SUCCEEDED(hr))
                 hr = w.AppendValues(c, v, 1);
             return SUCCEEDED(hr) ? w.Finish() : hr;
         },
         "inside a recorded range"},
        {"row of the wrong width",
         [&](CStudyWriter &w, const std::string &base) {
             oneChannel(w);
             HRESULT hr = w.Begin(base);
             if (SUCCEEDED(hr))
                 hr = w.BeginRange(kJan2024);
             return SUCCEEDED(hr) ? w.AppendRow(v, 2) : hr;
         },
         "one value per wave channel"},
        {"calibration not a tree",
         [&](CStudyWriter &w, const std::string &) { return w.SetCalibrationText("{ \"Gain\" = }"); },
         "calibration tree"},
        {"MTime 0 as a range start",
         [&](CStudyWriter &w, const std::string &base) {
             oneChannel(w);
             HRESULT hr = w.Begin(base);
             return SUCCEEDED(hr) ? w.BeginRange(0) : hr;
         },
         "not a valid MTime"},
    };
    // Each case runs on a new name and, allowed to replace it, over a study
    // that exists: neither leaves a file behind nor touches the old study.
    for (const Case &c : cases) {
        for (bool over : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (over ? ", over a study" : ""));
            CTempDir dir;
            std::string base = dir.File("bad");
            if (over) {
                ASSERT_EQ(S_OK, WriteSmallStudy(base, 3));
            }
            const auto before = FolderContents(dir.Path());
            {
                CStudyWriter w;
                w.SetReplaceExisting(true);
                EXPECT_EQ(E_INVALIDARG, c.run(w, base));
                EXPECT_NE(std::string::npos, w.LastError().find(c.message)) << w.LastError();
                EXPECT_NE(S_OK, w.Finish()) << "an abandoned study stays abandoned";
            }
            EXPECT_EQ(before, FolderContents(dir.Path()));
        }
    }
}

TEST(StudyWriter, UnfinishedStudyLeavesNothingAndMissingFolderReported)
{
    CTempDir dir;
    std::string base = dir.File("half");
    {
        CStudyWriter w;
        w.AddWaveChannel("C3", kEegType, 4.0, w.AddBox(kBoxTypeA, "A"));
        ASSERT_EQ(S_OK, w.Begin(base));
        // The values being written have no name in the folder, or one of
        // a temporary file where the file system makes no unnamed files.
        const auto writing = FolderContents(dir.Path());
        EXPECT_LE(writing.size(), 1u);
        for (const auto &[name, bytes] : writing)
            EXPECT_EQ(0u, name.rfind(".nvstudy-", 0)) << name;
        EXPECT_FALSE(Exists(base + ".erd")) << "nothing is in place before Finish";
    }
    EXPECT_TRUE(FolderContents(dir.Path()).empty());

    CStudyWriter w;
    ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), w.Begin(dir.File("no/such/folder/x")));
    EXPECT_NE(std::string::npos, w.LastError().find("cannot create " + dir.File("no/such/folder/x.erd") + ": no such folder"))
        << w.LastError();
}

// A study of the same name is refused, naming it, unless replacing is
// allowed; a study file that is a folder or read-only, or a symlink to
// another file, is never written through.
TEST(StudyWriter, ExistingStudyIsRefusedOrReplacedWhole)
{
    CTempDir dir;
    const std::string base = dir.File("night");
    ASSERT_EQ(S_OK, WriteSmallStudy(base, 3));
    const auto three = FolderContents(dir.Path());
    std::string error;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), WriteSmallStudy(base + ".eeg", 5, false, &error));
    EXPECT_NE(std::string::npos, error.find("a study of this name exists (" + base + ".eeg)")) << error;
    EXPECT_EQ(three, FolderContents(dir.Path()));

    ASSERT_EQ(S_OK, WriteSmallStudy(base, 5, true));
    const auto five = FolderContents(dir.Path());
    EXPECT_EQ(5u, five.size());
    EXPECT_NE(three.at("night.erd"), five.at("night.erd"));

    struct Case {
        const char *what;
        std::function<void()> prepare;
        const char *message;
    } cases[] = {
        {"read-only file", [&] { chmod((base + ".snc").c_str(), 0444); }, "night.snc is read-only"},
        {"folder in a file's place",
         [&] {
             unlink((base + ".ent").c_str());
             mkdir((base + ".ent").c_str(), 0755);
         },
         "night.ent is a folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(S_OK, WriteSmallStudy(base, 5, true));
        c.prepare();
        const auto before = FolderContents(dir.Path());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), WriteSmallStudy(base, 7, true, &error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
        EXPECT_EQ(before, FolderContents(dir.Path()));
        chmod((base + ".snc").c_str(), 0644);
        rmdir((base + ".ent").c_str());
    }

    // A study file that links elsewhere: refused as existing, or replaced
    // by a file of its own; the file it pointed to is never written.
    const std::string victim = dir.File("victim.txt");
    WriteFile(victim, "keep me");
    const std::string linked = dir.File("w1");
    ASSERT_EQ(0, symlink(victim.c_str(), (linked + ".eeg").c_str()));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), WriteSmallStudy(linked, 3));
    ASSERT_EQ(S_OK, WriteSmallStudy(linked, 3, true));
    EXPECT_EQ("keep me", ReadFile(victim));
    struct stat st {};
    ASSERT_EQ(0, lstat((linked + ".eeg").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Only the five study extensions come off a name; a name that is not UTF-8
// or too long for the file system is refused before anything is written.
TEST(StudyWriter, NamesKeepTheirDotsAndMustBeText)
{
    CTempDir dir;
    ASSERT_EQ(S_OK, WriteSmallStudy(dir.File("patient"), 3));
    const auto before = FolderContents(dir.Path());
    ASSERT_EQ(S_OK, WriteSmallStudy(dir.File("patient.v2"), 4));
    ASSERT_EQ(S_OK, WriteSmallStudy(dir.File("night.2026.01.15.erd"), 4));
    for (const char *ext : kExts) {
        EXPECT_EQ(before.at(std::string("patient") + ext), ReadFile(dir.File(std::string("patient") + ext)));
        EXPECT_TRUE(Exists(dir.File(std::string("patient.v2") + ext))) << ext;
        EXPECT_TRUE(Exists(dir.File(std::string("night.2026.01.15") + ext))) << ext;
    }
    struct Case {
        std::string name;
        HRESULT hr;
        const char *message;
    } cases[] = {
        {"bad\xff\xfename", E_INVALIDARG, "not valid UTF-8"},
        {"over\xc0\xafshort", E_INVALIDARG, "not valid UTF-8"},
        {std::string(300, 'n'), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "the name is too long"},
        {"loop/x", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "symlink loop"},
    };
    ASSERT_EQ(0, symlink("loop", dir.File("loop").c_str()));
    const auto withLoop = FolderContents(dir.Path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::string error;
        EXPECT_EQ(c.hr, WriteSmallStudy(dir.File(c.name), 3, false, &error));
        EXPECT_NE(std::string::npos, error.find(c.message)) << error;
        EXPECT_LT(error.size(), 200u) << error;
    }
    EXPECT_EQ(withLoop.size(), FolderContents(dir.Path()).size());
}

// Writers of one study at the same time: each replaces it whole, so the
// files always belong together, and without replacing only one wins.
TEST(StudyWriter, ConcurrentWritersNeverMixTheirFiles)
{
    CTempDir dir;
    const std::string base = dir.File("same");
    std::map<int, std::string> erdOf;
    for (int n = 1; n <= 4; ++n) {
        ASSERT_EQ(S_OK, WriteSmallStudy(dir.File("ref" + std::to_string(n)), n * 1000));
        erdOf[n] = ReadFile(dir.File("ref" + std::to_string(n) + ".erd"));
    }
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replacing" : "new");
        HRESULT results[4];
        std::vector<std::thread> threads;
        for (int n = 1; n <= 4; ++n)
            threads.emplace_back([&, n] { results[n - 1] = WriteSmallStudy(base, n * 1000, replace); });
        for (std::thread &t : threads)
            t.join();
        int ok = 0;
        for (HRESULT hr : results)
            ok += hr == S_OK;
        EXPECT_EQ(replace ? 4 : 1, ok);
        const std::string erd = ReadFile(base + ".erd"), snc = ReadFile(base + ".snc");
        int match = 0;
        for (int n = 1; n <= 4; ++n)
            if (erd == erdOf[n]) {
                ++match;
                EXPECT_EQ(ReadFile(dir.File("ref" + std::to_string(n) + ".snc")), snc);
            }
        EXPECT_EQ(1, match);
        EXPECT_EQ(4u * 5 + 5, FolderContents(dir.Path()).size()) << "no temporary file is left";
        for (const char *ext : kExts)
            unlink((base + ext).c_str());
    }
}

// The importer's promise: values written come back identical through
// ReadStampedValues, for every bit pattern a float can hold.
TEST(StudyWriter, FloatsComeBackBitForBitThroughTheStore)
{
    CStoreEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    std::string base = env.Dir().File("bits");
    std::vector<float> values;
    for (uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
                          0x7fc00000u, 0x7f800001u, 0xffffffffu, 0x3f800000u, 0x3dcccccdu})
        values.push_back(FromBits(bits));
    for (uint32_t i = 0; i < 5000; ++i)
        values.push_back(FromBits(i * 0x9E3779B9u));
    {
        CStudyWriter w;
        w.AddWaveChannel("V", kEegType, 256.0, w.AddBox(kBoxTypeA, "A"));
        ASSERT_EQ(S_OK, w.Begin(base));
        ASSERT_EQ(S_OK, w.BeginRange(kJan2024));
        for (float f : values)
            ASSERT_EQ(S_OK, w.AppendRow(&f, 1));
        ASSERT_EQ(S_OK, w.EndRange());
        ASSERT_EQ(S_OK, w.Finish()) << w.LastError();
    }
    INvDataStore *pStore = CreateStore();
    ASSERT_EQ(S_OK, OpenStudy(pStore, base));
    IUnknown *p = nullptr;
    ASSERT_EQ(S_OK, pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));
    INvChannelDirectory *pDir = Query<INvChannelDirectory>(p, IID_INvChannelDirectory);
    p->Release();
    std::vector<INvChannel *> channels = AllChannels(pDir);
    ASSERT_EQ(1u, channels.size());
    IReadNvLegacyChannel *pRead = Query<IReadNvLegacyChannel>(channels[0], IID_IReadNvLegacyChannel);
    std::vector<StampedValue> got(values.size() + 10);
    LONG read = 0;
    EXPECT_EQ(S_FALSE, pRead->raw_ReadStampedValues((LONG)got.size(), got.data(), &read));
    ASSERT_EQ((LONG)values.size(), read);
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(Bits(values[i]), Bits(got[i].value)) << i;
    pRead->Release();
    ReleaseAll(channels);
    pDir->Release();
    pStore->Release();
}

} // namespace
