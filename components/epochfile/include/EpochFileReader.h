/* The epoch file reader for tools: reads a whole epoch file (".epo")
 * through the epoch store's COM interfaces into an in-memory table, the
 * grid, the elements and every epoch of their streams.
 *
 *     CoInitialize(nullptr);              // the caller's COM, with the
 *     CEpochFileTable night;              // epoch store registered
 *     HRESULT hr = NvReadEpochFile("/data/night1.epo", night);
 *     if (FAILED(hr))
 *         fprintf(stderr, "%s\n", NvEpochFileErrorText(hr));
 *     const CEpochElementTable *spo2 = night.Find(4, "SpO2 avg");
 *     double v = spo2 ? spo2->Value(1) : NV_EPOCH_NO_VALUE; // epoch 1
 *
 * NvReadEpochFile opens the file read-only (it is not held afterwards); a
 * file that an analysis holds open gives STG_E_LOCKVIOLATION. Whatever the
 * store, a table holds epochs of 1 to NV_EPOCH_MAX_SECONDS seconds and at
 * most NV_EPOCH_MAX_EPOCHS epochs per element (else STG_E_DOCFILECORRUPT).
 * NvReadEpochStore reads a store that the caller has opened already, in any
 * mode, and leaves it open. Texts are UTF-8. The table owns everything in
 * it and is a plain value; the functions hold no state, and any thread may
 * call them (each with its own table). Epoch numbers count from 1. */
#ifndef NV_EPOCHFILE_EPOCHFILEREADER_H
#define NV_EPOCHFILE_EPOCHFILEREADER_H

#include "EpochStoreExt.h"

#include <cstdint>
#include <string>
#include <vector>

/* One element: a channel (kinds other than 1 and 2: values, rows of
 * per-second or single values), a staging set (kind 1: stages) or a mark
 * list (kind 2: marks). Every stream it has holds `epochs` epochs. */
struct CEpochElementTable {
    LONG kind = 0;
    std::string name;
    std::string description;
    bool flag = false;
    bool readOnly = false;
    LONG parameter = 0;   // channels
    LONG calculation = 0; // channels
    LONG rowLength = 1;   // 16-bit values per epoch row (channels)
    LONG epochs = 0;
    std::vector<double> values;   // channels: one per epoch
    std::vector<int16_t> detail;  // channels: rowLength per epoch
    std::vector<uint8_t> stages;  // staging sets: one per epoch
    std::vector<uint8_t> marks;   // mark lists: one per epoch

    bool IsChannel() const { return kind != NV_EPOCH_ELEMENT_STAGING_SET && kind != NV_EPOCH_ELEMENT_MARK_LIST; }
    /* The epoch's value, NV_EPOCH_NO_VALUE outside the element or for
     * other kinds. */
    double Value(LONG epoch) const;
    /* The epoch's row of rowLength values, nullptr outside the element. */
    const int16_t *Row(LONG epoch) const;
    /* The epoch's stage or mark, -1 outside the element or for other kinds. */
    int Stage(LONG epoch) const;
    int Mark(LONG epoch) const;
};

/* The root's properties and the elements in the file's order. */
struct CEpochFileTable {
    LONG epochSeconds = 0;
    LONG epochCount = 0;
    LONG currentEpoch = 0;
    LONG zeroTime = 0;   // sample stamp of the grid's anchor
    LONG zeroEpoch = 0;  // zero-based epoch index of the zero time
    LONG startTime = 0;  // sample stamp at which epoch 1 begins
    std::string studyName;
    std::string stagingSet; // name of the selected staging set
    std::string markList;
    bool valid = false;     // the file has been set up
    std::string studyPath;  // where the file's study is (its base path), "" when not recorded
    std::vector<CEpochElementTable> elements;

    /* The element of that kind and name, or nullptr. */
    const CEpochElementTable *Find(LONG kind, const std::string &name) const;
    /* The selected staging set, or nullptr. */
    const CEpochElementTable *SelectedStagingSet() const;
};

/* Opens path (UTF-8) read-only through CLSID_EpochStore and reads it all.
 * The results are the store's (STG_E_FILENOTFOUND, STG_E_FILEALREADYEXISTS
 * for a file that is not an epoch file, STG_E_DOCFILECORRUPT,
 * STG_E_OLDFORMAT, STG_E_LOCKVIOLATION, ...) or CoCreateInstance's. On
 * failure `out` is left empty. */
HRESULT NvReadEpochFile(const std::string &path, CEpochFileTable &out);
/* Reads an open store. */
HRESULT NvReadEpochStore(IEpochStore *pStore, CEpochFileTable &out);
/* A short English sentence for a result of the two functions above. */
const char *NvEpochFileErrorText(HRESULT hr);
/* A new BSTR of UTF-8 text (a file name for the store); nullptr when the
 * text is not UTF-8 or memory runs out. The caller frees it. */
BSTR NvUtf8ToBstr(const std::string &text);
/* What NV_EPOCH_E_NOTAFILE meant for the epoch file at path, looked at
 * again: the file is a symbolic link (never written through), its
 * "-journal" is a link or a folder, or the name was given to another file
 * while it was opened. A line for people beginning with the path. */
std::string NvEpochNotAFileText(const std::string &path);

#endif /* NV_EPOCHFILE_EPOCHFILEREADER_H */
