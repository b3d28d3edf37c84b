/* Internal helpers of the recording library: little-endian fields, the
 * archive's string length prefix and errno to HRESULT mapping. Not installed;
 * used by the library's own sources only; every function may be called from
 * any thread. */
#ifndef NV_RECORDING_IO_H
#define NV_RECORDING_IO_H

#include <windef.h>
#include <winerror.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nvrec {

inline void PutU32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void PutU16(std::string &out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline uint32_t GetU32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint16_t GetU16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* The archive's length prefix: one byte below 0xFF; else 0xFF and a WORD
 * below 0xFFFE; else 0xFF 0xFFFF and a DWORD below 0xFFFFFFFF; else that and
 * a 64-bit length. */
void PutStringLength(std::string &out, uint64_t length);

enum class PrefixResult { ok, truncated, wideText };
/* Reads a length prefix from p[0..n). On ok, *pLength is the length and
 * *pPrefixSize the bytes the prefix took. A WORD 0xFFFE marks 16-bit text. */
PrefixResult GetStringLength(const unsigned char *p, size_t n, uint64_t *pLength, size_t *pPrefixSize);

/* errno of a failed open/read/write as an HRESULT. */
HRESULT HresultFromErrno(int err);

/* Writes the bytes to path (created or truncated); removes the file again
 * when writing fails. */
HRESULT WriteWholeFile(const char *path, const std::string &bytes);

/* Reads a whole regular file into out. */
HRESULT ReadWholeFile(const char *path, std::string &out);

} // namespace nvrec

#endif
