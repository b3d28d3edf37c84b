/* The epoch file component's interfaces, as the epoch file writer calls
 * them. The component is a COM server outside the module (class
 * CLSID_EpochStore); these declarations fix the slot of every method, since
 * the writer calls them by position. Methods that the writer does not call
 * fill the positions between those it does; a component implements them
 * all. Every method returns an HRESULT. The component decides its own
 * threading; the writer calls it from the host's thread and from the
 * streaming thread, never both at once. */
#ifndef NV_FILTERS_EPOCHFILE_H
#define NV_FILTERS_EPOCHFILE_H

#include <unknwn.h>

// {86CD18D4-D795-43D4-B7CC-A45EFBF78E95}
NV_GUID_CONSTANT(CLSID_EpochStore, 0x86CD18D4, 0xD795, 0x43D4, 0xB7, 0xCC, 0xA4, 0x5E, 0xFB, 0xF7, 0x8E, 0x95);
// {A42C3485-2A5B-4488-91CC-CA6CDBB8FE92}
NV_GUID_CONSTANT(IID_IEpochStore, 0xA42C3485, 0x2A5B, 0x4488, 0x91, 0xCC, 0xCA, 0x6C, 0xDB, 0xB8, 0xFE, 0x92);
// {F24718D9-A1D1-48B5-ADD5-EA471B071448}
NV_GUID_CONSTANT(IID_IEpochFileRoot, 0xF24718D9, 0xA1D1, 0x48B5, 0xAD, 0xD5, 0xEA, 0x47, 0x1B, 0x07, 0x14, 0x48);
// {A4877E5B-C143-4ABB-8844-34A7FAE24A0F}
NV_GUID_CONSTANT(IID_IEpochCommit, 0xA4877E5B, 0xC143, 0x4ABB, 0x88, 0x44, 0x34, 0xA7, 0xFA, 0xE2, 0x4A, 0x0F);
// {89722AA0-3E84-41D8-818B-A27D2346267C}
NV_GUID_CONSTANT(IID_IEpochChannelInfo, 0x89722AA0, 0x3E84, 0x41D8, 0x81, 0x8B, 0xA2, 0x7D, 0x23, 0x46, 0x26, 0x7C);
// {7785039F-E96F-434F-9AF0-5FA07CF3B07B}
NV_GUID_CONSTANT(IID_IEpochValueStream, 0x7785039F, 0xE96F, 0x434F, 0x9A, 0xF0, 0x5F, 0xA0, 0x7C, 0xF3, 0xB0, 0x7B);
// {6B6D3A8D-256A-4F7F-956B-587AD464F451}
NV_GUID_CONSTANT(IID_IEpochDetailStream, 0x6B6D3A8D, 0x256A, 0x4F7F, 0x95, 0x6B, 0x58, 0x7A, 0xD4, 0x64, 0xF4, 0x51);
// {4FA3F8A5-AB69-4E9B-8121-EF5ABD7E4155}
NV_GUID_CONSTANT(IID_IEpochRowSize, 0x4FA3F8A5, 0xAB69, 0x4E9B, 0x81, 0x21, 0xEF, 0x5A, 0xBD, 0x7E, 0x41, 0x55);
// {D3E48812-0367-409A-804C-6293A7DED3A5}
NV_GUID_CONSTANT(IID_IEpochStageStream, 0xD3E48812, 0x0367, 0x409A, 0x80, 0x4C, 0x62, 0x93, 0xA7, 0xDE, 0xD3, 0xA5);
// {0CF73E3A-323D-4612-9FCB-0AF1FEECD911}
NV_GUID_CONSTANT(IID_IEpochMarkStream, 0x0CF73E3A, 0x323D, 0x4612, 0x9F, 0xCB, 0x0A, 0xF1, 0xFE, 0xEC, 0xD9, 0x11);
/* The interface an element is handed out with. Its id is the module's own. */
// {C3F0A6E2-5B7D-4E19-8A3C-2D6E9F41B870}
NV_GUID_CONSTANT(IID_IEpochElement, 0xC3F0A6E2, 0x5B7D, 0x4E19, 0x8A, 0x3C, 0x2D, 0x6E, 0x9F, 0x41, 0xB8, 0x70);

/* The open mode the writer passes to every Create, Open, CreateElement and
 * OpenElement call. */
#define NV_EPOCH_MODE 21

/* Element kinds: the default channels; summary channels use the element
 * kind of their channel record (4 or 7). */
#define NV_EPOCH_ELEMENT_STAGING_SET 1
#define NV_EPOCH_ELEMENT_MARK_LIST 2

/* Seek origins of the streams. */
#define NV_EPOCH_SEEK_SET 0
#define NV_EPOCH_SEEK_CUR 1
#define NV_EPOCH_SEEK_END 2

struct IEpochElement;

/* The store: one epoch file. */
struct IEpochStore : public IUnknown {
    STDMETHOD(Create)(BSTR fileName, LONG mode) = 0;                  // 3
    STDMETHOD(Open)(BSTR fileName, LONG mode) = 0;                    // 4
    STDMETHOD(Save)() = 0;                                            // 5
    STDMETHOD(Close)() = 0;                                           // 6
    STDMETHOD(get_Root)(IUnknown **ppRoot) = 0;                       // 7
    STDMETHOD(CreateElement)(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) = 0; // 8
    STDMETHOD(OpenElement)(LONG kind, BSTR name, LONG mode, IEpochElement **ppElement) = 0;   // 9
};

/* The file's root: the epoch grid and the file's own settings. */
struct IEpochFileRoot : public IUnknown {
    STDMETHOD(get_EpochSeconds)(LONG *pSeconds) = 0;   // 3
    STDMETHOD(put_EpochSeconds)(LONG seconds) = 0;     // 4
    STDMETHOD(get_EpochCount)(LONG *pCount) = 0;       // 5
    STDMETHOD(put_EpochCount)(LONG count) = 0;         // 6
    STDMETHOD(get_CurrentEpoch)(LONG *pEpoch) = 0;     // 7
    STDMETHOD(put_CurrentEpoch)(LONG epoch) = 0;       // 8
    STDMETHOD(get_ZeroTime)(LONG *pStamp) = 0;         // 9
    STDMETHOD(put_ZeroTime)(LONG stamp) = 0;           // 10
    STDMETHOD(get_StudyName)(BSTR *pName) = 0;         // 11
    STDMETHOD(put_StudyName)(BSTR name) = 0;           // 12
    /* Nonzero in the first byte when the file has been set up. */
    STDMETHOD(get_Valid)(LONG *pValid) = 0;            // 13
    STDMETHOD(put_Valid)(LONG valid) = 0;              // 14
    STDMETHOD(get_StagingSet)(BSTR *pName) = 0;        // 15
    STDMETHOD(put_StagingSet)(BSTR name) = 0;          // 16
    STDMETHOD(get_MarkList)(BSTR *pName) = 0;          // 17
    STDMETHOD(put_MarkList)(BSTR name) = 0;            // 18
    STDMETHOD(get_StartTime)(LONG *pStamp) = 0;        // 19
    STDMETHOD(put_StartTime)(LONG stamp) = 0;          // 20
    STDMETHOD(get_ZeroEpoch)(LONG *pEpochIndex) = 0;   // 21
    STDMETHOD(put_ZeroEpoch)(LONG epochIndex) = 0;     // 22
};

/* Makes an object's changes part of the file (root and every element). */
struct IEpochCommit : public IUnknown {
    STDMETHOD(Commit)() = 0;                           // 3
};

/* An element (channel, staging set, mark list) as CreateElement and
 * OpenElement hand it out. The flag is a boolean as int32: -1 true, 0 false. */
struct IEpochElement : public IUnknown {
    STDMETHOD(get_Kind)(LONG *pKind) = 0;              // 3
    STDMETHOD(get_Name)(BSTR *pName) = 0;              // 4
    STDMETHOD(put_Name)(BSTR name) = 0;                // 5
    STDMETHOD(get_Mode)(LONG *pMode) = 0;              // 6
    STDMETHOD(get_Length)(LONG *pEpochs) = 0;          // 7
    STDMETHOD(put_Length)(LONG epochs) = 0;            // 8
    STDMETHOD(get_Description)(BSTR *pText) = 0;       // 9
    STDMETHOD(put_Description)(BSTR text) = 0;         // 10
    STDMETHOD(get_Created)(DATE *pWhen) = 0;           // 11
    STDMETHOD(get_Modified)(DATE *pWhen) = 0;          // 12
    STDMETHOD(get_ReadOnly)(LONG *pReadOnly) = 0;      // 13
    STDMETHOD(put_ReadOnly)(LONG readOnly) = 0;        // 14
    STDMETHOD(get_Flag)(LONG *pFlag) = 0;              // 15
    STDMETHOD(put_Flag)(LONG flag) = 0;                // 16
};

/* A summary channel's settings. */
struct IEpochChannelInfo : public IUnknown {
    STDMETHOD(get_Parameter)(LONG *pParameter) = 0;    // 3
    STDMETHOD(put_Parameter)(LONG parameter) = 0;      // 4
    STDMETHOD(get_Calculation)(LONG *pCalculation) = 0; // 5
    STDMETHOD(put_Calculation)(LONG calculation) = 0;  // 6
};

/* Streams. Positions count epochs from 0: position p addresses epoch p + 1.
 * Write and Read work at the current position and advance it by what they
 * moved; the count is in values (for detail streams in 16-bit values, a row
 * being RowLength of them). */
struct IEpochValueStream : public IUnknown {
    STDMETHOD(Read)(double *pValues, LONG count, LONG *pRead) = 0;           // 3
    STDMETHOD(Write)(const double *pValues, LONG count, LONG *pWritten) = 0; // 4
    STDMETHOD(Seek)(LONGLONG position, DWORD origin, LONGLONG *pNewPosition) = 0; // 5
};

struct IEpochDetailStream : public IUnknown {
    STDMETHOD(Read)(SHORT *pValues, LONG count, LONG *pRead) = 0;            // 3
    STDMETHOD(Write)(const SHORT *pValues, LONG count, LONG *pWritten) = 0;  // 4
    STDMETHOD(Seek)(LONGLONG position, DWORD origin, LONGLONG *pNewPosition) = 0; // 5
    /* The value that marks a missing value in a row. */
    STDMETHOD(get_FillValue)(SHORT *pFill) = 0;                              // 6
};

struct IEpochRowSize : public IUnknown {
    STDMETHOD(get_RowMode)(LONG *pMode) = 0;           // 3
    STDMETHOD(put_RowMode)(LONG mode) = 0;             // 4
    /* Number of 16-bit values per epoch row. */
    STDMETHOD(get_RowLength)(LONG *pLength) = 0;       // 5
};

/* One byte per epoch: stage codes. */
struct IEpochStageStream : public IUnknown {
    STDMETHOD(Read)(BYTE *pValues, LONG count, LONG *pRead) = 0;             // 3
    STDMETHOD(Write)(const BYTE *pValues, LONG count, LONG *pWritten) = 0;   // 4
    STDMETHOD(Seek)(LONGLONG position, DWORD origin, LONGLONG *pNewPosition) = 0; // 5
};

/* One byte per epoch: marks. */
struct IEpochMarkStream : public IUnknown {
    STDMETHOD(Read)(BYTE *pValues, LONG count, LONG *pRead) = 0;             // 3
    STDMETHOD(Write)(const BYTE *pValues, LONG count, LONG *pWritten) = 0;   // 4
    STDMETHOD(Seek)(LONGLONG position, DWORD origin, LONGLONG *pNewPosition) = 0; // 5
};

#endif /* NV_FILTERS_EPOCHFILE_H */
