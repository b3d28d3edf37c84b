/* Basic Windows-shaped types for the Norvane platform layer.
 *
 * Widths follow the Windows data model whatever the host's `long` is:
 * BYTE 8, WORD 16, DWORD/LONG/ULONG/BOOL/HRESULT 32 bits, WCHAR/OLECHAR 16-bit
 * char16_t. Pointers and handles are the host's native width (64-bit here).
 * Usable from C and C++. No state; any thread.
 */
#ifndef NV_WINDEF_H
#define NV_WINDEF_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
/* NV_EXTERN_C marks one declaration, while NV_BEGIN_C and NV_END_C bracket a group. The API macros
   below already contain the former, so they give C linkage outside a bracket too. */
#define NV_EXTERN_C extern "C"
#define NV_BEGIN_C extern "C" {
#define NV_END_C }
#else
#define NV_EXTERN_C extern
#define NV_BEGIN_C
#define NV_END_C
#endif

/* Functions exported from libnvplatform.so with C linkage and Windows names. */
#define NVAPI_EXPORT __attribute__((visibility("default")))
#define WINAPI
#define STDAPICALLTYPE
#define STDMETHODCALLTYPE
#define CALLBACK
#define APIENTRY
/* WINBASEAPI and WINADVAPI leave the return type to the declaration. WINOLEAPI and WINOLEAUTAPI
   supply HRESULT themselves, so any other result needs the form ending in an underscore. */
#define WINBASEAPI NV_EXTERN_C NVAPI_EXPORT
#define WINADVAPI NV_EXTERN_C NVAPI_EXPORT
#define WINOLEAPI NV_EXTERN_C NVAPI_EXPORT HRESULT
#define WINOLEAPI_(t) NV_EXTERN_C NVAPI_EXPORT t
#define WINOLEAUTAPI NV_EXTERN_C NVAPI_EXPORT HRESULT
#define WINOLEAUTAPI_(t) NV_EXTERN_C NVAPI_EXPORT t
/* Unlike the macros above, STDAPI carries no visibility attribute, so whether such a function is
   exported depends on the build's default visibility. */
#define STDAPI NV_EXTERN_C HRESULT
#define STDAPI_(t) NV_EXTERN_C t

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
/* Fixed at 32 bits because the host's long is 64 bits on 64-bit Linux; printf therefore needs %d
   here, not %ld. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef uint8_t BOOLEAN;
typedef float FLOAT;
typedef double DOUBLE;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
/* Linux wchar_t is 32 bits wide, so literals for this type are written u"..." and not L"...". */
typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef char TCHAR; /* ANSI build: TCHAR is 8-bit */
/* Signed, so a failure code, which has the top bit set, compares below zero: 0x80004005 is
   negative. */
typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef DWORD LCID;
typedef WORD LANGID;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID;
typedef BYTE *PBYTE, *LPBYTE;
typedef WORD *PWORD, *LPWORD;
typedef DWORD *PDWORD, *LPDWORD;
typedef LONG *PLONG, *LPLONG;
typedef ULONG *PULONG;
typedef BOOL *PBOOL, *LPBOOL;
typedef CHAR *PSTR, *LPSTR;
typedef const CHAR *PCSTR, *LPCSTR;
typedef WCHAR *PWSTR, *LPWSTR;
typedef const WCHAR *PCWSTR, *LPCWSTR;
typedef TCHAR *LPTSTR;
typedef const TCHAR *LPCTSTR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
/* The same C++ type as LPOLESTR, so the compiler accepts a plain string where a length-prefixed
   BSTR is required. */
typedef OLECHAR *BSTR;
typedef BSTR *LPBSTR;
typedef short VARIANT_BOOL;
typedef double DATE;

typedef void *HANDLE;
typedef HANDLE *PHANDLE, *LPHANDLE;
/* Pointers to distinct incomplete structs keep HINSTANCE, HKEY and HWND from being mixed up at
   compile time; HANDLE is void * and accepts them all. */
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;
typedef struct HWND__ *HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#define TRUE 1
#define FALSE 0
/* All 16 bits set, so it equals -1 and a comparison with TRUE (1) fails. */
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)
#ifndef NULL
#define NULL 0
#endif
/* Passing through LONG_PTR widens -1 to the full pointer width. The result differs from null, so a
   null test does not catch it. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

/* The DWORD_PTR cast lets pointers and message parameters in as well. For 0x12345678 LOWORD gives
   0x5678 and HIWORD 0x1234; higher bits are dropped. */
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
/* The primary language takes the low 10 bits and the sublanguage the bits above:
   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) is 0x0400. */
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00

/* LowPart comes first, which matches QuadPart on a little-endian host: 0x100000002 reads as
   HighPart 1 and LowPart 2. The halves are reached through the member u. */
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

/* 100 ns intervals since 1 January 1601 (UTC). */
typedef struct _FILETIME {
    /* Two 32-bit halves need only 4-byte alignment, so combine them through ULARGE_INTEGER rather
       than casting the address to a 64-bit pointer. */
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

/* Exactly 172 bytes, as on Windows: names are 32 WCHARs each. */
typedef struct _TIME_ZONE_INFORMATION {
    /* The members add up without padding: 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172. */
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#ifdef __cplusplus
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "TIME_ZONE_INFORMATION is 172 bytes");
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4 && sizeof(WCHAR) == 2, "Windows widths");
#else
_Static_assert(sizeof(TIME_ZONE_INFORMATION) == 172, "TIME_ZONE_INFORMATION is 172 bytes");
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Five DWORDs and 128 characters make 148 bytes; the first member carries that size. */
typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA, OSVERSIONINFO, *LPOSVERSIONINFO;

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#endif /* NV_WINDEF_H */
