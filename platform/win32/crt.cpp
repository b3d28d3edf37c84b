// The C runtime's Windows extras (path splitting and joining, the access
// test, case-blind comparison) and the small file services: the temporary
// folder, deleting a file, file attributes and debug output.
#include "nvcrt.h"
#include "win32_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits and joins paths, compares text without regard to ASCII case, and maps a few Windows file
// calls onto POSIX ones. The runtime-style functions report failure through errno and their return
// value, while the Windows-style file calls that fail set the last error. Splitting, joining and
// the temporary folder share one separator test, which accepts both slash styles.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One output of _splitpath_s. A null buffer with size 0 means the caller does not want that part.
struct Part {
    char *buf;
    size_t size;
};

// Clears each usable output on failure, so no caller reads a stale or half-made part. It checks
// buffer and size itself because it also runs when a pair is inconsistent.
void EmptyAll(const Part (&parts)[4])
{
    for (const Part &p : parts)
        if (p.buf && p.size) p.buf[0] = '\0';
}

// Bytes from 0x80 up pass through unchanged, so accented letters in UTF-8 keep their case
// distinction.
int LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

} // namespace

// Finds three cut points, checks all the sizes, then copies. "C:\dir\a.tar.gz" gives "C:",
// "\dir\", "a.tar" and ".gz": the cuts fall at 2, 7 and 12.
errno_t _splitpath_s(const char *path, char *drive, size_t driveNumberOfElements, char *dir,
                     size_t dirNumberOfElements, char *fname, size_t nameNumberOfElements, char *ext,
                     size_t extNumberOfElements)
{
    const Part parts[4] = {{drive, driveNumberOfElements},
                           {dir, dirNumberOfElements},
                           {fname, nameNumberOfElements},
                           {ext, extNumberOfElements}};
    bool bad = !path;
    // Buffer and size must agree: null with a nonzero size, or a buffer of size 0, is refused.
    for (const Part &p : parts)
        if ((!p.buf) != (p.size == 0)) bad = true;
    if (bad) {
        EmptyAll(parts);
        errno = EINVAL;
        return EINVAL;
    }

    // Drive: a leading letter and colon.
    size_t pos = 0;
    size_t driveLen = 0;
    if (IsAsciiLetter(path[0]) && path[1] == ':') driveLen = 2;
    pos = driveLen;
    // Directory: up to and including the last separator.
    size_t dirEnd = pos;
    for (size_t i = pos; path[i]; ++i)
        if (IsSeparator(path[i])) dirEnd = i + 1;
    // Extension: from the last '.' after the directory.
    size_t end = dirEnd + std::strlen(path + dirEnd);
    // Starting at the end makes the extension empty when no dot is found. Dots in folder names are
    // not seen, as the scan starts at dirEnd.
    size_t dot = end;
    for (size_t i = dirEnd; i < end; ++i)
        if (path[i] == '.') dot = i;

    const size_t starts[4] = {0, pos, dirEnd, dot};
    // The four ranges touch without gaps, so the parts joined in order give back the input path.
    const size_t lens[4] = {driveLen, dirEnd - pos, dot - dirEnd, end - dot};
    // All lengths are tested before the first copy. A length equal to the size fails too, since
    // the terminator needs a place.
    for (int i = 0; i < 4; ++i)
        if (parts[i].buf && lens[i] >= parts[i].size) {
            // A part that does not fit is an error, never a cut.
            EmptyAll(parts);
            errno = ERANGE;
            return ERANGE;
        }
    for (int i = 0; i < 4; ++i)
        if (parts[i].buf) {
            std::memcpy(parts[i].buf, path + starts[i], lens[i]);
            parts[i].buf[lens[i]] = '\0';
        }
    return 0;
}

// Null or empty parts are skipped. "C", "\dir", "a" and "txt" become "C:\dir\a.txt"; only the
// first character of the drive is used.
errno_t _makepath_s(char *path, size_t sizeInCharacters, const char *drive, const char *dir, const char *fname,
                    const char *ext)
{
    if (!path || sizeInCharacters == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    // Built apart from the output, so an input may point into the path buffer.
    std::string out;
    if (drive && *drive) {
        out += drive[0];
        out += ':';
    }
    if (dir && *dir) {
        out += dir;
        if (!IsSeparator(out.back())) {
            // Keep the directory's own separator style; '/' when it shows none.
            out += std::strchr(dir, '\\') && !std::strchr(dir, '/') ? '\\' : '/';
        }
    }
    if (fname) out += fname;
    if (ext && *ext) {
        if (ext[0] != '.') out += '.';
        out += ext;
    }
    // 259 characters fit a buffer of 260; 260 do not.
    if (out.size() >= sizeInCharacters) {
        path[0] = '\0';
        errno = ERANGE;
        return ERANGE;
    }
    std::memcpy(path, out.c_str(), out.size() + 1);
    return 0;
}

int _access(const char *path, int mode)
{
    if (!path || (mode != 0 && mode != 2 && mode != 4 && mode != 6)) {
        errno = EINVAL;
        return -1;
    }
    // F_OK is zero, so mode 0 tests existence alone and the other modes add permission bits.
    int how = F_OK;
    if (mode & 2) how |= W_OK;
    if (mode & 4) how |= R_OK;
    return access(path, how) == 0 ? 0 : -1;
}

// Null arguments: EINVAL and the runtime's "no comparison" value.
#define NV_NLSCMPERROR 0x7fffffff

// The result is the difference of the lowered bytes: "_" against "A" gives 95 - 97 = -2. Bytes are
// read unsigned, so those from 0x80 up sort after ASCII.
int _stricmp(const char *a, const char *b)
{
    if (!a || !b) {
        errno = EINVAL;
        return NV_NLSCMPERROR;
    }
    for (;; ++a, ++b) {
        int ca = LowerAscii(static_cast<unsigned char>(*a));
        int cb = LowerAscii(static_cast<unsigned char>(*b));
        if (ca != cb || !ca) return ca - cb;
    }
}

int _strnicmp(const char *a, const char *b, size_t n)
{
    // Tested before the null check: zero characters compare equal even for null pointers.
    if (n == 0) return 0;
    if (!a || !b) {
        errno = EINVAL;
        return NV_NLSCMPERROR;
    }
    for (; n; --n, ++a, ++b) {
        int ca = LowerAscii(static_cast<unsigned char>(*a));
        int cb = LowerAscii(static_cast<unsigned char>(*b));
        if (ca != cb || !ca) return ca - cb;
    }
    return 0;
}

// With the default folder, "/tmp/" returns 5 on success and 6 when the buffer is too small, so a
// result below nBufferLength means success.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer)
{
    const char *env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    if (!IsSeparator(dir.back())) dir += '/';
    if (dir.size() + 1 > nBufferLength || !lpBuffer) {
        // Too small: the size needed, terminator included; nothing written.
        return static_cast<DWORD>(dir.size() + 1);
    }
    std::memcpy(lpBuffer, dir.c_str(), dir.size() + 1);
    return static_cast<DWORD>(dir.size());
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A failed stat is not reported here; unlink then sets the error. This also lets a dangling
    // symbolic link be removed.
    struct stat st;
    if (stat(lpFileName, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED); // folders are not files
        return FALSE;
    }
    if (unlink(lpFileName) != 0) return nvwin32::FailFromErrno();
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        nvwin32::FailFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= FILE_ATTRIBUTE_DIRECTORY;
    else if (access(lpFileName, W_OK) != 0) attrs |= FILE_ATTRIBUTE_READONLY;
    // A leading dot marks a hidden name, with "." and ".." excepted.
    const char *base = std::strrchr(lpFileName, '/');
    base = base ? base + 1 : lpFileName;
    if (base[0] == '.' && base[1] && std::strcmp(base, "..") != 0) attrs |= FILE_ATTRIBUTE_HIDDEN;
    // FILE_ATTRIBUTE_NORMAL stands only when no other attribute does.
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

void OutputDebugStringA(LPCSTR lpOutputString)
{
    // No line break is added to the text, so callers supply their own.
    if (!lpOutputString || !nvwin32::TraceEnabled()) return;
    std::fputs(lpOutputString, stderr);
}
