// The notes file: written by NvWriteNotesFile, loaded by CNoteManager and
// walked with CNoteFilter and CNoteMapIterator as the study reader does.
#include "NoteManager.h"
#include "StudyHeaderWriter.h"
#include "TempDir.h"

#include <Item.h>

#include <climits>
#include <cstdint>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

NvNoteRecord Note(LONG stamp, const char *text, const char *dataKey = nullptr, CItem *value = nullptr,
                  DWORD flags = 0)
{
    NvNoteRecord note;
    note.stamp = stamp;
    note.text = text;
    note.flags = flags;
    if (dataKey != nullptr) {
        CKeyTree data;
        data.SetAt(dataKey, value != nullptr ? value : new CStringItem(text));
        data.ToText(note.data);
    }
    return note;
}

NvNoteRecord LightsOn(LONG stamp)
{
    NvNoteRecord note = Note(stamp, "Lights On");
    CKeyTree data;
    data.SetTree("Data")->SetString("Lights_On/Off", "Lights On");
    data.ToText(note.data);
    return note;
}

// What the study reader does with the notes file: the stamp of the
// lights-off note, or nothing.
bool FindLightsOff(const std::string &path, LONG *pStamp)
{
    CNoteManager *pManager = new CNoteManager;
    pManager->setPath(path.c_str());
    pManager->m_bHideDeleted = 1;
    bool found = false;
    if (pManager->Load(nullptr)) {
        CNoteFilter *pFilter = new CNoteFilter("", "Data.Lights_On/Off", 0);
        CNoteMapIterator *pIt = new CNoteMapIterator(pManager, INT32_MIN, INT32_MAX, pFilter, 1);
        if (!pIt->IsEOF()) {
            INote *pNote = pIt->GetCurrent();
            CItem *pItem = pNote->GetItem("Data.Lights_On/Off");
            CString text = pItem != nullptr ? pItem->AsCStr("Lights Off") : pNote->GetText();
            if (text == "Lights Off") {
                *pStamp = pNote->GetTime();
                found = true;
            }
        }
        delete pIt;
        delete pFilter;
    }
    delete pManager;
    return found;
}

std::string Le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

class Notes : public ::testing::Test {
protected:
    std::string Write(const std::vector<NvNoteRecord> &notes)
    {
        std::string path = m_dir.File("study.ent");
        EXPECT_EQ(NvWriteNotesFile(path.c_str(), notes), S_OK);
        return path;
    }
    TempDir m_dir;
};

} // namespace

TEST_F(Notes, LightsOffIsTheFirstNoteWithTheKey)
{
    struct Case {
        const char *name;
        std::vector<NvNoteRecord> notes;
        bool found;
        LONG stamp;
    } cases[] = {
        {"lights-off note among others, unsorted",
         {Note(90000, "Arousal"), NvMakeLightsOffNote(7680), Note(0, "Recording started"), LightsOn(700000)},
         true, 7680},
        {"lights-on comes first", {LightsOn(100), NvMakeLightsOffNote(7680)}, false, 0},
        {"no note has the key", {Note(5, "Lights Off")}, false, 0},
        {"data item that is not a string counts",
         {Note(42, "whatever", "Data.Lights_On/Off", new CIntegerItem(1))}, true, 42},
        {"literal dotted key", {Note(-5, "Lights Off", "Data.Lights_On/Off")}, true, -5},
        {"deleted lights-off note is hidden",
         {Note(10, "x", nullptr, nullptr, 0), [] { NvNoteRecord n = NvMakeLightsOffNote(20); n.flags = NV_NOTE_DELETED; return n; }(),
          NvMakeLightsOffNote(30)},
         true, 30},
        {"extreme stamps", {NvMakeLightsOffNote(INT32_MAX), NvMakeLightsOffNote(INT32_MIN)}, true, INT32_MIN},
        {"no notes", {}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write(c.notes);
        LONG stamp = 0;
        EXPECT_EQ(FindLightsOff(path, &stamp), c.found);
        if (c.found) {
            EXPECT_EQ(stamp, c.stamp);
        }
    }
}

TEST_F(Notes, IteratorOrderRangeModesAndFilter)
{
    std::string path = Write({Note(30, "c"), Note(10, "a1"), Note(20, "b", "Kind", new CStringItem("x")),
                              Note(10, "a2", nullptr, nullptr, NV_NOTE_DELETED), Note(40, "d", "Kind")});
    CNoteManager manager;
    manager.setPath(path.c_str());
    ASSERT_TRUE(manager.Load(nullptr));
    ASSERT_EQ(manager.GetCount(), 5);

    auto walk = [&](LONG from, LONG to, const CNoteFilter *filter, int mode) {
        std::string seen;
        for (CNoteMapIterator it(&manager, from, to, filter, mode); !it.IsEOF(); it.Next())
            seen += it.GetCurrent()->GetText().str() + " ";
        return seen;
    };
    CNoteFilter all("", "", 0);
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, &all, 1), "a1 a2 b c d ");  // equal stamps keep file order
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, nullptr, 2), "d c b a2 a1 ");
    EXPECT_EQ(walk(10, 30, nullptr, 1), "a1 a2 b c ");               // both ends included
    EXPECT_EQ(walk(11, 29, nullptr, 1), "b ");
    EXPECT_EQ(walk(30, 10, nullptr, 1), "");
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, nullptr, 0), "");
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, nullptr, 3), "");
    CNoteFilter skipDeleted("", "", 1);
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, &skipDeleted, 1), "a1 b c d ");
    CNoteFilter byText("c", "", 0);
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, &byText, 1), "c ");
    CNoteFilter byKey("", "Kind", 0);
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, &byKey, 2), "d b ");
    CNoteFilter both("b", "Kind", 0);
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, &both, 1), "b ");

    // The iterator keeps its own filter; Reset goes back to the start.
    CNoteFilter *pFilter = new CNoteFilter("", "Kind", 0);
    CNoteMapIterator it(manager, INT32_MIN, INT32_MAX, *pFilter, 1);
    delete pFilter;
    it.Next();
    ASSERT_FALSE(it.IsEOF());
    EXPECT_EQ(it.GetCurrent()->GetTime(), 40);
    it.Next();
    EXPECT_TRUE(it.IsEOF());
    EXPECT_EQ(it.GetCurrent(), nullptr);
    it.Reset();
    EXPECT_EQ(it.GetCurrent()->GetTime(), 20);

    // The manager's flag: deleted notes never loaded.
    manager.m_bHideDeleted = 1;
    ASSERT_TRUE(manager.Load(nullptr));
    EXPECT_EQ(walk(INT32_MIN, INT32_MAX, nullptr, 1), "a1 b c d ");
}

TEST_F(Notes, NoteItemsAndTexts)
{
    NvNoteRecord withData = Note(7, "Event");
    CKeyTree data;
    data.SetTree("Data")->SetReal("Level", 2.5);
    data.ToText(withData.data);
    std::string path = Write({withData, Note(8, "")});
    CNoteManager manager;
    manager.setPath(path.c_str());
    ASSERT_TRUE(manager.Load(nullptr));
    INote *first = manager.GetNote(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetText(), "Event");
    ASSERT_NE(first->GetItem("Data.Level"), nullptr);
    EXPECT_EQ(first->GetItem("Data.Level")->AsReal(0), 2.5);
    EXPECT_EQ(first->GetItem("Data.Missing"), nullptr);
    EXPECT_EQ(first->GetItem(nullptr), nullptr);
    EXPECT_TRUE(first->GetData()->IsEqual(data));
    INote *second = manager.GetNote(1);
    EXPECT_EQ(second->GetText(), "");
    EXPECT_EQ(second->GetData(), nullptr);
    EXPECT_EQ(second->GetItem("Data.Level"), nullptr);
    EXPECT_EQ(manager.GetNote(2), nullptr);
}

TEST_F(Notes, CorruptFilesLoadNothing)
{
    const std::string head = Le32(NV_ENT_MAGIC) + Le32(NV_ENT_VERSION);
    // stamp, flags, text length, text, data length, data
    auto record = [](uint32_t flags, const std::string &text, const std::string &data) {
        return Le32(5) + Le32(flags) + Le32((uint32_t)text.size()) + text + Le32((uint32_t)data.size()) + data;
    };
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", Le32(NV_EEG_MAGIC) + Le32(NV_ENT_VERSION) + Le32(0)},
        {"unknown version", Le32(NV_ENT_MAGIC) + Le32(9) + Le32(0)},
        {"count larger than the file", head + Le32(0xFFFFFFFF) + record(0, "a", "")},
        {"count one too many", head + Le32(2) + record(0, "a", "")},
        {"text length past the end", head + Le32(1) + Le32(5) + Le32(0) + Le32(0xFFFFFFF0) + "abcd" + Le32(0)},
        {"data length past the end", head + Le32(1) + Le32(5) + Le32(0) + Le32(0) + Le32(0x7FFFFFFF) + "{}"},
        {"data not a key tree", head + Le32(1) + record(0, "a", "{ \"k\" = ")},
        {"data a list, not a tree", head + Le32(1) + record(0, "a", "[ ]")},
        {"unknown flag", head + Le32(1) + record(0x80, "a", "")},
        {"NUL inside the text", head + Le32(1) + record(0, std::string("a\0b", 3), "")},
        {"bytes after the last note", head + Le32(1) + record(0, "a", "") + "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_dir.File("bad.ent");
        TempDir::WriteBytes(path, c.bytes);
        CNoteManager manager;
        manager.setPath(path.c_str());
        CFileException error;
        EXPECT_FALSE(manager.Load(&error));
        EXPECT_EQ(manager.GetCount(), 0);
        EXPECT_EQ(manager.GetLoadResult(), NV_E_BAD_ENT_FILE);
        EXPECT_EQ(error.m_cause, CFileException::invalidFile);
        EXPECT_TRUE(CNoteMapIterator(&manager, INT32_MIN, INT32_MAX, nullptr, 1).IsEOF());
    }
    // Sanity: the well-formed record of the table loads.
    TempDir::WriteBytes(m_dir.File("good.ent"), head + Le32(1) + record(NV_NOTE_DELETED, "a", "{ }"));
    CNoteManager good;
    good.setPath(m_dir.File("good.ent").c_str());
    EXPECT_TRUE(good.Load(nullptr));
    EXPECT_EQ(good.GetCount(), 1);
}

TEST_F(Notes, EveryTruncationAndMissingFileLoadNothing)
{
    std::string path = Write({Note(1, "a"), NvMakeLightsOffNote(2), LightsOn(3)});
    std::string bytes = TempDir::ReadBytes(path);
    for (size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        CNoteManager manager;
        EXPECT_FALSE(manager.LoadFromMemory(bytes.data(), n));
        EXPECT_EQ(manager.GetCount(), 0);
    }
    CNoteManager manager;
    manager.setPath(m_dir.File("missing.ent").c_str());
    CFileException error;
    EXPECT_FALSE(manager.Load(&error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    manager.setPath(m_dir.File("").c_str()); // a directory
    EXPECT_FALSE(manager.Load(&error));
    EXPECT_EQ(error.m_cause, CFileException::accessDenied);
    // A FIFO in the file's place is refused at once, not waited on.
    std::string fifo = m_dir.File("fifo.ent");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    manager.setPath(fifo.c_str());
    EXPECT_FALSE(manager.Load(&error));
    EXPECT_EQ(error.m_cause, CFileException::accessDenied);
    // A failed load drops what an earlier load held.
    manager.setPath(path.c_str());
    ASSERT_TRUE(manager.Load(nullptr));
    EXPECT_EQ(manager.GetCount(), 3);
    EXPECT_FALSE(manager.LoadFromMemory(bytes.data(), bytes.size() - 1));
    EXPECT_EQ(manager.GetCount(), 0);
}

TEST_F(Notes, WriterRefusesWhatCannotBeReadBack)
{
    std::string path = m_dir.File("w.ent");
    NvNoteRecord flags = Note(1, "a");
    flags.flags = 0x10;
    NvNoteRecord nul = Note(1, "a");
    nul.text.push_back('\0');
    NvNoteRecord badData = Note(1, "a");
    badData.data = "not a tree";
    for (const NvNoteRecord &bad : {flags, nul, badData}) {
        EXPECT_EQ(NvWriteNotesFile(path.c_str(), {bad}), E_INVALIDARG);
    }
    EXPECT_EQ(NvWriteNotesFile(nullptr, {}), E_INVALIDARG);
}
