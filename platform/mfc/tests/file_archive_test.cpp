// CFile, CMemFile and CArchive: opening errors, byte-exact archive forms,
// round trips through a real file, and damaged or short archives.
#include <afx.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gives file tests a fresh directory under /tmp that is removed with its contents afterwards, and
// helpers that read or write whole files as raw bytes. The archive tests mostly store through one
// archive, let it close or go out of scope so that its buffer reaches the file, then load through
// a second one from the start. Small buffer sizes force values to cross refills. Failures arrive
// as exception pointers, and the catching code must call Delete on them once it has read the
// cause.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nvmfc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    CString Path(const char *name) const { return CString(dir.c_str()) + "/" + name; }

    static std::vector<BYTE> ReadAll(const CString &path)
    {
        CFile f(path, CFile::modeRead);
        std::vector<BYTE> v((size_t)f.GetLength());
        // An empty vector may have a null data pointer, so an empty file is returned without a
        // Read.
        if (!v.empty()) {
            EXPECT_EQ(f.Read(v.data(), (UINT)v.size()), v.size());
        }
        return v;
    }
    static void WriteAll(const CString &path, const std::vector<BYTE> &bytes)
    {
        CFile f(path, CFile::modeCreate | CFile::modeWrite);
        f.Write(bytes.data(), (UINT)bytes.size());
    }

    std::string dir;
};

using CFileTest = TempDir;
using CArchiveTest = TempDir;

TEST(CException, DeleteFreesOnlyObjectsMadeWithNew)
{
    CFileException onStack(CFileException::fileNotFound, ERROR_FILE_NOT_FOUND, "x.eeg");
    onStack.Delete(); // not made with new: left alone
    EXPECT_EQ(onStack.m_cause, CFileException::fileNotFound);

    CArchiveException *kept = new CArchiveException(CArchiveException::endOfFile);
    // With the flag cleared, Delete leaves the object alive, so reading m_cause afterwards is
    // valid and the explicit delete below is what frees it.
    kept->m_bAutoDelete = FALSE;
    kept->Delete(); // the owner keeps it
    EXPECT_EQ(kept->m_cause, CArchiveException::endOfFile);
    delete kept;

    try {
        AfxThrowFileException(CFileException::diskFull, 112, "out.epo");
    } catch (CException *e) {
        // Message texts are cut to the buffer and always terminated.
        char small[8];
        EXPECT_TRUE(e->GetErrorMessage(small, sizeof small));
        // Eight bytes hold seven characters and the terminator. The message begins with the quoted
        // file name, so the cut falls inside "out.epo".
        EXPECT_EQ(strlen(small), 7u);
        EXPECT_EQ(strncmp(small, "'out.ep", 7), 0);
        e->Delete(); // freed here; the leak checker sees it
    }
}

TEST_F(CFileTest, OpenFailuresReturnFalseWithTheCauseAndNeverThrow)
{
    struct Case {
        CString path;
        UINT flags;
        int cause;
        LONG osError;
    };
    // A missing file in an existing directory and a missing directory are told apart, although
    // both come from a path that does not exist. Opening the directory itself counts as denied
    // access, and an empty name as a bad path.
    const Case cases[] = {
        {Path("missing.eeg"), CFile::modeRead, CFileException::fileNotFound, ERROR_FILE_NOT_FOUND},
        {Path("nodir/x.eeg"), CFile::modeRead, CFileException::badPath, ERROR_PATH_NOT_FOUND},
        {Path("nodir/x.eeg"), CFile::modeCreate | CFile::modeWrite, CFileException::badPath, ERROR_PATH_NOT_FOUND},
        {CString(dir.c_str()), CFile::modeRead, CFileException::accessDenied, ERROR_ACCESS_DENIED},
        {CString(""), CFile::modeRead, CFileException::badPath, ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        CFile f;
        CFileException e;
        EXPECT_FALSE(f.Open(c.path, c.flags | CFile::shareDenyNone | CFile::typeBinary, &e)) << c.path;
        EXPECT_EQ(e.m_cause, c.cause) << c.path;
        EXPECT_EQ(e.m_lOsError, c.osError) << c.path;
        EXPECT_STREQ(e.m_strFileName, c.path);
        // A failed Open must leave the object closed, and the second Open below on the same object
        // relies on that.
        EXPECT_EQ(f.m_hFile, CFile::hFileNull);
        EXPECT_FALSE(f.Open(c.path, c.flags)); // no error object: still no throw
    }

    try {
        CFile f(Path("missing.eeg"), CFile::modeRead);
        ADD_FAILURE() << "the constructor did not throw";
    } catch (CFileException *e) {
        EXPECT_EQ(e->m_cause, CFileException::fileNotFound);
        // Large enough for the whole message, including the full path, so the file name can be
        // searched for in it.
        char text[128];
        EXPECT_TRUE(e->GetErrorMessage(text, sizeof text));
        EXPECT_NE(strstr(text, "missing.eeg"), nullptr) << text;
        e->Delete();
    }
}

TEST_F(CFileTest, ReadWriteSeekAndLength)
{
    const CString path = Path("data.bin");
    {
        CFile f(path, CFile::modeCreate | CFile::modeReadWrite);
        f.Write("0123456789", 10);
        EXPECT_EQ(f.GetLength(), 10u);
        EXPECT_EQ(f.GetPosition(), 10u);
        // Ten bytes less four puts the position at 6, so the read of eight below returns only
        // "6789". The zeroed buffer supplies the terminator for the text comparison.
        EXPECT_EQ(f.Seek(-4, CFile::end), 6u);
        char buf[8] = {};
        EXPECT_EQ(f.Read(buf, 8), 4u); // short only at the end
        EXPECT_STREQ(buf, "6789");
        EXPECT_EQ(f.Read(buf, 8), 0u);
        f.SeekToBegin();
        EXPECT_EQ(f.Seek(3, CFile::current), 3u);
        try {
            // From position 3 this would land on -1. The seek must fail without moving, which the
            // position check after the handler confirms.
            f.Seek(-4, CFile::current);
            ADD_FAILURE() << "a seek before the start succeeded";
        } catch (CFileException *e) {
            EXPECT_EQ(e->m_cause, CFileException::badSeek);
            e->Delete();
        }
        EXPECT_EQ(f.GetPosition(), 3u);
        EXPECT_STREQ(f.GetFilePath(), path);
        EXPECT_STREQ(f.GetFileName(), "data.bin");
        EXPECT_STREQ(f.GetFileTitle(), "data");
    }
    // modeNoTruncate keeps the content; plain modeCreate empties the file.
    {
        // The flag keeps the ten bytes written above, and this block has to run before the next
        // one, which empties the file.
        CFile f(path, CFile::modeCreate | CFile::modeNoTruncate | CFile::modeRead);
        EXPECT_EQ(f.GetLength(), 10u);
    }
    {
        CFile f(path, CFile::modeCreate | CFile::modeWrite);
        EXPECT_EQ(f.GetLength(), 0u);
    }
}

TEST_F(CFileTest, TransferErrorsThrow)
{
    const CString path = Path("ro.bin");
    WriteAll(path, {1, 2, 3});
    CFile f(path, CFile::modeRead);
    try {
        f.Write("x", 1);
        ADD_FAILURE() << "writing a read-only file succeeded";
    } catch (CFileException *e) {
        EXPECT_EQ(e->m_cause, CFileException::accessDenied);
        e->Delete();
    }
    // Closing resets the handle, and the read that follows has to be refused as an invalid file, a
    // different cause from the denied write above.
    f.Close();
    EXPECT_EQ(f.m_hFile, CFile::hFileNull);
    BYTE b;
    try {
        f.Read(&b, 1);
        ADD_FAILURE() << "reading a closed file succeeded";
    } catch (CFileException *e) {
        EXPECT_EQ(e->m_cause, CFileException::invalidFile);
        e->Delete();
    }
}

TEST_F(CFileTest, RemoveAndRenameReportFailures)
{
    const CString a = Path("a.txt"), b = Path("b.txt");
    WriteAll(a, {'x'});
    CFile::Rename(a, b);
    EXPECT_EQ(access(b, F_OK), 0);
    CFile::Remove(b);
    EXPECT_NE(access(b, F_OK), 0);
    struct Case {
        // A plain function pointer lets both operations share one loop; the lambdas capture
        // nothing, so they convert to it. Remove ignores the second path.
        void (*op)(const CString &, const CString &);
        int cause;
    };
    // Neither file exists any more: a was renamed to b and b was then removed. Both operations
    // therefore fail on their first path, and the exception must name a.
    const Case cases[] = {
        {[](const CString &x, const CString &) { CFile::Remove(x); }, CFileException::fileNotFound},
        {[](const CString &x, const CString &y) { CFile::Rename(x, y); }, CFileException::fileNotFound},
    };
    for (const Case &c : cases) {
        try {
            c.op(a, b);
            ADD_FAILURE() << "no exception";
        } catch (CFileException *e) {
            EXPECT_EQ(e->m_cause, c.cause);
            EXPECT_STREQ(e->m_strFileName, a);
            e->Delete();
        }
    }
}

TEST_F(CArchiveTest, TextLinesWithEitherLineEnd)
{
    CMemFile mem;
    {
        // The inner scope ends the storing archive, whose destructor writes its buffer to mem; the
        // rewind and the loading below depend on that.
        CArchive ar(&mem, CArchive::store);
        ar.WriteString("first\r\nsecond\n\nlast");
    }
    mem.SeekToBegin();
    // Four bytes are fewer than the first line holds, so a line has to be put together over
    // several refills.
    CArchive ar(&mem, CArchive::load, 4);
    CString line;
    std::string seen;
    // ReadString returns false only when no text is left. The empty line between the two newlines
    // still counts, and so does "last", which has no line end.
    while (ar.ReadString(line))
        seen += std::string(line) + "|";
    EXPECT_EQ(seen, "first|second||last|");
}

TEST_F(CArchiveTest, StringLengthPrefixFormsRoundTripThroughAFile)
{
    struct Case {
        size_t length;
        std::vector<BYTE> prefix;
    };
    // Lengths up to 254 take one byte. 0xFF announces a 16-bit length, and 0xFFFF there announces
    // a 32-bit one. 65534 would be 0xFFFE, which is the mark for 16-bit strings, so it already
    // needs the long form. 70000 is 0x00011170, stored low byte first as 70 11 01 00.
    const Case cases[] = {
        {0, {0x00}},
        {254, {0xFE}},
        {255, {0xFF, 0xFF, 0x00}},
        {65533, {0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    // The buffer of 16 is smaller than most of the texts, so their data must pass through in
    // pieces or around the buffer; the bytes in the file must not depend on that.
    for (int bufSize : {4096, 16}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "length " << c.length << ", buffer " << bufSize);
            std::string text(c.length, '\0');
            for (size_t i = 0; i < c.length; ++i)
                text[i] = (char)('a' + i % 26);
            const CString path = Path("s.arc");
            {
                CFile f(path, CFile::modeCreate | CFile::modeWrite);
                CArchive ar(&f, CArchive::store, bufSize);
                // The number after the string shows whether loading used up exactly the string:
                // one byte too many or too few would change tail.
                ar << CString(text) << (DWORD)0xA1B2C3D4;
                // The buffer has to reach the file before ReadAll opens it. The archive is also
                // declared after f, so it is destroyed while the file still exists.
                ar.Close();
            }
            std::vector<BYTE> bytes = ReadAll(path);
            // Prefix, text and the four bytes of the DWORD. For length 255 that is 3 + 255 + 4 =
            // 262.
            ASSERT_EQ(bytes.size(), c.prefix.size() + c.length + 4);
            EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + (long)c.prefix.size()), c.prefix);
            EXPECT_EQ(std::string(bytes.begin() + (long)c.prefix.size(), bytes.end() - 4), text);

            CFile f(path, CFile::modeRead);
            CArchive ar(&f, CArchive::load, bufSize);
            CString back;
            DWORD tail = 0;
            ar >> back >> tail;
            EXPECT_EQ(back.str(), text);
            EXPECT_EQ(tail, 0xA1B2C3D4u);
        }
    }
}

TEST_F(CArchiveTest, ShortOrDamagedStringsThrowEndOfFileAndLeaveTheTargetAlone)
{
    struct Case {
        std::vector<BYTE> bytes;
        int cause;
    };
    const int eof = CArchiveException::endOfFile;
    // The rows cut the input at successive points of the length prefix and the data. In the last
    // two, F0 FF FF 7F is 0x7FFFFFF0, which is a possible length but lacks its data, while F0 FF
    // FF FF is 0xFFFFFFF0 and is refused for its size, hence the different cause.
    const Case inputs[] = {
        {{}, eof},                                             // nothing at all
        {{0x05, 'a', 'b'}, eof},                               // one-byte length, data cut
        {{0xFF}, eof},                                         // prefix cut after the marker
        {{0xFF, 0x00}, eof},                                   // 16-bit length cut
        {{0xFF, 0x00, 0x01, 'x'}, eof},                        // 16-bit length, data cut
        {{0xFF, 0xFF, 0xFF, 0x10}, eof},                       // 32-bit length cut
        {{0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F, 'x'}, eof}, // a huge length over a tiny file
        // Longer than any CString can be.
        {{0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 'x'}, CArchiveException::genericException},
    };
    for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        const CString path = Path("bad.arc");
        WriteAll(path, inputs[i].bytes);
        CFile f(path, CFile::modeRead);
        CArchive ar(&f, CArchive::load, 4096);
        // The preset text reveals a loader that clears or partly fills its target before it knows
        // that the whole string is there.
        CString s("untouched");
        try {
            ar >> s;
            ADD_FAILURE() << "input " << i << " loaded";
        } catch (CArchiveException *e) {
            EXPECT_EQ(e->m_cause, inputs[i].cause) << "input " << i;
            e->Delete();
        }
        EXPECT_STREQ(s, "untouched") << "input " << i;
    }
}

TEST_F(CArchiveTest, SixteenBitStringMarkIsRejected)
{
    CMemFile mem;
    // The byte 0xFF followed by FE FF, the word 0xFFFE, marks 16-bit text; then come the length 2
    // and two characters of two bytes. Without the check the mark could pass for a length of
    // 65534.
    const BYTE marked[] = {0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b', 0};
    mem.Write(marked, sizeof marked);
    mem.SeekToBegin();
    CArchive ar(&mem, CArchive::load);
    CString s;
    try {
        ar >> s;
        ADD_FAILURE() << "a 16-bit string was loaded";
    } catch (CArchiveException *e) {
        EXPECT_EQ(e->m_cause, CArchiveException::genericException);
        e->Delete();
    }
}

TEST_F(CArchiveTest, NumbersAreLittleEndianAndLoadingPastTheEndThrows)
{
    CMemFile mem;
    {
        CArchive ar(&mem, CArchive::store);
        // The casts choose the overload and with it the width in the archive: 1 + 2 + 4 + 4 + 4 +
        // 4 + 8 + 8 + 8 + 1 + 1 = 45 bytes.
        ar << (BYTE)0x01 << (WORD)0x0203 << (LONG)-2 << (DWORD)0x04050607 << (int)8 << 1.5f << -2.25
           << (LONGLONG)-3 << (ULONGLONG)0x1122334455667788ull << true << 'c';
    }
    // Low bytes come first, for floating point too: 1.5f is 0x3FC00000 and appears as 00 00 C0 3F,
    // and -2.25 ends in 02 C0.
    const BYTE want[] = {0x01, 0x03, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x07, 0x06, 0x05, 0x04, 0x08, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                         0xC0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55,
                         0x44, 0x33, 0x22, 0x11, 0x01, 'c'};
    ASSERT_EQ(mem.GetLength(), sizeof want);
    std::vector<BYTE> got(sizeof want);
    mem.SeekToBegin();
    mem.Read(got.data(), (UINT)got.size());
    EXPECT_EQ(got, std::vector<BYTE>(want, want + sizeof want));

    mem.SeekToBegin();
    // With eight bytes per fill the DWORD at offsets 7 to 10 lies across a buffer edge, so its
    // bytes have to be joined from two fills.
    CArchive ar(&mem, CArchive::load, 8);
    BYTE b;
    WORD w;
    LONG l;
    DWORD d;
    int i;
    float f;
    double db;
    LONGLONG ll;
    ULONGLONG ull;
    bool flag;
    char ch;
    // The order and types must match the storing line, because the archive holds no type
    // information and a wrong width would shift the values after it.
    ar >> b >> w >> l >> d >> i >> f >> db >> ll >> ull >> flag >> ch;
    EXPECT_EQ(b, 1);
    EXPECT_EQ(w, 0x0203);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(d, 0x04050607u);
    EXPECT_EQ(i, 8);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(db, -2.25);
    EXPECT_EQ(ll, -3);
    EXPECT_EQ(ull, 0x1122334455667788ull);
    EXPECT_TRUE(flag);
    EXPECT_EQ(ch, 'c');
    try {
        ar >> w;
        ADD_FAILURE() << "read past the end";
    } catch (CArchiveException *e) {
        EXPECT_EQ(e->m_cause, CArchiveException::endOfFile);
        e->Delete();
    }
    BYTE rest[4];
    EXPECT_EQ(ar.Read(rest, sizeof rest), 0u); // Read reports the end instead
}

TEST_F(CArchiveTest, ClosingALoadingArchiveLeavesTheFileJustPastWhatWasLoaded)
{
    const CString path = Path("two.arc");
    {
        CFile f(path, CFile::modeCreate | CFile::modeWrite);
        CArchive ar(&f, CArchive::store);
        // One length byte and 11 characters make 12 bytes, and the two numbers bring the file to
        // 20.
        ar << CString("header text") << (DWORD)7 << (DWORD)9;
    } // the destructor flushes
    CFile f(path, CFile::modeRead);
    {
        CArchive ar(&f, CArchive::load, 4096);
        CString s;
        ar >> s;
        EXPECT_STREQ(s, "header text");
        // The 4096-byte buffer can take in the whole file at once, so Close has to move the file
        // position back over the bytes that were buffered but not loaded.
        ar.Close();
    }
    EXPECT_EQ(f.GetPosition(), 12u);
    // Read directly from the file, without the archive, to show that other code can carry on at
    // byte 12.
    DWORD v[2];
    EXPECT_EQ(f.Read(v, sizeof v), sizeof v);
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[1], 9u);
}

TEST_F(CArchiveTest, WrongDirectionAndNoFlushOnDelete)
{
    CMemFile mem;
    {
        CArchive ar(&mem, CArchive::load);
        try {
            ar << (BYTE)1;
            ADD_FAILURE() << "stored into a loading archive";
        } catch (CArchiveException *e) {
            EXPECT_EQ(e->m_cause, CArchiveException::readOnly);
            e->Delete();
        }
    }
    {
        CArchive ar(&mem, CArchive::store | CArchive::bNoFlushOnDelete);
        BYTE by = 0;
        try {
            ar >> by;
            ADD_FAILURE() << "loaded from a storing archive";
        } catch (CArchiveException *e) {
            EXPECT_EQ(e->m_cause, CArchiveException::writeOnly);
            e->Delete();
        }
        // The four bytes stay in the archive's buffer. As Close is not called and the flag stops
        // the destructor from flushing, mem keeps its length of 0.
        ar << (DWORD)5;
    } // dropped, not written
    EXPECT_EQ(mem.GetLength(), 0u);
}

TEST(CMemFileTest, FixedBlockCannotGrowAndGrowableBlockIsCopied)
{
    BYTE block[4] = {'a', 'b', 'c', 'd'};
    {
        // Without a growth size the block is used in place as existing content, so the length
        // starts at 4 and writes land directly in the caller's array.
        CMemFile fixed(block, sizeof block);
        EXPECT_EQ(fixed.GetLength(), 4u);
        fixed.Seek(2, CFile::begin);
        fixed.Write("XY", 2);
        EXPECT_EQ(block[2], 'X');
        try {
            // The position is now 4, the end of the block, so even one more byte has to be
            // refused.
            fixed.Write("Z", 1);
            ADD_FAILURE() << "wrote past a fixed block";
        } catch (CMemoryException *e) {
            e->Delete();
        }
    }
    {
        // With a growth size the block is only spare room, so the length starts at 0 although the
        // array holds data.
        CMemFile grow(block, sizeof block, 16);
        EXPECT_EQ(grow.GetLength(), 0u);
        grow.Write("0123456789", 10); // outgrows the caller's block
        EXPECT_EQ(grow.GetLength(), 10u);
        EXPECT_EQ(memcmp(block, "abXY", 4), 0); // the caller's block is left alone
        // Detach passes ownership to the caller, who releases the memory with free. The assertion
        // below stops the test before that if p were the array on the stack.
        BYTE *p = grow.Detach();
        ASSERT_NE(p, block);
        EXPECT_EQ(memcmp(p, "0123456789", 10), 0);
        free(p);
    }
}

} // namespace
