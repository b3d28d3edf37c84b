/* What the epoch store offers beyond the interfaces the epoch file writer
 * calls (EpochFile.h): the read-only open mode, the element list on the
 * store object, and the limits and fill values of the streams. A reader of
 * epoch files needs these and EpochFile.h, nothing else.
 *
 * The list is answered by the store object (QueryInterface on the
 * IEpochStore). Indexes count from 0 in the order the elements were first
 * created; an element emptied by CreateElement keeps its place. */
#ifndef NV_EPOCHFILE_EPOCHSTOREEXT_H
#define NV_EPOCHFILE_EPOCHSTOREEXT_H

#include "EpochFile.h"

/* Open mode: read only. The file is read whole at Open and not held
 * afterwards; Save, CreateElement and every put and Write answer
 * STG_E_ACCESSDENIED. NV_EPOCH_MODE (21) is read-write and exclusive. */
#define NV_EPOCH_MODE_READ 0

/* Stream limits: positions run from 0 to NV_EPOCH_MAX_EPOCHS - 1; a row is
 * at most NV_EPOCH_MAX_ROW 16-bit values. */
#define NV_EPOCH_MAX_EPOCHS 1048576
#define NV_EPOCH_MAX_ROW 300

/* What the epochs between an element's last epoch and a later write hold,
 * per stream: the no-value marker, the no-value short, stage code 8
 * ("not staged") and mark 0. */
#define NV_EPOCH_NO_VALUE 1.7976931348623157e308
#define NV_EPOCH_FILL_SHORT ((SHORT)0x8000)
#define NV_EPOCH_FILL_STAGE 8
#define NV_EPOCH_FILL_MARK 0

/* The element kinds whose streams are not a channel's. Every other kind is
 * a channel: IEpochChannelInfo, IEpochValueStream, IEpochDetailStream and
 * IEpochRowSize. Kind NV_EPOCH_ELEMENT_SECONDS has one row value per second
 * of the epoch, every other channel kind rows of 1. */
#define NV_EPOCH_ELEMENT_SECONDS 7

/* Results of the store beyond the interfaces' own (see docs/epoch-file.md):
 * the file or its "-journal" is not a plain file (a symbolic link where a
 * file is written, a folder, a device); the file is in SQLite's
 * write-ahead log mode, which an epoch file never is; a write went past the
 * largest file the process may write; a statement was stopped by its work
 * bound or by SIGINT or SIGTERM; the file stayed in use by another program
 * (readers) beyond the time a store waits. The file is never changed. */
#define NV_EPOCH_E_NOTAFILE STG_E_NOTFILEBASEDSTORAGE
#define NV_EPOCH_E_WAL STG_E_INVALIDHEADER
#define NV_EPOCH_E_TOOLARGE _HRESULT_TYPEDEF_(0x80030111L)
#define NV_EPOCH_E_STOPPED STG_E_TERMINATED
#define NV_EPOCH_E_BUSY STG_E_SHAREVIOLATION

/* How long a store waits for other programs' locks on the file: a
 * read-write store for readers to finish, a reader for a save to end. */
#define NV_EPOCH_WRITER_WAIT_MS 10000
#define NV_EPOCH_READER_WAIT_MS 500

/* The longest epoch a file may have, in seconds; root epoch seconds run
 * from 1 to this. */
#define NV_EPOCH_MAX_SECONDS 300

// {3B298243-9315-4921-A45C-97C90985139E}
NV_GUID_CONSTANT(IID_IEpochElementList, 0x3B298243, 0x9315, 0x4921, 0xA4, 0x5C, 0x97, 0xC9, 0x09, 0x85, 0x13, 0x9E);

/* The elements of an open store. */
struct IEpochElementList : public IUnknown {
    STDMETHOD(get_Count)(LONG *pCount) = 0;                          // 3
    /* Kind and name of element index; the caller frees the name. Any out
     * pointer may be null. E_INVALIDARG for an index out of range. */
    STDMETHOD(GetElement)(LONG index, LONG *pKind, BSTR *pName) = 0; // 4
};

// {0C6E4F57-3D1B-4E8A-9B2F-6A71C25E9D40}
NV_GUID_CONSTANT(IID_IEpochStoreFile, 0x0C6E4F57, 0x3D1B, 0x4E8A, 0x9B, 0x2F, 0x6A, 0x71, 0xC2, 0x5E, 0x9D, 0x40);

/* The file behind a store, for the host that writes it (QueryInterface on
 * the IEpochStore).
 *
 * CreateHidden makes a new empty epoch file for fileName under a hidden
 * name beside it (".NAME.new-PID-N") and holds it read-write, as Create
 * does, but without linking it to its name: a reader sees no file until
 * Publish. Hidden files that a killed process left (its PID no longer
 * runs) are removed first. Publish saves what is committed, closes the
 * store and links the file to its name, which it never replaces:
 * STG_E_FILEALREADYEXISTS when something took the name meanwhile (the
 * hidden file is then removed). Publish of a store opened otherwise just
 * saves and closes.
 *
 * StudyPath is where the file's study is (its base path, without an
 * extension), "" when not recorded; what put_StudyPath sets is saved by
 * the next Save, without a commit. get_SaveCount counts the Saves that
 * changed the file since the store opened it. put_WriterWait sets how long
 * a later read-write Open waits for readers to finish, in milliseconds
 * (0 to 600000; NV_EPOCH_WRITER_WAIT_MS until set). */
struct IEpochStoreFile : public IUnknown {
    STDMETHOD(CreateHidden)(BSTR fileName) = 0;       // 3
    STDMETHOD(Publish)() = 0;                         // 4
    STDMETHOD(get_StudyPath)(BSTR *pPath) = 0;        // 5
    STDMETHOD(put_StudyPath)(BSTR path) = 0;          // 6
    STDMETHOD(get_SaveCount)(LONG *pCount) = 0;       // 7
    STDMETHOD(put_WriterWait)(LONG milliseconds) = 0; // 8
};

// {E5FCF31F-3F52-4B13-81A0-B0AF4A845A55}
NV_GUID_CONSTANT(IID_IEpochStoreFile2, 0xE5FCF31F, 0x3F52, 0x4B13, 0x81, 0xA0, 0xB0, 0xAF, 0x4A, 0x84, 0x5A, 0x55);

/* Publish in two steps, for a host that has other work meanwhile.
 *
 * Seal saves what is committed and closes the store, as Publish does, but a
 * file made by CreateHidden stays under its hidden name: whole, not yet
 * flushed to the disk. Publish then only flushes it and links it to its
 * name, the step that waits for the disk, and may be called on another
 * thread. A sealed file that is never published is removed when the store
 * is closed or released. Seal of a store opened otherwise saves and closes
 * it (Publish then has nothing left to do). A failed save leaves the store
 * open, as Publish does.
 *
 * put_StopOnSignals(0) makes the stores of the whole process go on when
 * SIGINT or SIGTERM waits for it: a program that takes those signals
 * itself and finishes what it has started (a batch that lets the nights in
 * flight end) sets it once. Until then, and after put_StopOnSignals(-1), a
 * statement stops with NV_EPOCH_E_STOPPED while one of them waits, blocked,
 * for the process. */
struct IEpochStoreFile2 : public IEpochStoreFile {
    STDMETHOD(Seal)() = 0;                         // 9
    STDMETHOD(put_StopOnSignals)(LONG stop) = 0;   // 10
};

#endif /* NV_EPOCHFILE_EPOCHSTOREEXT_H */
