// FormatMessageA/W over the platform's own system message table.
//
// The table holds one English text per code, worded for this platform, each
// ending in CR LF as system texts do. Win32 error numbers are found both as
// themselves and wrapped as HRESULT_FROM_WIN32(n). Supported: FROM_SYSTEM
// (with or without FROM_HMODULE: modules carry no message tables here),
// ALLOCATE_BUFFER, IGNORE_INSERTS and the width mask. FROM_STRING is not
// supported (0, ERROR_INVALID_PARAMETER): no caller of this platform formats
// its own message strings. The texts contain no inserts, so Arguments is
// never read. Any language id is answered with the one language there is.
#include "win32_internal.h"

#include <cstring>
#include <string>

namespace {

// Turns an error code into text and hands it over as narrow or UTF-16 characters. Both public
// functions enter one template, which checks the buffer, has the code looked up and the text
// reflowed as a std::string, then delivers it. Widening happens only at delivery, so lookup and
// wrapping exist once. The tables are constant; a failure at any stage sets the last error and
// returns 0, and success returns the length without the terminator.
struct MessageEntry {
    DWORD code;
    const char *text;
};

// Win32 error numbers (below 0x10000).
const MessageEntry kWin32Messages[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    // 1 is also S_FALSE: one text serves both readings.
    {ERROR_INVALID_FUNCTION, "The function is not valid here, or the call succeeded with a false result.\r\n"},
    {ERROR_FILE_NOT_FOUND, "No file exists under the given name.\r\n"},
    {ERROR_PATH_NOT_FOUND, "A folder on the given path does not exist.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "The process has too many files open.\r\n"},
    {ERROR_ACCESS_DENIED, "Permission to perform the operation was refused.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle passed is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory was available for the operation.\r\n"},
    {ERROR_BAD_FORMAT, "The file is not in a format this system can load.\r\n"},
    {ERROR_INVALID_ACCESS, "The access mode requested is not valid.\r\n"},
    {ERROR_INVALID_DATA, "The data passed is not valid.\r\n"},
    {ERROR_OUTOFMEMORY, "Memory ran out before the operation could finish.\r\n"},
    {ERROR_WRITE_FAULT, "Writing to the device failed.\r\n"},
    {ERROR_READ_FAULT, "Reading from the device failed.\r\n"},
    {ERROR_GEN_FAILURE, "A device attached to the system failed.\r\n"},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process.\r\n"},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process.\r\n"},
    {ERROR_HANDLE_EOF, "The end of the file was reached.\r\n"},
    {ERROR_NOT_SUPPORTED, "This request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, "A file of that name already exists.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter passed is not valid.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not available on this system.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer passed is too small for the data.\r\n"},
    {ERROR_INVALID_NAME, "The file name, folder name or volume label is malformed.\r\n"},
    {ERROR_MOD_NOT_FOUND, "The module named could not be found or loaded.\r\n"},
    {ERROR_PROC_NOT_FOUND, "The module does not export the procedure named.\r\n"},
    {ERROR_NEGATIVE_SEEK, "A seek tried to move before the start of the file.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "The folder still holds entries.\r\n"},
    {ERROR_BAD_PATHNAME, "The path given is not valid.\r\n"},
    {ERROR_ALREADY_EXISTS, "The object to be created exists already.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or one of its parts is too long.\r\n"},
    {ERROR_MORE_DATA, "More data is available than was returned.\r\n"},
    {WAIT_TIMEOUT, "The wait ended because its time ran out.\r\n"},
    {ERROR_NO_MORE_ITEMS, "There are no more items to return.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "No message text exists for this code.\r\n"},
    {ERROR_INVALID_ADDRESS, "The address given is not valid.\r\n"},
    {ERROR_ARITHMETIC_OVERFLOW, "A calculation overflowed its range.\r\n"},
    {ERROR_INVALID_FLAGS, "The flags passed are not valid.\r\n"},
    {ERROR_BADDB, "The configuration database is damaged.\r\n"},
    {ERROR_BADKEY, "The configuration key is not valid.\r\n"},
    {ERROR_CANTOPEN, "The configuration key could not be opened.\r\n"},
    {ERROR_CANTREAD, "The configuration key could not be read.\r\n"},
    {ERROR_CANTWRITE, "The configuration key could not be written.\r\n"},
    {ERROR_REGISTRY_RECOVERED, "A damaged registry file was restored from its log or copy.\r\n"},
    {ERROR_REGISTRY_CORRUPT, "The registry is damaged: the structure of one of its files is broken.\r\n"},
    {ERROR_REGISTRY_IO_FAILED, "A registry file could not be read, written or flushed.\r\n"},
    {ERROR_KEY_DELETED, "The registry key has been marked for deletion.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION, "A character has no equivalent in the target code page.\r\n"},
    {ERROR_TIMEOUT, "The operation did not finish in the time allowed.\r\n"},
    {ERROR_INVALID_TIME, "The time given is not valid.\r\n"},
};

// HRESULT values outside the Win32 facility. No entry lies in
// 0x80040200..0x8004FFFF: that range belongs to each interface's own codes.
const MessageEntry kHresultMessages[] = {
    {0x80004001u, "The method is not implemented.\r\n"},
    {0x80004002u, "The object does not support the interface asked for.\r\n"},
    {0x80004003u, "A pointer passed is not valid.\r\n"},
    {0x80004004u, "The operation was aborted.\r\n"},
    {0x80004005u, "The operation failed for an unspecified reason.\r\n"},
    {0x8000FFFFu, "An unexpected failure occurred.\r\n"},
    {0x8000000Au, "The data needed to finish the operation is not yet available.\r\n"},
    {0x80010106u, "The thread's COM mode cannot be changed once it is set.\r\n"},
    {0x8001010Eu, "The object belongs to another thread and cannot be called from this one.\r\n"},
    {0x80020001u, "The interface is not known.\r\n"},
    {0x80020003u, "The member does not exist.\r\n"},
    {0x80020004u, "A required parameter is missing.\r\n"},
    {0x80020005u, "A parameter has the wrong type.\r\n"},
    {0x80020006u, "The name is not known.\r\n"},
    {0x80020008u, "The variant type is not valid.\r\n"},
    {0x80020009u, "The call raised an exception.\r\n"},
    {0x8002000Au, "The value is out of range for its type.\r\n"},
    {0x8002000Bu, "The index is out of range.\r\n"},
    {0x8002000Eu, "The number of parameters is wrong.\r\n"},
    {0x80030001u, "The storage could not perform the function asked for.\r\n"},
    {0x80030002u, "The storage file could not be found.\r\n"},
    {0x80030003u, "The storage path could not be found.\r\n"},
    {0x80030004u, "Too many storage files are open.\r\n"},
    {0x80030005u, "Access to the storage was refused.\r\n"},
    {0x80030006u, "The storage handle is not valid.\r\n"},
    {0x80030008u, "Not enough memory was available for the storage operation.\r\n"},
    {0x80030009u, "A pointer passed to the storage is not valid.\r\n"},
    {0x80030012u, "The storage has no more entries to return.\r\n"},
    {0x80030013u, "The storage medium is write-protected.\r\n"},
    {0x80030019u, "A seek in the storage failed.\r\n"},
    {0x8003001Du, "Writing to the storage failed.\r\n"},
    {0x8003001Eu, "Reading from the storage failed.\r\n"},
    {0x80030020u, "The storage is in use by another process.\r\n"},
    {0x80030021u, "Part of the storage is locked by another process.\r\n"},
    {0x80030050u, "The storage file exists already.\r\n"},
    {0x80030057u, "A parameter passed to the storage is not valid.\r\n"},
    {0x80030070u, "The storage medium is full.\r\n"},
    {0x800300F0u, "The property set does not match the storage.\r\n"},
    {0x800300FAu, "The storage call ended abnormally.\r\n"},
    {0x800300FBu, "The storage file's header is not valid.\r\n"},
    {0x800300FCu, "The storage name is not valid.\r\n"},
    {0x800300FDu, "The storage failed for an unknown reason.\r\n"},
    {0x800300FEu, "The storage function is not implemented.\r\n"},
    {0x800300FFu, "A storage flag is not valid.\r\n"},
    {0x80030100u, "The storage object is busy.\r\n"},
    {0x80030101u, "The storage has been changed since it was opened.\r\n"},
    {0x80030102u, "The storage object has been reverted.\r\n"},
    {0x80030103u, "The storage could not be saved.\r\n"},
    {0x80030104u, "The storage file is in an older format.\r\n"},
    {0x80030105u, "The storage file needs a newer storage library.\r\n"},
    {0x80030106u, "The storage needs file sharing support.\r\n"},
    {0x80030107u, "The storage is not based on a file.\r\n"},
    {0x80030108u, "The storage object still has marshalled references.\r\n"},
    {0x80030109u, "The storage file is damaged.\r\n"},
    {0x80030110u, "The storage was loaded at a bad base address.\r\n"},
    {0x80030201u, "The storage operation did not finish.\r\n"},
    {0x80030202u, "The storage operation was ended early.\r\n"},
    {0x80040005u, "The object is not running.\r\n"},
    {0x80040110u, "This class does not support aggregation.\r\n"},
    {0x80040111u, "The class factory cannot make the class asked for.\r\n"},
    {0x80040150u, "The registry could not be read for the class.\r\n"},
    {0x80040151u, "The registry could not be written for the class.\r\n"},
    {0x80040152u, "A registry key the class needs is missing.\r\n"},
    {0x80040153u, "A registry value of the class is not valid.\r\n"},
    {0x80040154u, "The class is not registered.\r\n"},
    {0x80040155u, "The interface is not registered.\r\n"},
    {0x800401F0u, "COM has not been initialised on this thread.\r\n"},
    {0x800401F1u, "COM has already been initialised on this thread.\r\n"},
    {0x800401F2u, "The class of the object could not be determined.\r\n"},
    {0x800401F3u, "The class text is not a valid class identifier.\r\n"},
    {0x800401F4u, "The interface text is not a valid interface identifier.\r\n"},
    {0x800401F5u, "The application could not be found.\r\n"},
    {0x800401F8u, "The module that serves the class could not be found.\r\n"},
    {0x800401F9u, "The module that serves the class is faulty.\r\n"},
    {0x800401FEu, "The application did not register its class factory.\r\n"},
    {0x80080004u, "The path of the class's server is not valid.\r\n"},
    {0x00080012u, "Not every interface asked for could be returned.\r\n"},
};

// Returns a pointer to a string literal, which stays valid for the whole run, or null for an
// unknown code. Both tables are searched in order, so the first of two equal codes would win.
const char *FindSystemText(DWORD code)
{
    DWORD win32 = code;
    // 0x80070005 is reduced to 5 and so gets the same text as plain ERROR_ACCESS_DENIED. The upper
    // half must match exactly; other facilities keep their full value.
    if ((code & 0xFFFF0000u) == 0x80070000u) win32 = code & 0xFFFFu; // HRESULT_FROM_WIN32
    if (win32 < 0x10000u) {
        for (const auto &e : kWin32Messages)
            if (e.code == win32) return e.text;
        // A small or wrapped code ends its search here. An HRESULT of the 0x8007 form added to the
        // second table would therefore never be found.
        return nullptr;
    }
    // Compares the full code, which at this point equals win32. Success codes with a facility,
    // such as 0x00080012, also arrive here because they are not below 0x10000.
    for (const auto &e : kHresultMessages)
        if (e.code == code) return e.text;
    return nullptr;
}

// Applies the width mask: 0 keeps the text as stored; any other value drops
// the text's own line breaks, and a width below 0xFF wraps at word breaks.
std::string ApplyWidth(const char *text, DWORD width)
{
    // Works on a copy, since the table text is constant and the steps below edit in place.
    std::string s(text);
    // The only path that keeps the closing CR LF; with any nonzero width the result ends without a
    // line break.
    if (width == 0) return s;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Runs after the trailing breaks are gone, so that they do not turn into blanks at the end. A
    // CR LF inside a text would become two blanks, one for each character.
    for (char &c : s)
        if (c == '\r' || c == '\n') c = ' ';
    // The full mask value means no wrapping at all: the text comes back as a single line, however
    // long.
    if (width >= FORMAT_MESSAGE_MAX_WIDTH_MASK) return s;
    // Greedy wrap at blanks; a word longer than the width keeps a line of its own.
    std::string out, line;
    // The position is the start of the next word; out holds finished lines, and line the one still
    // being filled. At width 10, "The handle passed is not valid." becomes "The handle", "passed
    // is" and "not valid.", with CR LF between them.
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t next = s.find(' ', pos);
        // The last word has no blank after it, so the end of the text closes it. The position then
        // moves to size + 1, which ends the loop.
        if (next == std::string::npos) next = s.size();
        std::string word = s.substr(pos, next - pos);
        // The 1 counts the blank that would join the word to the line. With width 10, "The" plus
        // "handle" is 3 + 1 + 6 = 10 and still fits; adding "passed" would give 17 and starts a
        // new line. The test for an empty line keeps an overlong first word from producing a blank
        // line before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\r\n";
            line = word;
        } else {
            if (!line.empty()) line += ' ';
            line += word;
        }
        pos = next + 1;
    }
    // The last line is still pending when the loop ends, and it gets no CR LF.
    out += line;
    return out;
}

// Resolves flags and id to the text to deliver; 0 and the last error set on failure.
bool ResolveText(DWORD dwFlags, DWORD dwMessageId, std::string &out)
{
    // Tested first, so this flag is refused even when combined with FORMAT_MESSAGE_FROM_SYSTEM.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // At least one source must be named. Flags not tested here, such as
    // FORMAT_MESSAGE_IGNORE_INSERTS, pass without effect.
    if (!(dwFlags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // With only FORMAT_MESSAGE_FROM_HMODULE the lookup is skipped, and the caller gets
    // ERROR_MR_MID_NOT_FOUND for every code, even one that the tables hold.
    const char *text = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ? FindSystemText(dwMessageId) : nullptr;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    // The width lives in the low bits of the flags, so the mask strips the option flags before the
    // value is used as a number.
    out = ApplyWidth(text, dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK);
    return true;
}

// Writes the text either to the caller's buffer or to a new block. Sizes count characters of type
// Char, not bytes, and the return value leaves out the terminator.
template <typename Char>
DWORD Deliver(DWORD dwFlags, const std::string &text, Char *lpBuffer, DWORD nSize)
{
    // "The handle passed is not valid." with its CR LF has 33 characters and needs 34 units: a
    // buffer of 34 succeeds and returns 33, one of 33 fails.
    const size_t needed = text.size() + 1; // ASCII texts: one unit per character
    Char *dest;
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // In this mode lpBuffer is not a text buffer but the address of the caller's pointer,
        // passed under the buffer's type; the cast restores its real type.
        Char **out = reinterpret_cast<Char **>(lpBuffer);
        *out = nullptr;
        // nSize asks for a larger buffer; like the system, never beyond 64K.
        size_t units = (nSize > needed && nSize <= 65536) ? nSize : needed;
        // The caller owns this block and releases it with LocalFree. An nSize of 256 gives a
        // 256-unit block for a short text, while one above 65536 is ignored and the block is just
        // large enough. The factor sizeof(Char) turns units into bytes for the wide form.
        dest = static_cast<Char *>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
        if (!dest) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        *out = dest;
    } else {
        // Nothing is written to the buffer when it is too small, and the needed size is not
        // returned; a caller who cannot guess it can ask for an allocated buffer.
        if (needed > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        dest = lpBuffer;
    }
    // Going through unsigned char keeps a byte from being sign-extended into a wide character.
    // Each byte becomes one unit, with no UTF-8 decoding, so a text with non-ASCII characters
    // would come out wrong in the wide form.
    for (size_t i = 0; i < text.size(); ++i) dest[i] = static_cast<Char>(static_cast<unsigned char>(text[i]));
    dest[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// Char is deduced from the buffer pointer, which makes this the common body of the narrow and wide
// functions.
template <typename Char>
DWORD FormatMessageT(DWORD dwFlags, DWORD dwMessageId, Char *lpBuffer, DWORD nSize)
{
    // Needed in both modes, since lpBuffer is either written to as text or dereferenced as the
    // address of a pointer.
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared before the lookup, because a failed lookup returns without reaching Deliver. The
    // caller's pointer is then null rather than stale, and freeing it does no harm.
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) *reinterpret_cast<Char **>(lpBuffer) = nullptr;
    std::string text;
    // The last error is already set by ResolveText and must not be overwritten here.
    if (!ResolveText(dwFlags, dwMessageId, text)) return 0;
    return Deliver(dwFlags, text, lpBuffer, nSize);
}

} // namespace

// The unnamed parameters, which are the message source, the language and the arguments, are
// accepted to match the Windows signature but have no influence on the result.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize, void *)
{
    return FormatMessageT(dwFlags, dwMessageId, lpBuffer, nSize);
}

// Differs from the narrow form only in the buffer type, so both return the same count for the same
// code and flags, provided the buffer is large enough.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize, void *)
{
    return FormatMessageT(dwFlags, dwMessageId, lpBuffer, nSize);
}
