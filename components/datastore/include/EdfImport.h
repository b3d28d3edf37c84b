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
 * Bounds (docs/edf-import.md): the values a study would hold at the study
 * rate may be at most NV_EDF_MAX_STUDY_BYTES or NV_EDF_MAX_EXPANSION times
 * the file's size, whichever is more; at most NV_EDF_MAX_ANNOTATIONS
 * annotations with NV_EDF_MAX_ANNOTATION_BYTES of text in all. Memory then
 * stays within a few MB per channel beside the notes.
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

#define NV_EDF_MAX_STUDY_BYTES (1ULL << 30)
#define NV_EDF_MAX_EXPANSION 32
/* The reader's bounds on a file's annotations (nvedf::kMaxAnnotations). */
#define NV_EDF_MAX_ANNOTATIONS 500000
#define NV_EDF_MAX_ANNOTATION_BYTES (16u << 20)

struct NvEdfImportOptions {
    /* Signals by label (spaces around it ignored, any case) to a wave type;
     * these come before the built-in table. A label with *, ? or [ ] is also
     * a shell-style pattern (fnmatch); a map whose text equals the label
     * comes before patterns, and among those of one kind the first given. */
    std::vector<std::pair<std::string, GUID>> maps;
    /* Study rate in samples per second; 0 for the highest rate among the
     * signals kept. At most 6 decimals count. */
    double rate = 0;
    /* When not empty, only signals of these wave types are kept. */
    std::vector<GUID> only;
    /* Replace a study of the same name instead of refusing it. */
    bool replaceExisting = false;
    /* false: the study is not flushed to disk (CStudyWriter::SetDurable),
     * for an import that is a copy its caller checks before reuse. */
    bool durable = true;
    /* The study's "Name" and "Origin" settings. */
    std::string name;
    std::string origin;
    /* The recorder's body position codes: code to position (0 unknown, 1
     * supine, 2 left, 3 right, 4 prone, 5 upright), written as "Codes" into
     * the calibration entry of every position channel; any other code reads
     * as unknown. Empty: the values are taken as those positions. */
    std::vector<std::pair<long, int>> positionCodes;
};

/* Values of a channel outside what its quantity can be (CValueCheck). */
struct NvEdfImplausible {
    std::string channel;
    double low = 0, high = 0;
    std::string unit;
    long long seconds = 0;            /* seconds with such a value */
    LONGLONG first = 0, last = 0;     /* MTimes of the first and last of them */
};

struct NvEdfImportResult {
    std::string error;                  /* one line when the import failed */
    std::vector<std::string> unmapped;  /* labels of signals without a wave type */
    std::vector<std::string> unusedMaps; /* labels of maps that no signal has */
    std::vector<std::string> channels;  /* labels of the study's channels, in order */
    std::vector<GUID> types;            /* their wave types */
    /* One line per signal whose label names a wave type that its unit
     * contradicts (left out), and per --map that gives a signal a type its
     * unit contradicts (kept: the user's word). */
    std::vector<std::string> contradicted;
    std::vector<std::string> mapNotes;
    std::vector<NvEdfImplausible> implausible;
    double rate = 0;                    /* the study rate */
    size_t ranges = 0;                  /* recorded ranges written */
    size_t notes = 0;                   /* notes written */
    long long samples = 0;              /* samples per channel */
    bool lightsOff = false;             /* a lights-off note was written */
};

/* The wave type a signal gets from the built-in table (label first, then
 * transducer and physical dimension); false when none. A label of the table
 * whose unit contradicts its type gives false, and *pWhy (when given) then
 * says why; it is empty when no row matched at all. */
bool NvEdfWaveTypeOf(const std::string &label, const std::string &transducer, const std::string &dimension,
                     GUID *pType, std::string *pWhy = nullptr);

/* "" when a physical dimension fits the wave type (oxygen saturation a
 * percentage, pulse rate a rate per minute, body position none or a code
 * unit; other types any), else the reason ("oxygen saturation needs a
 * percentage unit"). */
std::string NvEdfUnitContradiction(const GUID &type, const std::string &dimension);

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
