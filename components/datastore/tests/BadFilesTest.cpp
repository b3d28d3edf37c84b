// OpenDataStore on missing, truncated, corrupt and mismatched study files:
// each gives the documented HRESULT, and never a crash or a read past a file.
#include "StoreTestSupport.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>

using namespace dstest;

namespace {

// A small study: two wave rates, two ranges, one point.
HRESULT WriteSmall(const std::string &base)
{
    CStudyWriter w;
    int box = w.AddBox(kBoxTypeA, "Box");
    w.AddWaveChannel("A", kEegType, 4.0, box);
    w.AddWaveChannel("B", kO2Type, 2.0, box);
    int pts = w.AddPointChannel("P", 4.0, box);
    HRESULT hr = w.Begin(base);
    const float a[6] = {1, 2, 3, 4, 5, 6}, b[3] = {7, 8, 9};
    for (int r = 0; r < 2 && SUCCEEDED(hr); ++r) {
        hr = w.BeginRange(kJan2024 + r * 100 * kSecond);
        if (SUCCEEDED(hr))
            hr = w.AppendValues(0, a, 6);
        if (SUCCEEDED(hr))
            hr = w.AppendValues(1, b, 3);
        if (SUCCEEDED(hr))
            hr = w.EndRange();
    }
    if (SUCCEEDED(hr))
        hr = w.AddPoint(pts, 3, 0.5f);
    if (SUCCEEDED(hr))
        hr = w.Finish();
    return hr;
}

class BadFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, m_env.Registered());
        m_base = m_env.Dir().File("small");
        ASSERT_EQ(S_OK, WriteSmall(m_base));
        for (const char *ext : {".eeg", ".erd", ".etc", ".snc"})
            m_good[ext] = ReadFile(m_base + ext);
    }
    // Opens the study in a fresh store and, when that works, reads every
    // channel to its end (so a bad file that is accepted is at least safe).
    HRESULT Open()
    {
        INvDataStore *pStore = CreateStore();
        if (!pStore)
            return E_UNEXPECTED;
        HRESULT hr = OpenStudy(pStore, m_base);
        if (hr == S_OK) {
            IUnknown *p = nullptr;
            pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p);
            INvChannelDirectory *pDir = Query<INvChannelDirectory>(p, IID_INvChannelDirectory);
            p->Release();
            std::vector<INvChannel *> channels = AllChannels(pDir);
            for (INvChannel *c : channels) {
                IReadNvLegacyChannel *pRead = Query<IReadNvLegacyChannel>(c, IID_IReadNvLegacyChannel);
                StampedValue v[16];
                LONG read = 0;
                while (pRead->raw_ReadStampedValues(16, v, &read) == S_OK) {
                }
                pRead->Release();
            }
            ReleaseAll(channels);
            pDir->Release();
        }
        pStore->Release();
        return hr;
    }
    void Restore()
    {
        for (auto &[ext, bytes] : m_good)
            WriteFile(m_base + ext, bytes);
    }
    CStoreEnvironment m_env;
    std::string m_base;
    std::map<std::string, std::string> m_good;
};

HRESULT ErrorOf(const std::string &ext)
{
    if (ext == ".eeg")
        return NV_E_BAD_EEG_FILE;
    if (ext == ".erd")
        return NV_E_BAD_ERD_FILE;
    if (ext == ".etc")
        return NV_E_BAD_ETC_FILE;
    return NV_E_BAD_SNC_FILE;
}

TEST_F(BadFiles, GoodStudyOpens) { EXPECT_EQ(S_OK, Open()); }

TEST_F(BadFiles, MissingFileIsFileNotFound)
{
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc"}) {
        SCOPED_TRACE(ext);
        ASSERT_EQ(0, unlink((m_base + ext).c_str()));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Open());
        Restore();
    }
    // The notes file is not the store's: a study without one opens.
    unlink((m_base + ".ent").c_str());
    EXPECT_EQ(S_OK, Open());
}

TEST_F(BadFiles, EveryTruncationNamesItsFile)
{
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc"}) {
        const std::string &good = m_good[ext];
        // The study file's contents past its magic belong to the recording
        // library; the store only looks at the first 8 bytes.
        size_t upTo = std::string(ext) == ".eeg" ? 8 : good.size();
        for (size_t n = 0; n < upTo; ++n) {
            WriteFile(m_base + ext, good.substr(0, n));
            ASSERT_EQ(ErrorOf(ext), Open()) << ext << " cut to " << n << " of " << good.size() << " bytes";
        }
        Restore();
    }
}

TEST_F(BadFiles, CorruptFilesGiveTheirFormatError)
{
    struct Case {
        const char *what;
        const char *ext;
        size_t offset; // byte to overwrite
        std::string bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {"eeg magic", ".eeg", 0, "X", NV_E_BAD_EEG_FILE},
        {"eeg version", ".eeg", 4, "\x02", NV_E_BAD_EEG_FILE},
        {"erd magic", ".erd", 0, "X", NV_E_BAD_ERD_FILE},
        {"erd version", ".erd", 4, "\x02", NV_E_BAD_ERD_FILE},
        {"erd channel count", ".erd", 8, "\x09", NV_E_STUDY_MISMATCH},
        {"erd index offset past the end", ".erd", 23, "\x7f", NV_E_BAD_ERD_FILE},
        {"erd index count huge", ".erd", 31, "\x10", NV_E_BAD_ERD_FILE},
        {"etc magic", ".etc", 1, "X", NV_E_BAD_ETC_FILE},
        {"etc box count", ".etc", 8, "\x05", NV_E_BAD_ETC_FILE},
        {"etc channel count huge", ".etc", 15, "\xff", NV_E_BAD_ETC_FILE},
        {"etc strings size", ".etc", 20, std::string(1, '\0'), NV_E_BAD_ETC_FILE},
        {"snc magic", ".snc", 3, "X", NV_E_BAD_SNC_FILE},
        {"snc timer count", ".snc", 8, "\x07", NV_E_BAD_SNC_FILE},
        {"snc range count huge", ".snc", 15, "\x40", NV_E_BAD_SNC_FILE},
        {"snc rate", ".snc", 16 + 7, "\x7f", NV_E_BAD_SNC_FILE},
    };
    for (const Case &c : cases) {
        std::string bytes = m_good[c.ext];
        ASSERT_EQ(1u, c.bytes.size()) << c.what;
        ASSERT_LT(c.offset, bytes.size()) << c.what;
        ASSERT_NE(bytes[c.offset], c.bytes[0]) << c.what << ": the byte must change";
        bytes.replace(c.offset, c.bytes.size(), c.bytes);
        WriteFile(m_base + c.ext, bytes);
        EXPECT_EQ(c.expected, Open()) << c.what;
        Restore();
    }
}

// Every single byte of the small files flipped in turn: the store accepts
// the file or reports one of the documented errors, and never crashes.
TEST_F(BadFiles, FlippedBytesNeverCrash)
{
    const HRESULT allowed[] = {S_OK, NV_E_BAD_ERD_FILE, NV_E_BAD_ETC_FILE, NV_E_BAD_SNC_FILE, NV_E_STUDY_MISMATCH};
    for (const char *ext : {".erd", ".etc", ".snc"}) {
        const std::string &good = m_good[ext];
        for (size_t i = 0; i < good.size(); ++i) {
            std::string bytes = good;
            bytes[i] = (char)(bytes[i] ^ 0xA5);
            WriteFile(m_base + ext, bytes);
            HRESULT hr = Open();
            ASSERT_NE(std::end(allowed), std::find(std::begin(allowed), std::end(allowed), hr))
                << ext << " byte " << i << ": 0x" << std::hex << hr;
        }
        Restore();
    }
}

TEST_F(BadFiles, FilesOfDifferentStudiesDoNotMix)
{
    // The same channels, but one range with other counts.
    std::string other = m_env.Dir().File("other");
    CStudyWriter w;
    int box = w.AddBox(kBoxTypeA, "Box");
    w.AddWaveChannel("A", kEegType, 4.0, box);
    w.AddWaveChannel("B", kO2Type, 2.0, box);
    w.AddPointChannel("P", 4.0, box);
    ASSERT_EQ(S_OK, w.Begin(other));
    const float v[8] = {};
    ASSERT_EQ(S_OK, w.BeginRange(kJan2024));
    ASSERT_EQ(S_OK, w.AppendValues(0, v, 8));
    ASSERT_EQ(S_OK, w.AppendValues(1, v, 4));
    ASSERT_EQ(S_OK, w.EndRange());
    ASSERT_EQ(S_OK, w.Finish());
    for (const char *ext : {".erd", ".etc", ".snc"}) {
        SCOPED_TRACE(ext);
        WriteFile(m_base + ext, ReadFile(other + ext));
        EXPECT_EQ(NV_E_STUDY_MISMATCH, Open());
        Restore();
    }
}

TEST_F(BadFiles, BadArgumentsAndOddPaths)
{
    INvDataStore *pStore = CreateStore();
    ASSERT_NE(nullptr, pStore);
    std::u16string names[4];
    BSTR paths[4];
    const char *exts[4] = {".eeg", ".erd", ".etc", ".snc"};
    for (int i = 0; i < 4; ++i) {
        std::string p = m_base + exts[i];
        names[i].assign(p.begin(), p.end());
        paths[i] = SysAllocString(names[i].c_str());
    }
    EXPECT_EQ(E_INVALIDARG, pStore->raw_OpenDataStore(3, paths, 0));
    EXPECT_EQ(E_INVALIDARG, pStore->raw_OpenDataStore(4, paths, 1));
    EXPECT_EQ(E_POINTER, pStore->raw_OpenDataStore(4, nullptr, 0));
    BSTR keep = paths[2];
    paths[2] = nullptr;
    EXPECT_EQ(E_INVALIDARG, pStore->raw_OpenDataStore(4, paths, 0));
    // A NUL inside a name: the part before it names a real file.
    std::u16string cut = names[2] + u'\0' + u"x";
    paths[2] = SysAllocStringLen(cut.data(), (UINT)cut.size());
    EXPECT_EQ(E_INVALIDARG, pStore->raw_OpenDataStore(4, paths, 0));
    SysFreeString(paths[2]);
    paths[2] = keep;
    IUnknown *p = nullptr;
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));
    EXPECT_EQ(S_FALSE, pStore->raw_CloseDataStore());

    // A folder where a file should be; a path through a file.
    unlink((m_base + ".erd").c_str());
    ASSERT_EQ(0, mkdir((m_base + ".erd").c_str(), 0700));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), pStore->raw_OpenDataStore(4, paths, 0));
    rmdir((m_base + ".erd").c_str());
    // A FIFO is refused at once, not waited on.
    ASSERT_EQ(0, mkfifo((m_base + ".erd").c_str(), 0600));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), pStore->raw_OpenDataStore(4, paths, 0));
    unlink((m_base + ".erd").c_str());
    Restore();
    std::string through = m_base + ".eeg/x.eeg";
    std::u16string w(through.begin(), through.end());
    SysFreeString(paths[0]);
    paths[0] = SysAllocString(w.c_str());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), pStore->raw_OpenDataStore(4, paths, 0));
    for (BSTR b : paths)
        SysFreeString(b);
    pStore->Release();
}

TEST(ErrorText, EveryStoreCodeHasItsLine)
{
    struct Case {
        HRESULT hr;
        const char *contains;
    };
    const Case cases[] = {
        {NV_E_BAD_ERD_FILE, ".erd"},
        {NV_E_BAD_ETC_FILE, ".etc"},
        {NV_E_BAD_SNC_FILE, ".snc"},
        {NV_E_BAD_EEG_FILE, "study file"},
        {NV_E_STUDY_MISMATCH, "belong together"},
        {NV_E_STORE_NOT_OPEN, "no open study"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "not found"},
        {(HRESULT)0x8badf00d, "unexpected"},
    };
    for (const Case &c : cases)
        EXPECT_NE(nullptr, std::strstr(NvDataStoreErrorText(c.hr), c.contains)) << std::hex << c.hr;
}

} // namespace
