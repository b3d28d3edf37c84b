/* The exception and logging library (libnvlog.so).
 *
 * Trace lines: CNvLogManager::TraceLegacy formats one printf-style line and
 * tags it with the time, the calling thread's id and the source file and
 * line that the caller left in two thread-local slots. The library allocates
 * both slots when it loads and publishes their indices in g_dwTlsIndexLine
 * (the line number, stored as a pointer-sized integer) and g_dwTlsIndexFile
 * (a pointer to a static path text). Callers only set the slots; the library
 * only reads them.
 *
 * Where lines go is read from NV_TRACE when the library loads: unset, empty,
 * "off" or "0" for nowhere, "stderr", or the path of a file to append to.
 * Reconfigure() reads it again. Any thread may trace at any time; each line
 * is written whole with one write(2), so lines of different threads (and of
 * different processes appending to one file) never interleave.
 *
 * CVmtException: a failure record that can be reported to the system log
 * (syslog) with AddToEventLog. It owns copies of its text and data.
 */
#ifndef NV_NVLOGMANAGER_H
#define NV_NVLOGMANAGER_H

#include <windef.h>

#define NVLOG_API __attribute__((visibility("default")))

/* Thread-local slot indices, valid for as long as the library is loaded. */
extern "C" NVLOG_API DWORD g_dwTlsIndexLine;
extern "C" NVLOG_API DWORD g_dwTlsIndexFile;

class NVLOG_API CNvLogManager
{
public:
    /* Writes one trace line (or nothing when tracing is off: then the call
     * costs one flag test and formats nothing). A format that ends in a line
     * feed gets no second one. Keeps errno and the last-error value. */
    static void TraceLegacy(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

    /* Reads NV_TRACE again and switches the destination. */
    static void Reconfigure();
    /* Switches the destination to the given setting, in NV_TRACE's form
     * (null, "", "off" or "0": nowhere, "stderr", or a file path). Returns FALSE when
     * a trace file cannot be opened; tracing is then off. */
    static BOOL Configure(const char *pszSetting);
    /* TRUE when trace lines go somewhere. */
    static BOOL IsTracing();

    /* While set, gets the format of every line traced (while tracing is on)
     * exactly as the caller handed it over, before it is formatted: for tests
     * that check what callers pass, line feed or not. Null removes it. */
    typedef void (*FormatSink)(const char *pszFormat);
    static void SetFormatSink(FormatSink pfnSink);

    CNvLogManager() = delete;
};

/* A failure record: source file and line, an event code, an optional text
 * and optional binary data, and a severity in the system log's numbering
 * (0 emergency .. 7 debug; 3 is an error). */
class NVLOG_API CVmtException
{
public:
    CVmtException(LPCSTR pszFile, int nLine, DWORD dwEventCode, LPCSTR pszText, const void *pData, DWORD cbData,
                  int nSeverity);
    CVmtException(const CVmtException &other);
    CVmtException &operator=(const CVmtException &other);
    virtual ~CVmtException();

    /* Reports the record to the system log: one message with the event code,
     * the given file and line, the text if any and the data size. */
    void AddToEventLog(LPCSTR pszFile, int nLine) const;

    LPCSTR GetFile() const { return m_pszFile; }
    int GetLine() const { return m_nLine; }
    DWORD GetEventCode() const { return m_dwEventCode; }
    LPCSTR GetText() const { return m_pszText; } /* null when none */
    const void *GetData() const { return m_pData; }
    DWORD GetDataSize() const { return m_cbData; }
    int GetSeverity() const { return m_nSeverity; }

    /* Where AddToEventLog sends its message: null restores syslog. For tests
     * and tools that collect reports themselves. */
    typedef void (*EventSink)(int nPriority, const char *pszMessage);
    static void SetEventSink(EventSink pfnSink);

private:
    void CopyFrom(const CVmtException &other);
    void Clear();

    char *m_pszFile;
    int m_nLine;
    DWORD m_dwEventCode;
    char *m_pszText;
    void *m_pData;
    DWORD m_cbData;
    int m_nSeverity;
};

#endif /* NV_NVLOGMANAGER_H */
