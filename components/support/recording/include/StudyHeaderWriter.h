/* Writers for the study file (".eeg") and the notes file (".ent"), shared by
 * the study writer, the nvstudy tool and importers. Each call writes one
 * whole file (created or truncated) and returns S_OK or a failure HRESULT:
 * E_INVALIDARG for a null path or a value that does not fit the format,
 * HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND / ERROR_ACCESS_DENIED / ...) when
 * the file cannot be created, STG_E_WRITEFAULT or STG_E_MEDIUMFULL when
 * writing fails. On failure a partly written file is removed.
 *
 * Ownership: nothing is kept; the caller owns every argument. Any thread may
 * call; calls on different paths do not interfere. */
#ifndef NV_STUDY_HEADER_WRITER_H
#define NV_STUDY_HEADER_WRITER_H

#include "StudyHeaderFormat.h"

#include <string>
#include <vector>

class CKeyTree;

/* One note as the notes file stores it. */
struct NvNoteRecord {
    LONG stamp = 0;      /* sample stamp of the note */
    DWORD flags = 0;     /* NV_NOTE_DELETED ... */
    std::string text;    /* the note's text, no NUL inside */
    std::string data;    /* the data item as key-tree text; empty = none */
};

/* The study file with the settings tree (written as key-tree text). */
__attribute__((visibility("default"))) HRESULT NvWriteStudyHeaderFile(const char *path, const CKeyTree &settings);
/* The same with the settings already in key-tree text form (not checked). */
__attribute__((visibility("default"))) HRESULT NvWriteStudyHeaderText(const char *path, const char *settingsText);

/* The notes file with the notes in the order given (readers sort by stamp). */
__attribute__((visibility("default"))) HRESULT NvWriteNotesFile(const char *path,
                                                                const std::vector<NvNoteRecord> &notes);

/* The bytes of those two files, for a caller that writes them itself (the
 * study writer writes every file of a study to a temporary file first).
 * The same results as the writers above, without the file errors. */
__attribute__((visibility("default"))) HRESULT NvBuildStudyHeaderBytes(const char *settingsText, std::string &bytes);
__attribute__((visibility("default"))) HRESULT NvBuildNotesBytes(const std::vector<NvNoteRecord> &notes,
                                                                 std::string &bytes);

/* A lights-off note at a stamp: text "Lights Off" and a data item whose
 * "Data.Lights_On/Off" entry is the text "Lights Off". */
__attribute__((visibility("default"))) NvNoteRecord NvMakeLightsOffNote(LONG stamp);

/* One line describing a failure of these writers or readers, for tools. */
__attribute__((visibility("default"))) const char *NvRecordingErrorText(HRESULT hr);

#endif
