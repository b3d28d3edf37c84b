// The trace writer and the failure record of libnvlog.so.

#include "NvLogManager.h"

#include <winbase.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
NVLOG_API DWORD g_dwTlsIndexLine = TLS_OUT_OF_INDEXES;
NVLOG_API DWORD g_dwTlsIndexFile = TLS_OUT_OF_INDEXES;
}

namespace {

// The one flag that a trace call tests before anything else.
std::atomic<bool> s_bTracing{false};
std::atomic<CNvLogManager::FormatSink> s_pfnFormatSink{nullptr};

// Guards the destination. Held while a line is written, so that lines of one
// process stay whole even if a write were ever cut short.
std::mutex &DestinationLock()
{
    // std::mutex has a trivial destructor, so late traces during unload still find it usable.
    static std::mutex s_lock;
    return s_lock;
}
int s_fdTrace = -1;
bool s_bOwnFd = false;

void CloseDestination()
{
    if (s_bOwnFd && s_fdTrace >= 0)
        close(s_fdTrace);
    s_fdTrace = -1;
    s_bOwnFd = false;
}

// Writes all of buf with as few write(2) calls as the kernel allows (one for
// any line of sensible length).
void WriteWhole(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// "2026-12-18 11:33:08.123 [tid 12345] file:217 " into buf; returns its length.
int FormatPrefix(char *buf, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmLocal;
    localtime_r(&ts.tv_sec, &tmLocal);

    const char *pszFile = nullptr;
    INT_PTR nLine = 0;
    if (g_dwTlsIndexFile != TLS_OUT_OF_INDEXES)
        pszFile = static_cast<const char *>(TlsGetValue(g_dwTlsIndexFile));
    if (g_dwTlsIndexLine != TLS_OUT_OF_INDEXES)
        nLine = reinterpret_cast<INT_PTR>(TlsGetValue(g_dwTlsIndexLine));

    int n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [tid %u] %s:%ld ", tmLocal.tm_year + 1900,
                     tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                     ts.tv_nsec / 1000000L, static_cast<unsigned>(GetCurrentThreadId()), pszFile ? pszFile : "-",
                     static_cast<long>(nLine));
    return n < 0 ? 0 : (static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n);
}

void ConfigureFromEnvironment()
{
    CNvLogManager::Configure(getenv("NV_TRACE"));
}

// The slots exist from load to unload; tracing starts in the state NV_TRACE gives.
__attribute__((constructor)) void LoadLibraryState()
{
    g_dwTlsIndexLine = TlsAlloc();
    g_dwTlsIndexFile = TlsAlloc();
    ConfigureFromEnvironment();
}

__attribute__((destructor)) void UnloadLibraryState()
{
    {
        std::lock_guard<std::mutex> lock(DestinationLock());
        s_bTracing.store(false, std::memory_order_relaxed);
        CloseDestination();
    }
    if (g_dwTlsIndexLine != TLS_OUT_OF_INDEXES)
        TlsFree(g_dwTlsIndexLine);
    if (g_dwTlsIndexFile != TLS_OUT_OF_INDEXES)
        TlsFree(g_dwTlsIndexFile);
    g_dwTlsIndexLine = g_dwTlsIndexFile = TLS_OUT_OF_INDEXES;
}

// Formats and writes one line; kept out of TraceLegacy so that a call with
// tracing off pays for nothing but the flag test.
__attribute__((noinline)) void WriteTraceLine(const char *pszFormat, va_list args)
{
    const int savedErrno = errno;
    const DWORD savedLastError = GetLastError();
    if (CNvLogManager::FormatSink pfnSink = s_pfnFormatSink.load(std::memory_order_acquire))
        pfnSink(pszFormat);

    char stackBuf[1024];
    int nPrefix = FormatPrefix(stackBuf, sizeof stackBuf);

    va_list argsCopy;
    va_copy(argsCopy, args);
    int nText = vsnprintf(stackBuf + nPrefix, sizeof stackBuf - nPrefix, pszFormat, args);

    char *pLine = stackBuf;
    char *pHeap = nullptr;
    if (nText < 0) {
        nText = 0; // a format the C library refuses: the line carries its tag only
        stackBuf[nPrefix] = '\0';
    } else if (static_cast<size_t>(nPrefix) + nText + 2 > sizeof stackBuf) {
        // Rare long line: format it again into a buffer of its own size.
        pHeap = static_cast<char *>(malloc(static_cast<size_t>(nPrefix) + nText + 2));
        if (pHeap) {
            memcpy(pHeap, stackBuf, nPrefix);
            vsnprintf(pHeap + nPrefix, static_cast<size_t>(nText) + 1, pszFormat, argsCopy);
            pLine = pHeap;
        } else {
            nText = static_cast<int>(sizeof stackBuf) - nPrefix - 2; // keep what fits
        }
    }
    va_end(argsCopy);

    size_t len = static_cast<size_t>(nPrefix) + nText;
    if (len == 0 || pLine[len - 1] != '\n')
        pLine[len++] = '\n';

    {
        std::lock_guard<std::mutex> lock(DestinationLock());
        if (s_fdTrace >= 0)
            WriteWhole(s_fdTrace, pLine, len);
    }
    free(pHeap);

    SetLastError(savedLastError);
    errno = savedErrno;
}

} // namespace

void CNvLogManager::TraceLegacy(const char *pszFormat, ...)
{
    if (!s_bTracing.load(std::memory_order_relaxed) || !pszFormat)
        return;
    va_list args;
    va_start(args, pszFormat);
    WriteTraceLine(pszFormat, args);
    va_end(args);
}

BOOL CNvLogManager::Configure(const char *pszSetting)
{
    std::lock_guard<std::mutex> lock(DestinationLock());
    s_bTracing.store(false, std::memory_order_relaxed);
    CloseDestination();

    if (!pszSetting || !*pszSetting || strcmp(pszSetting, "off") == 0 || strcmp(pszSetting, "0") == 0)
        return TRUE;
    if (strcmp(pszSetting, "stderr") == 0) {
        s_fdTrace = STDERR_FILENO;
    } else {
        int fd = open(pszSetting, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            int err = errno;
            dprintf(STDERR_FILENO, "nvlog: cannot open trace file %s: %s; tracing is off\n", pszSetting,
                    strerror(err));
            return FALSE;
        }
        s_fdTrace = fd;
        s_bOwnFd = true;
    }
    s_bTracing.store(true, std::memory_order_relaxed);
    return TRUE;
}

void CNvLogManager::SetFormatSink(FormatSink pfnSink)
{
    s_pfnFormatSink.store(pfnSink, std::memory_order_release);
}

void CNvLogManager::Reconfigure()
{
    ConfigureFromEnvironment();
}

BOOL CNvLogManager::IsTracing()
{
    return s_bTracing.load(std::memory_order_relaxed) ? TRUE : FALSE;
}
