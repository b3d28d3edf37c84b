/* Fixed parts of the two study files the recording library owns: the study
 * file (".eeg", whose header holds the study settings) and the notes file
 * (".ent"). Both are little-endian with fixed-width fields; the layouts are
 * written down in docs/study-header-and-notes.md.
 *
 * Header-only on purpose: the data store checks a study file's kind with
 * NvIsStudyHeaderStart without linking the recording library.
 *
 * ".eeg": offset 0 magic "NVEG" (u32), 4 version (u32), 8 the settings text
 *         as the framework's archive stores a string (length prefix, then the
 *         characters), nothing after it.
 * ".ent": offset 0 magic "NVNT" (u32), 4 version (u32), 8 note count (u32),
 *         12 the notes, each: stamp (i32), flags (u32), text length (u32),
 *         text bytes, data length (u32), data bytes (key-tree text, 0 = no
 *         data item). Nothing after the last note. */
#ifndef NV_STUDY_HEADER_FORMAT_H
#define NV_STUDY_HEADER_FORMAT_H

#include <windef.h>
#include <winerror.h>
#include <cstddef>

/* "NVEG" read as a little-endian 32-bit number. */
constexpr DWORD NV_EEG_MAGIC = 0x4745564Eu;
constexpr DWORD NV_EEG_VERSION = 1;
/* Bytes before the archived settings string. */
constexpr DWORD NV_EEG_PREFIX_SIZE = 8;

/* "NVNT" read as a little-endian 32-bit number. */
constexpr DWORD NV_ENT_MAGIC = 0x544E564Eu;
constexpr DWORD NV_ENT_VERSION = 1;
/* Bytes before the first note record. */
constexpr DWORD NV_ENT_PREFIX_SIZE = 12;
/* Smallest note record: stamp, flags, two zero lengths. */
constexpr DWORD NV_ENT_MIN_RECORD_SIZE = 16;

/* Note flags. Bits not named here must be 0 in version 1. */
constexpr DWORD NV_NOTE_DELETED = 0x00000001u;
constexpr DWORD NV_NOTE_KNOWN_FLAGS = NV_NOTE_DELETED;

/* Failure codes of the recording library (FACILITY_ITF, codes 0x0E1x). */
/* The study file is too short, has another magic or an unknown version. */
constexpr HRESULT NV_E_BAD_EEG_FILE = (HRESULT)0x80040E10L;
/* The notes file is too short, has another magic, an unknown version, or a
 * count, length, flag or data text that does not fit. */
constexpr HRESULT NV_E_BAD_ENT_FILE = (HRESULT)0x80040E11L;

/* True when the first bytes of a file (at least 8 of them) are the start of a
 * study file this library reads: the magic and a known version. */
inline bool NvIsStudyHeaderStart(const void *pFirstBytes, size_t nBytes)
{
    if (pFirstBytes == nullptr || nBytes < NV_EEG_PREFIX_SIZE)
        return false;
    const unsigned char *p = static_cast<const unsigned char *>(pFirstBytes);
    DWORD magic = (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
    DWORD version = (DWORD)p[4] | ((DWORD)p[5] << 8) | ((DWORD)p[6] << 16) | ((DWORD)p[7] << 24);
    return magic == NV_EEG_MAGIC && version == NV_EEG_VERSION;
}

#endif
