/* The study's notes (".ent"): CNoteManager loads them, CNoteFilter chooses
 * some, CNoteMapIterator walks the chosen ones in stamp order, and each note
 * is seen through INote.
 *
 *     CNoteManager* pManager = new CNoteManager;
 *     pManager->setPath(notesPath);
 *     pManager->m_bHideDeleted = 1;
 *     if (pManager->Load(nullptr)) {
 *         CNoteFilter* pFilter = new CNoteFilter("", "Data.Lights_On/Off", 0);
 *         CNoteMapIterator* pIt = new CNoteMapIterator(pManager, INT32_MIN, INT32_MAX, pFilter, 1);
 *         if (!pIt->IsEOF()) { INote* pNote = pIt->GetCurrent(); ... }
 *         delete pIt; delete pFilter;
 *     }
 *     delete pManager;
 *
 * (Stamps are 32-bit: the whole range is INT32_MIN to INT32_MAX, -2147483648
 * to 2147483647; LONG_MIN of the host is 64 bits wide and does not fit.)
 *
 * Meanings:
 * - CNoteManager::m_bHideDeleted (public, default 0): when 1, Load leaves out
 *   the notes flagged deleted, so nothing that walks the manager sees them.
 *   When 0 they are kept (an editor may restore them) and a filter decides.
 * - CNoteFilter(text, dataKey, skipDeleted): a note passes when
 *   text is null or "" or equals the note's text exactly (case counts), and
 *   dataKey is null or "" or the note's data item holds an item under that
 *   key (CKeyTree::GetAt rules: "Data.Lights_On/Off" finds "Lights_On/Off"
 *   in the tree under "Data"), and skipDeleted is 0 or the note is not
 *   flagged deleted.
 * - CNoteMapIterator(manager, from, to, filter, startMode): the notes with
 *   from <= stamp <= to that the filter lets through (all of them for a null
 *   filter), ordered by stamp, notes with equal stamps in file order.
 *   startMode NV_NOTE_START_FIRST (1) starts at the first and Next walks to
 *   later notes; NV_NOTE_START_LAST (2) starts at the last and Next walks to
 *   earlier ones; any other mode gives an iterator that is at its end.
 *
 * Ownership: the manager owns its notes; INote pointers stay valid until the
 * manager is loaded again or deleted, and their users never delete them. The
 * iterator borrows the manager (which must outlive it) and keeps its own copy
 * of the filter (which may be deleted first). Nothing takes a lock: one
 * thread loads a manager; any number may then read it. */
#ifndef NV_NOTE_MANAGER_H
#define NV_NOTE_MANAGER_H

#include "StudyHeaderFormat.h"

#include <afx.h>

#include <memory>
#include <string>
#include <vector>

#define NVRECORDING_API __attribute__((visibility("default")))

class CItem;
class CKeyTree;

constexpr int NV_NOTE_START_FIRST = 1;
constexpr int NV_NOTE_START_LAST = 2;

/* One note. Its three first operations are its time, its text and its data
 * item under a key. */
class NVRECORDING_API INote {
public:
    /* The note's sample stamp. */
    virtual LONG GetTime() const = 0;
    /* The note's text. */
    virtual CString GetText() const = 0;
    /* The item under pszKey in the note's data item (CKeyTree::GetAt rules),
     * or null when there is none or the note has no data item. Owned by the
     * note. */
    virtual CItem *GetItem(LPCTSTR pszKey) const = 0;
    /* The whole data item, or null when the note has none. */
    virtual const CKeyTree *GetData() const = 0;
    virtual DWORD GetFlags() const = 0;
    BOOL IsDeleted() const { return (GetFlags() & NV_NOTE_DELETED) != 0 ? TRUE : FALSE; }

protected:
    ~INote() = default;
};

class CNote;

class NVRECORDING_API CNoteManager {
public:
    CNoteManager();
    ~CNoteManager();
    CNoteManager(const CNoteManager &) = delete;
    CNoteManager &operator=(const CNoteManager &) = delete;

    void setPath(LPCTSTR pszPath);
    CString getPath() const { return m_strPath; }

    /* Reads the notes file named by setPath, replacing the notes held. Not 0
     * when loaded. On failure the manager holds no note, *pError (when given)
     * has the cause (fileNotFound, accessDenied, invalidFile ...) and
     * GetLoadResult says why. Never throws. */
    BOOL Load(CFileException *pError);
    /* The same from the bytes of a notes file in memory (the path is kept). */
    BOOL LoadFromMemory(const void *pData, size_t cbData);
    HRESULT GetLoadResult() const { return m_hrLoad; }

    /* The notes in stamp order (see the header comment for deleted ones). */
    int GetCount() const { return static_cast<int>(m_notes.size()); }
    INote *GetNote(int nIndex) const;

    /* 1: Load leaves out notes flagged deleted. */
    BOOL m_bHideDeleted;

private:
    friend class CNoteMapIterator;
    CString m_strPath;
    HRESULT m_hrLoad;
    std::vector<std::unique_ptr<CNote>> m_notes;
};

class NVRECORDING_API CNoteFilter {
public:
    CNoteFilter(LPCTSTR pszText, LPCTSTR pszDataKey, BOOL bSkipDeleted);
    BOOL Accepts(const INote &note) const;

private:
    std::string m_text;
    std::string m_dataKey;
    BOOL m_bSkipDeleted;
};

class NVRECORDING_API CNoteMapIterator {
public:
    CNoteMapIterator(const CNoteManager *pManager, LONG nFrom, LONG nTo, const CNoteFilter *pFilter, int nStartMode);
    CNoteMapIterator(const CNoteManager &manager, LONG nFrom, LONG nTo, const CNoteFilter &filter, int nStartMode)
        : CNoteMapIterator(&manager, nFrom, nTo, &filter, nStartMode) {}

    BOOL IsEOF() const { return m_nPos < 0 ? TRUE : FALSE; }
    /* The current note, or null at the end. */
    INote *GetCurrent() const;
    /* Moves to the next note the filter lets through (later notes when
     * started at the first, earlier when started at the last). */
    void Next();
    /* Back to where the start mode began. */
    void Reset();

private:
    int Seek(int nPos, int nStep) const;

    const CNoteManager *m_pManager;
    CNoteFilter m_filter;
    bool m_bHasFilter;
    int m_nStartMode;
    int m_nFirst; /* index range of the notes within [from, to] */
    int m_nEnd;
    int m_nPos;   /* current index, -1 at the end */
};

#endif
