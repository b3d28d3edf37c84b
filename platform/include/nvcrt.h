/* The C runtime's Windows extras: path splitting and joining in the manner of
 * _splitpath_s / _makepath_s, and the file access test. Both '\' and '/'
 * separate directories; a drive is a leading letter and colon. Component
 * limits include the terminator: a component longer than its limit is an
 * error (ERANGE, every output emptied), never a silent cut.
 * Exported from libnvplatform.so with C linkage; any thread. */
#ifndef NV_NVCRT_H
#define NV_NVCRT_H

#include "windef.h"
#include <errno.h>

#define _MAX_PATH 260
#define _MAX_DRIVE 3
#define _MAX_DIR 256
#define _MAX_FNAME 256
#define _MAX_EXT 256

typedef int errno_t;

NV_BEGIN_C

/* Any output pointer may be null with its size 0 (that part is skipped);
 * a null path, or a non-null pointer with size 0, gives EINVAL. */
NVAPI_EXPORT errno_t _splitpath_s(const char *path, char *drive, size_t driveNumberOfElements, char *dir,
                                  size_t dirNumberOfElements, char *fname, size_t nameNumberOfElements, char *ext,
                                  size_t extNumberOfElements);
/* Joins the parts; ERANGE when the result does not fit. */
NVAPI_EXPORT errno_t _makepath_s(char *path, size_t sizeInCharacters, const char *drive, const char *dir,
                                 const char *fname, const char *ext);

/* mode: 0 existence, 2 write, 4 read, 6 read and write. 0 when allowed, else -1 with errno. */
NVAPI_EXPORT int _access(const char *path, int mode);
NVAPI_EXPORT int _stricmp(const char *a, const char *b);
NVAPI_EXPORT int _strnicmp(const char *a, const char *b, size_t n);

NV_END_C

#endif /* NV_NVCRT_H */
