/* The module's trace statement, failure line and event-log report.
 *
 * A source unit that traces declares itself once at file scope:
 *
 *     NV_TRACE_UNIT("LegacyFileReader");
 *
 * which keeps the unit's source path (its __FILE__, relative to the source
 * tree, e.g. "filters/LegacyFileReader/LegacyFileReader.cpp") in static
 * storage, and then traces with printf-style formats:
 *
 *     NV_TRACE("CLegacyFileReader::Close");
 *     NV_TRACE("Source: Current sampleStamp:%d out of %d\n", cur, last);
 *
 * Each statement stores the unit's path into the unit-wide variable, then its
 * line in the logging library's line slot, the variable's value into the file
 * slot, and calls CNvLogManager::TraceLegacy, the last three with nothing
 * between them.
 * The slots are per thread; the unit-wide variable only ever receives the
 * same constant, so any thread may trace.
 *
 * A handler that catches a _com_error writes its failure line with
 *
 *     NV_TRACE_FAILURE("CLegacyFileReader::Init Error - %s:0x%08x (%s)\n", pszOperation, e);
 *     NV_TRACE_FAILURE_HR("CLegacyFileReader::GetChannelInfo Error: 0x%08x (%s)\n", e);
 *
 * (the operation text, then the HRESULT, then the exception's error text).
 * NV_REPORT_TO_EVENT_LOG() makes the one event-log report of the module.
 */
#ifndef NV_NVTRACE_H
#define NV_NVTRACE_H

#include <afx.h>
#include <comdef.h>
#include <winbase.h>

#include <NvLogManager.h>

#include <atomic>

#define NV_TRACE_UNIT(name)                                                                                  \
    [[maybe_unused]] static const char s_szNvTraceUnitName[] = name;                                         \
    static const char s_szNvTraceSourcePath[] = __FILE__;                                                    \
    static std::atomic<const char *> s_pszSourceFile { nullptr }

/* The unit's path into the unit-wide variable, then steps 1 and 2 of every
 * statement with nothing between them: the line slot, then the file slot. */
#define NV_TRACE_SET_SLOTS_()                                                                                \
    s_pszSourceFile.store(s_szNvTraceSourcePath, std::memory_order_relaxed);                                 \
    TlsSetValue(g_dwTlsIndexLine, (LPVOID)(INT_PTR)__LINE__);                                                \
    TlsSetValue(g_dwTlsIndexFile, (LPVOID)s_pszSourceFile.load(std::memory_order_relaxed))

#define NV_TRACE(...)                                                                                        \
    do {                                                                                                     \
        NV_TRACE_SET_SLOTS_();                                                                               \
        CNvLogManager::TraceLegacy(__VA_ARGS__);                                                             \
    } while (0)

/* The failure line of a handler: format with %s (operation), %08x (HRESULT), %s (error text). */
#define NV_TRACE_FAILURE(format, pszOperation, e)                                                            \
    do {                                                                                                     \
        NV_TRACE_SET_SLOTS_();                                                                               \
        CNvLogManager::TraceLegacy(format, NvTextOrEmpty(pszOperation), (unsigned)(e).Error(),               \
                                   NvTextOrEmpty((e).ErrorMessage()));                                       \
    } while (0)

/* The same for a format without the operation text: %08x (HRESULT), %s (error text). */
#define NV_TRACE_FAILURE_HR(format, e)                                                                       \
    do {                                                                                                     \
        NV_TRACE_SET_SLOTS_();                                                                               \
        CNvLogManager::TraceLegacy(format, (unsigned)(e).Error(), NvTextOrEmpty((e).ErrorMessage()));        \
    } while (0)

/* Event code and severity of the module's event-log report. */
#define NV_EVENT_CODE_DEFAULT_CHANNELS 0xC1010001u
#define NV_EVENT_SEVERITY_ERROR 3

/* Reports to the system event log from this unit and line: a CVmtException
 * built from them, handed to AddToEventLog and destroyed (never thrown). */
#define NV_REPORT_TO_EVENT_LOG()                                                                             \
    do {                                                                                                     \
        s_pszSourceFile.store(s_szNvTraceSourcePath, std::memory_order_relaxed);                             \
        NvReportToEventLog(s_pszSourceFile.load(std::memory_order_relaxed), __LINE__);                       \
    } while (0)

inline const char *NvTextOrEmpty(const char *psz)
{
    return psz ? psz : "";
}

/* The error text of an HRESULT, as a _com_error gives it: the system's
 * message without its closing line feed (and a carriage return before it),
 * else "IDispatch error #n" or "Unknown error 0x...". */
CString NvErrorText(HRESULT hr);

void NvReportToEventLog(LPCSTR pszFile, int nLine);

#endif /* NV_NVTRACE_H */
