// The study file: written by NvWriteStudyHeaderFile, read the way the study
// reader reads it (CHeader, CEegFile, Open, a loading archive of 4096 bytes).
#include "EegFile.h"
#include "StudyHeaderWriter.h"
#include "TempDir.h"

#include <Item.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Reads the settings text exactly as the study reader does; returns false
// when the archive threw a CArchiveException.
bool ReadLikeTheReader(const std::string &path, CString &text, BOOL *pOpened = nullptr)
{
    CHeader header;
    CEegFile file(header);
    BOOL opened = file.Open(path.c_str(), 0, nullptr, nullptr);
    if (pOpened != nullptr)
        *pOpened = opened;
    try {
        CArchive ar(&file, CArchive::load, 4096);
        ar >> text;
        ar.Close();
        file.Close();
        return true;
    } catch (CArchiveException *e) {
        e->Delete();
        return false;
    }
}

std::string Le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

} // namespace

TEST(StudyHeader, SettingsTreeRoundTripsWithCalibration)
{
    TempDir dir;
    CKeyTree settings;
    CKeyTree *head = settings.SetList("Study")->AddTree();
    head->SetString("Name", "Night 1");
    CKeyTree *spo2 = head->SetTree("Calibration")->SetTree("SpO2");
    spo2->SetReal("Gain", 0.1);
    spo2->SetReal("Offset", -3.25);
    spo2->SetString("Unit", "%");
    std::string path = dir.File("night.eeg");
    ASSERT_EQ(NvWriteStudyHeaderFile(path.c_str(), settings), S_OK);

    CString text;
    ASSERT_TRUE(ReadLikeTheReader(path, text));
    CKeyTree back;
    ASSERT_TRUE(back.FromString(text, -1));
    EXPECT_TRUE(back.IsEqual(settings));

    // The path the reader takes to the calibration.
    CItemList *study = CItem::AsItemList(back.GetAt("Study"), -1);
    ASSERT_NE(study, (CItemList *)-1);
    CKeyTree *headTree = CItem::AsKeyTree(study->GetHead(), -1);
    ASSERT_NE(headTree, (CKeyTree *)-1);
    CKeyTree *cal = CItem::AsKeyTree(headTree->GetAt("Calibration"), -1);
    ASSERT_NE(cal, (CKeyTree *)-1);
    EXPECT_EQ(cal->GetAt("SpO2.Gain")->AsReal(0), 0.1);

    CHeader header;
    CEegFile file(header);
    ASSERT_TRUE(file.Open(path.c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(header.m_dwMagic, NV_EEG_MAGIC);
    EXPECT_EQ(header.m_dwVersion, NV_EEG_VERSION);
    EXPECT_EQ(header.m_ullSettingsLength, (ULONGLONG)text.GetLength());
    EXPECT_EQ(file.GetPosition(), (ULONGLONG)NV_EEG_PREFIX_SIZE);
}

// Each width of the archive's length prefix, at its edges.
TEST(StudyHeader, TextsOfEveryPrefixWidthRoundTrip)
{
    TempDir dir;
    for (size_t length : {0u, 1u, 254u, 255u, 4095u, 4096u, 65533u, 65534u, 65535u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        for (size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        std::string path = dir.File("t.eeg");
        ASSERT_EQ(NvWriteStudyHeaderText(path.c_str(), text.c_str()), S_OK);
        CString back;
        ASSERT_TRUE(ReadLikeTheReader(path, back));
        EXPECT_EQ(back.str(), text);
        CString viaHelper;
        EXPECT_EQ(NvReadStudyHeaderText(path.c_str(), viaHelper), S_OK);
        EXPECT_EQ(viaHelper.str(), text);
    }
}

// Every cut of a good file fails to open, and the reader's archive then
// throws CArchiveException instead of reading anything.
TEST(StudyHeader, EveryTruncationFailsCleanly)
{
    TempDir dir;
    std::string good = dir.File("good.eeg");
    ASSERT_EQ(NvWriteStudyHeaderText(good.c_str(), "{ \"Study\" = [ { } ] }"), S_OK);
    std::string bytes = TempDir::ReadBytes(good);
    std::string cut = dir.File("cut.eeg");
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        TempDir::WriteBytes(cut, bytes.substr(0, n));
        CHeader header;
        CEegFile file(header);
        CFileException error;
        EXPECT_FALSE(file.Open(cut.c_str(), 0, &error, nullptr));
        EXPECT_EQ(error.m_cause, CFileException::invalidFile);
        EXPECT_EQ(file.GetOpenResult(), NV_E_BAD_EEG_FILE);
        CString text;
        BOOL opened = TRUE;
        EXPECT_FALSE(ReadLikeTheReader(cut, text, &opened));
        EXPECT_FALSE(opened);
    }
}

TEST(StudyHeader, FilesOfAnotherKindAreRefused)
{
    TempDir dir;
    const std::string prefix = Le32(NV_EEG_MAGIC) + Le32(NV_EEG_VERSION);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"wrong magic", Le32(0x12345678) + Le32(NV_EEG_VERSION) + std::string("\x02{}", 3)},
        {"notes file", Le32(NV_ENT_MAGIC) + Le32(NV_ENT_VERSION) + Le32(0)},
        {"unknown version", Le32(NV_EEG_MAGIC) + Le32(2) + std::string("\x02{}", 3)},
        {"bytes after the string", prefix + std::string("\x02{}!", 4)},
        {"16-bit text marker", prefix + std::string("\xFF\xFE\xFF\x02", 4) + std::string(4, '\0')},
        {"length claims 4 GiB", prefix + std::string("\xFF\xFF\xFF\xFE\xFF\xFF\xFF", 7) + "{}"},
        {"64-bit length claim", prefix + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 7) + std::string(8, '\xFF')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File("bad.eeg");
        TempDir::WriteBytes(path, c.bytes);
        CString text;
        EXPECT_EQ(NvReadStudyHeaderText(path.c_str(), text), NV_E_BAD_EEG_FILE);
        EXPECT_FALSE(ReadLikeTheReader(path, text));
    }
}

TEST(StudyHeader, OpenFailuresOtherThanFormat)
{
    TempDir dir;
    std::string good = dir.File("good.eeg");
    ASSERT_EQ(NvWriteStudyHeaderText(good.c_str(), "{ }"), S_OK);
    CHeader header;
    CEegFile file(header);
    CFileException error;

    EXPECT_FALSE(file.Open(dir.File("missing.eeg").c_str(), 0, &error, nullptr));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(file.GetOpenResult(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // A FIFO in the file's place is refused at once, not waited on.
    std::string fifo = dir.File("fifo.eeg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(file.Open(fifo.c_str(), 0, &error, nullptr));
    EXPECT_EQ(error.m_cause, CFileException::accessDenied);
    EXPECT_EQ(file.GetOpenResult(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));

    // Only reading is offered; the file is left as it was.
    EXPECT_FALSE(file.Open(good.c_str(), CFile::modeWrite | CFile::modeCreate, &error, nullptr));
    EXPECT_EQ(TempDir::ReadBytes(good).size(), NV_EEG_PREFIX_SIZE + 1 + 3);
    int reserved = 0;
    EXPECT_FALSE(file.Open(good.c_str(), 0, nullptr, &reserved));

    // A reopened file that fails does not keep the earlier file open.
    ASSERT_TRUE(file.Open(good.c_str(), 0, nullptr, nullptr));
    EXPECT_FALSE(file.Open(dir.File("missing.eeg").c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(file.m_hFile, CFile::hFileNull);
    EXPECT_EQ(header.m_dwMagic, 0u);
}

TEST(StudyHeader, WriterFailures)
{
    TempDir dir;
    CKeyTree empty;
    EXPECT_EQ(NvWriteStudyHeaderText(nullptr, "{ }"), E_INVALIDARG);
    EXPECT_EQ(NvWriteStudyHeaderText(dir.File("x.eeg").c_str(), nullptr), E_INVALIDARG);
    EXPECT_EQ(NvWriteStudyHeaderFile(dir.File("no/such/dir/x.eeg").c_str(), empty),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_STRNE(NvRecordingErrorText(NV_E_BAD_EEG_FILE), NvRecordingErrorText(E_FAIL));
}
