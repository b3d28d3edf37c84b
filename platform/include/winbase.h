/* Win32 base services on Linux: thread-local storage, the last-error value,
 * system message texts, local memory, code-page conversion (the ANSI code
 * page is UTF-8), module file names, time conversion and time zones, and the
 * threads, events and critical sections that the filter kit runs on.
 * Exported from libnvplatform.so with C linkage; any thread unless noted. */
#ifndef NV_WINBASE_H
#define NV_WINBASE_H

#include "windef.h"
#include "winerror.h"

NV_BEGIN_C

/* ---- thread-local storage ---- */
#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)
WINBASEAPI DWORD TlsAlloc(void);
WINBASEAPI BOOL TlsFree(DWORD dwTlsIndex);
WINBASEAPI BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
WINBASEAPI LPVOID TlsGetValue(DWORD dwTlsIndex);

/* ---- last error (per thread) ---- */
WINBASEAPI DWORD GetLastError(void);
WINBASEAPI void SetLastError(DWORD dwErrCode);

/* ---- system message texts ---- */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
/* FROM_STRING is not supported (0, ERROR_INVALID_PARAMETER); modules carry
 * no message tables, so FROM_HMODULE alone finds nothing.
 * FROM_SYSTEM looks dwMessageId up (an HRESULT, or a Win32 error number,
 * also as HRESULT_FROM_WIN32) in the system message table; every text ends
 * in CR LF. Returns the characters stored without the terminator, 0 when the
 * table has no text (GetLastError: ERROR_MR_MID_NOT_FOUND). With
 * ALLOCATE_BUFFER, lpBuffer is really a pointer to a pointer that receives a
 * LocalAlloc'd buffer the caller frees with LocalFree. */
WINBASEAPI DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPSTR lpBuffer, DWORD nSize, void *Arguments);
WINBASEAPI DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                LPWSTR lpBuffer, DWORD nSize, void *Arguments);

/* ---- local memory ---- */
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
WINBASEAPI HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
WINBASEAPI HLOCAL LocalFree(HLOCAL hMem);

/* ---- code pages (CP_ACP is UTF-8 here) ---- */
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
WINBASEAPI int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                   LPWSTR lpWideCharStr, int cchWideChar);
WINBASEAPI int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                   LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                   LPBOOL lpUsedDefaultChar);
/* 16-bit string helpers */
WINBASEAPI int lstrlenW(LPCWSTR lpString);
WINBASEAPI int lstrcmpW(LPCWSTR a, LPCWSTR b);
WINBASEAPI int lstrcmpiW(LPCWSTR a, LPCWSTR b);

/* ---- modules ---- */
/* An instance handle is the module's load base address, as on Windows.
 * A null handle names the main program. */
WINBASEAPI DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
WINBASEAPI HMODULE GetModuleHandleA(LPCSTR lpModuleName);
/* The instance handle of the module that contains the given address. */
WINBASEAPI HMODULE NvGetModuleFromAddress(const void *address);
WINBASEAPI HMODULE LoadLibraryA(LPCSTR lpLibFileName);
WINBASEAPI BOOL FreeLibrary(HMODULE hLibModule);
typedef void (*FARPROC)(void);
WINBASEAPI FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINBASEAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
WINBASEAPI BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
#define GetVersionEx GetVersionExA
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* ---- time ---- */
WINBASEAPI void GetSystemTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void GetLocalTime(LPSYSTEMTIME lpSystemTime);
WINBASEAPI void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
WINBASEAPI BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, LPSYSTEMTIME lpSystemTime);
WINBASEAPI BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, LPFILETIME lpFileTime);
WINBASEAPI BOOL FileTimeToLocalFileTime(const FILETIME *lpFileTime, LPFILETIME lpLocalFileTime);
WINBASEAPI BOOL LocalFileTimeToFileTime(const FILETIME *lpLocalFileTime, LPFILETIME lpFileTime);
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
/* This machine's zone (TZ: a zone name, a zone file path or a POSIX rule
 * string; else /etc/localtime), in the Windows form: Bias = UTC - local in
 * minutes, transition rules as wMonth / wDayOfWeek / wDay (week 1-5, 5 =
 * last) / wHour:wMinute local time. The few zones that change at a time
 * outside 0-23 h keep it as a signed hour in wHour (read as int16, -167 to
 * 167), which the conversions below honour. Unreadable or unknown zones are
 * UTC with TIME_ZONE_ID_UNKNOWN. The names are the zone's abbreviations.
 * The file-time conversions to and from local time use the offset in force
 * at the time converted. */
WINBASEAPI DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
WINBASEAPI BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                                const SYSTEMTIME *lpUniversalTime, LPSYSTEMTIME lpLocalTime);
WINBASEAPI BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION *lpTimeZoneInformation,
                                                const SYSTEMTIME *lpLocalTime, LPSYSTEMTIME lpUniversalTime);
WINBASEAPI DWORD GetTickCount(void);
WINBASEAPI ULONGLONG GetTickCount64(void);
WINBASEAPI BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);
WINBASEAPI BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
WINBASEAPI DWORD timeGetTime(void);
WINBASEAPI void Sleep(DWORD dwMilliseconds);

/* ---- threads and synchronisation ---- */
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define CREATE_SUSPENDED 0x00000004
/* Handles from CreateEvent and CreateThread are waitable and closed with
 * CloseHandle; a thread handle is signalled when the thread has ended.
 * Named events and CREATE_SUSPENDED are not supported (ERROR_NOT_SUPPORTED).
 * Thread priorities are recorded and reported, but do not change scheduling. */
WINBASEAPI HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                               LPCSTR lpName);
#define CreateEvent CreateEventA
WINBASEAPI BOOL SetEvent(HANDLE hEvent);
WINBASEAPI BOOL ResetEvent(HANDLE hEvent);
WINBASEAPI DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
WINBASEAPI DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
WINBASEAPI BOOL CloseHandle(HANDLE hObject);
WINBASEAPI HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                               LPDWORD lpThreadId);
WINBASEAPI BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
WINBASEAPI BOOL SetThreadPriority(HANDLE hThread, int nPriority);
WINBASEAPI int GetThreadPriority(HANDLE hThread);
/* A pseudo handle for the calling thread, good for the priority calls only;
 * it needs no CloseHandle. */
WINBASEAPI HANDLE GetCurrentThread(void);
WINBASEAPI DWORD GetCurrentThreadId(void);
WINBASEAPI DWORD GetCurrentProcessId(void);

/* A recursive lock; the storage holds the host's mutex. */
typedef struct _CRITICAL_SECTION {
    union {
        uint64_t opaque[8];
        long double align_;
    } u;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
WINBASEAPI void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
WINBASEAPI void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Written to stderr when NV_TRACE is set (and not "off" or "0"), else dropped. */
WINBASEAPI void OutputDebugStringA(LPCSTR lpOutputString);
/* TMPDIR (else /tmp) with a trailing '/'. Too small a buffer: the size
 * needed, terminator included, and nothing written. */
WINBASEAPI DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
WINBASEAPI BOOL DeleteFileA(LPCSTR lpFileName);
WINBASEAPI DWORD GetFileAttributesA(LPCSTR lpFileName);
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080

NV_END_C

/* ---- interlocked operations (inline, sequentially consistent) ---- */
static inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

#endif /* NV_WINBASE_H */
