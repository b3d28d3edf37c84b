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

// {3B298243-9315-4921-A45C-97C90985139E}
NV_GUID_CONSTANT(IID_IEpochElementList, 0x3B298243, 0x9315, 0x4921, 0xA4, 0x5C, 0x97, 0xC9, 0x09, 0x85, 0x13, 0x9E);

/* The elements of an open store. */
struct IEpochElementList : public IUnknown {
    STDMETHOD(get_Count)(LONG *pCount) = 0;                          // 3
    /* Kind and name of element index; the caller frees the name. Any out
     * pointer may be null. E_INVALIDARG for an index out of range. */
    STDMETHOD(GetElement)(LONG index, LONG *pKind, BSTR *pName) = 0; // 4
};

#endif /* NV_EPOCHFILE_EPOCHSTOREEXT_H */
