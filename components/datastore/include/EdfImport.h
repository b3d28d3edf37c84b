/* EDF and EDF+ import: turns an EDF, EDF+C or EDF+D recording into a study
 * through CStudyWriter. NvImportEdf reads the file once, front to back, a
 * block of data records at a time, so memory does not grow with the length
 * of the night; every header field is checked before any study file is
 * created, and a failure later in the file leaves no study behind (the
 * writer removes it).
 *
 * What the study gets (docs/edf-import.md has the rules and the label table):
 * one wave channel per mapped signal with the signal's label, its physical
 * values (the EDF's own scaling) at one study rate, an identity header
 * calibration with the signal's physical dimension as unit, one recorded
 * range per run of contiguous data records, the EDF+ annotations as notes
 * (the first lights-off annotation as the study's lights-off note) and the
 * recording's start date and time (the study's time zone is UTC, so local
 * study times read as the EDF's clock times).
 *
 * The functions keep no state; each call owns what it opens. Any thread. */
#ifndef NV_DATASTORE_EDFIMPORT_H
#define NV_DATASTORE_EDFIMPORT_H

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

/* The file is not EDF, or is truncated or inconsistent; the message names
 * the field. */
#define NV_E_BAD_EDF_FILE ((HRESULT)0x80040E30L)

struct NvEdfImportOptions {
    /* Signals by label (spaces around it ignored, any case) to a wave type;
     * these come before the built-in table. */
    std::vector<std::pair<std::string, GUID>> maps;
    /* Study rate in samples per second; 0 for the highest rate among the
     * signals kept. At most 6 decimals count. */
    double rate = 0;
    /* When not empty, only signals of these wave types are kept. */
    std::vector<GUID> only;
    /* Replace a study of the same name instead of refusing it. */
    bool replaceExisting = false;
    /* The study's "Name" and "Origin" settings. */
    std::string name;
    std::string origin;
};

struct NvEdfImportResult {
    std::string error;                  /* one line when the import failed */
    std::vector<std::string> unmapped;  /* labels of signals without a wave type */
    std::vector<std::string> unusedMaps; /* labels of maps that no signal has */
    std::vector<std::string> channels;  /* labels of the study's channels, in order */
    double rate = 0;                    /* the study rate */
    size_t ranges = 0;                  /* recorded ranges written */
    size_t notes = 0;                   /* notes written */
    long long samples = 0;              /* samples per channel */
    bool lightsOff = false;             /* a lights-off note was written */
};

/* The wave type a signal gets from the built-in table (label first, then
 * transducer and physical dimension); false when none. */
bool NvEdfWaveTypeOf(const std::string &label, const std::string &transducer, const std::string &dimension,
                     GUID *pType);

/* True when an annotation's text is one of the spellings of lights off
 * ("Lights off", "LIGHTS_OUT", "lightsoff", ...). */
bool NvIsLightsOffText(const std::string &text);

/* Reads edfPath and writes the study studyPath (its extension, if any, is
 * replaced by each file's own). S_OK; NV_E_BAD_EDF_FILE for a file that is
 * not EDF or is truncated or inconsistent; E_INVALIDARG when no signal is
 * kept or an option does not fit the file; HRESULT_FROM_WIN32(
 * ERROR_FILE_EXISTS) when the study exists and is not to be replaced; the
 * system's code when a file cannot be read or written; E_OUTOFMEMORY. On failure pResult->error holds
 * one line that starts with the file's path and nothing is written. */
HRESULT NvImportEdf(const std::string &edfPath, const std::string &studyPath, const NvEdfImportOptions &options,
                    NvEdfImportResult *pResult);

#endif /* NV_DATASTORE_EDFIMPORT_H */
