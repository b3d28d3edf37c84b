/* One open epoch file inside nvepochstore.so: the root's properties and the
 * elements with their streams, held in memory, and the SQLite database they
 * are saved to.
 *
 * Every object has a working state, which the interfaces read and change,
 * and a committed state, which Commit copies the working state into; Save
 * writes the committed states that changed since the last Save in one
 * transaction. What is not committed is not saved; what is not saved is
 * lost at Close.
 *
 * Ownership: the store object owns the document; the root and element
 * objects it hands out share it (std::shared_ptr), so their memory stays
 * valid after Close, when they answer STG_E_REVERTED. A read-write document
 * holds the file's SQLite connection, and with it the exclusive lock, until
 * Close. Threads: any; every access takes m_lock (Lock()). */
#ifndef NV_EPOCHFILE_EPOCHDOCUMENT_H
#define NV_EPOCHFILE_EPOCHDOCUMENT_H

#include "EpochStoreExt.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct stat;

namespace nvep {

/* What an element's kind makes of it. */
enum class EElementClass { Stage, Mark, Channel };
EElementClass ClassOfKind(LONG kind);

struct CRootState {
    LONG epochSeconds = 30;
    LONG epochCount = 0;
    LONG currentEpoch = 1;
    LONG zeroTime = 0;
    LONG zeroEpoch = 0;
    LONG startTime = 0;
    std::u16string studyName;
    std::u16string stagingSet;
    std::u16string markList;
    LONG valid = 0;
    std::u16string studyPath; // the `study` table's path; "" when not recorded
};

/* One stream of an element's values (epoch values, detail rows, stages or
 * marks). Copies share the values until one of them is changed: after a
 * commit the working and the committed state of an element hold the same
 * night once, not twice. When the shared values are one value throughout
 * (an element set up with its fill values and committed, as the epoch file
 * writer does before the night streams in), the one that changes takes the
 * array and the others keep the run of that value, which takes no room: a
 * night being written is held once too. Read through the const members (a
 * run is made an array again for data()); MutableData, resize and reserve
 * give a copy of its own first to a shared array. Used under the
 * document's lock, like the state that holds it. */
template <typename T> class CSharedArray {
public:
    size_t size() const { return m_p ? m_p->Size() : 0; }
    size_t capacity() const { return m_p ? m_p->v.capacity() : 0; }
    // Throws std::bad_alloc (a run made an array again).
    const T *data() const { return m_p ? m_p->Array().data() : nullptr; }
    const T &operator[](size_t i) const { return m_p->run ? m_p->runValue : m_p->v[i]; }
    T *MutableData() { return Own().data(); }
    void resize(size_t n, const T &fill) { Own().resize(n, fill); }
    void reserve(size_t n) { Own().reserve(n); }
    void clear() { m_p.reset(); }

private:
    struct CBlock {
        // The values; when run, none are stored and all runLength are runValue.
        mutable std::vector<T> v;
        mutable bool run = false;
        size_t runLength = 0;
        T runValue{};
        size_t Size() const { return run ? runLength : v.size(); }
        // Throws std::bad_alloc.
        std::vector<T> &Array() const
        {
            if (run) {
                v.assign(runLength, runValue);
                run = false;
            }
            return v;
        }
        // Whether every value is the first, bit for bit (a NaN is itself).
        bool OneValue() const
        {
            for (const T &x : v)
                if (std::memcmp(&x, v.data(), sizeof(T)) != 0)
                    return false;
            return !v.empty();
        }
    };
    // Throws std::bad_alloc.
    std::vector<T> &Own()
    {
        if (!m_p) {
            m_p = std::make_shared<CBlock>();
        } else if (m_p.use_count() > 1) {
            auto mine = std::make_shared<CBlock>();
            CBlock &shared = *m_p;
            if (shared.run) {
                mine->v.assign(shared.runLength, shared.runValue);
            } else if (shared.OneValue()) {
                // This one goes on in the array, with the room made for the
                // night; the others keep the run.
                shared.runLength = shared.v.size();
                shared.runValue = shared.v.front();
                mine->v.swap(shared.v);
                shared.run = true;
            } else {
                // The others keep the values in an array just their size;
                // this one goes on in the original, with the room made for
                // the night.
                std::vector<T> copy(shared.v.begin(), shared.v.end());
                copy.swap(shared.v);
                mine->v = std::move(copy);
            }
            m_p = std::move(mine);
        }
        return m_p->Array();
    }
    std::shared_ptr<CBlock> m_p;
};

struct CElementState {
    LONG kind = 0;
    std::u16string name;
    std::u16string description;
    LONG flag = 0;     // 0 or -1
    LONG readOnly = 0; // 0 or -1
    LONG parameter = 0;
    LONG calculation = 0;
    LONG rowLength = 1;
    DATE created = 0;
    DATE modified = 0;
    LONG length = 0;             // epochs held
    CSharedArray<double> values; // channels: length values
    CSharedArray<SHORT> detail;  // channels: length * rowLength values
    CSharedArray<BYTE> bytes;    // staging sets and mark lists: length values

    /* Sets the length, filling new epochs with the stream's fill values.
     * Storage that must grow is made room for at least `expected` epochs
     * at once (the document's epoch count, so a night's epochs written one
     * by one make one allocation). Throws std::bad_alloc. */
    void Resize(LONG epochs, LONG expected = 0);
};

struct CElementRecord {
    CElementState working;
    CElementState committed;
    bool inCommitted = false;  // committed at least once
    bool changed = false;      // working differs from committed
    bool unsaved = false;      // committed differs from the file
    int64_t fileId = 0;        // row id in the file, 0 before the first Save
    std::u16string savedName;  // name in the file, when fileId != 0
};

using ElementRef = std::shared_ptr<CElementRecord>;

class CEpochDocument
{
public:
    ~CEpochDocument();
    CEpochDocument(const CEpochDocument &) = delete;
    CEpochDocument &operator=(const CEpochDocument &) = delete;

    /* Opens path (UTF-8) in NV_EPOCH_MODE or NV_EPOCH_MODE_READ; read-write,
     * it waits up to waitMs for readers to finish. */
    static HRESULT Open(const std::string &path, LONG mode, std::shared_ptr<CEpochDocument> &out,
                        int waitMs = NV_EPOCH_WRITER_WAIT_MS);
    /* Writes a new empty epoch file at path, never replacing anything, and
     * opens it in NV_EPOCH_MODE. */
    static HRESULT Create(const std::string &path, std::shared_ptr<CEpochDocument> &out);
    /* The same, but the file stays under its hidden name until Publish. */
    static HRESULT CreateHidden(const std::string &path, std::shared_ptr<CEpochDocument> &out);

    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_lock); }

    // Everything below: with Lock() held.
    bool IsOpen() const { return m_open; }
    bool IsWritable() const { return m_writable; }
    /* Writes what was committed and not yet saved, in one transaction. */
    HRESULT Save();
    /* Closes the file; what was not saved is dropped, and so is a hidden
     * file that was never published. */
    void Close();
    /* Publishing a hidden file: Seal, then PublishSealed, which links it to
     * its name (never replacing anything). Seal saves and closes; a hidden
     * file stays under its hidden name, which goes to hidden with the name
     * to publish it as ("" for another file). A failed save leaves the
     * document open. */
    HRESULT Seal(std::string &hidden, std::string &publishAs);
    /* Flushes a sealed hidden file and links it to its name; a file that
     * cannot be linked is removed. Needs no lock. */
    static HRESULT PublishSealed(const std::string &hidden, const std::string &publishAs);
    /* Removes a sealed hidden file that is not to be published. */
    static void RemoveSealed(const std::string &hidden);
    /* Saves that changed the file since it was opened. */
    LONG SaveCount() const { return m_saveCount; }

    CRootState &Root() { return m_root; }
    void RootChanged() { m_rootChanged = true; }
    void CommitRoot();
    /* Sets the study path in the working and committed root alike, for the next Save. */
    void SetStudyPath(const std::u16string &path)
    {
        m_root.studyPath = m_rootCommitted.studyPath = path;
        m_rootUnsaved = true;
    }

    const std::vector<ElementRef> &Elements() const { return m_elements; }
    ElementRef FindElement(LONG kind, const std::u16string &name) const;
    /* Whether another element of kind uses name in any of its states. */
    bool NameTaken(LONG kind, const std::u16string &name, const CElementRecord *except) const;
    /* A new empty element (kind, name); throws std::bad_alloc. */
    ElementRef AddElement(LONG kind, const std::u16string &name);
    /* Empties an element as if new: settings, streams and row length. */
    void ResetElement(CElementState &state, LONG kind, const std::u16string &name) const;
    void CommitElement(CElementRecord &record);

private:
    CEpochDocument() = default;
    static HRESULT OpenNew(const std::string &temp, const struct stat &made, std::shared_ptr<CEpochDocument> &out);
    HRESULT Load();
    HRESULT SaveLocked(std::vector<std::pair<CElementRecord *, int64_t>> &newIds, bool &studyTableMade);

    // The statements every Save runs, prepared at their first use and kept
    // until Close.
    enum ESaveStatement {
        kUpdateStudy,
        kUpdateRoot,
        kInsertElement,
        kUpdateElement,
        kClearRows,
        kInsertRow,
        kInsertChannelRows,
        kInsertStageRows,
        kInsertMarkRows,
        kSaveStatements
    };
    /* The statement, prepared; null with the error of preparing it. */
    sqlite3_stmt *Prepared(ESaveStatement which, int &rc);

    std::mutex m_lock;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_prepared[kSaveStatements] = {};
    std::string m_hidden;     // the hidden file's path until Publish; "" otherwise
    std::string m_publishAs;  // the name Publish links the hidden file to
    LONG m_saveCount = 0;
    uint64_t m_workLeft = 0;   // progress handler steps the running operation may still take
    bool m_studyTable = false; // the file has the `study` table
    bool m_open = false;
    bool m_writable = false;
    // The file is one this process has just made under a hidden name: no
    // other descriptor of it can be opened here, so its connection is opened
    // and closed without g_filesLock (only the set of held files takes it).
    bool m_newFile = false;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    CRootState m_root;
    CRootState m_rootCommitted;
    bool m_rootChanged = false;
    bool m_rootUnsaved = false;
    std::vector<ElementRef> m_elements;
};

/* Whether a statement of any document of the process stops while SIGINT
 * or SIGTERM waits for the process (true until set). */
void SetStopOnSignals(bool stop);

/* The time now as DATE (UTC). */
DATE NowAsDate();

/* Strict UTF-16 to UTF-8: false for unpaired surrogates. */
bool Utf16ToUtf8(const char16_t *text, size_t length, std::string &out);
/* Whether a text may name an element: no NUL, no unpaired surrogate. */
bool IsValidName(const char16_t *text, size_t length);

} // namespace nvep

#endif /* NV_EPOCHFILE_EPOCHDOCUMENT_H */
