// CVmtException: a failure record and its report to the system log.

#include "NvLogManager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <syslog.h>

namespace {

std::atomic<CVmtException::EventSink> s_pfnSink{nullptr};

char *CopyText(const char *psz)
{
    if (!psz)
        return nullptr;
    size_t n = strlen(psz) + 1;
    char *p = static_cast<char *>(malloc(n));
    if (p)
        memcpy(p, psz, n);
    return p;
}

void *CopyData(const void *pData, DWORD cbData)
{
    if (!pData || cbData == 0)
        return nullptr;
    void *p = malloc(cbData);
    if (p)
        memcpy(p, pData, cbData);
    return p;
}

} // namespace

CVmtException::CVmtException(LPCSTR pszFile, int nLine, DWORD dwEventCode, LPCSTR pszText, const void *pData,
                             DWORD cbData, int nSeverity)
    : m_pszFile(CopyText(pszFile)), m_nLine(nLine), m_dwEventCode(dwEventCode), m_pszText(CopyText(pszText)),
      m_pData(CopyData(pData, cbData)), m_cbData(m_pData ? cbData : 0), m_nSeverity(nSeverity)
{
}

CVmtException::CVmtException(const CVmtException &other)
    : m_pszFile(nullptr), m_nLine(0), m_dwEventCode(0), m_pszText(nullptr), m_pData(nullptr), m_cbData(0),
      m_nSeverity(0)
{
    CopyFrom(other);
}

CVmtException &CVmtException::operator=(const CVmtException &other)
{
    if (this != &other) {
        Clear();
        CopyFrom(other);
    }
    return *this;
}

CVmtException::~CVmtException()
{
    Clear();
}

void CVmtException::CopyFrom(const CVmtException &other)
{
    m_pszFile = CopyText(other.m_pszFile);
    m_nLine = other.m_nLine;
    m_dwEventCode = other.m_dwEventCode;
    m_pszText = CopyText(other.m_pszText);
    m_pData = CopyData(other.m_pData, other.m_cbData);
    m_cbData = m_pData ? other.m_cbData : 0;
    m_nSeverity = other.m_nSeverity;
}

void CVmtException::Clear()
{
    free(m_pszFile);
    free(m_pszText);
    free(m_pData);
    m_pszFile = m_pszText = nullptr;
    m_pData = nullptr;
    m_cbData = 0;
}

void CVmtException::AddToEventLog(LPCSTR pszFile, int nLine) const
{
    char szHead[96];
    snprintf(szHead, sizeof szHead, "event 0x%08X at ", static_cast<unsigned>(m_dwEventCode));
    std::string message(szHead);
    message += pszFile ? pszFile : "-";
    message += ':';
    message += std::to_string(nLine);
    if (m_pszText && *m_pszText) {
        message += ": ";
        message += m_pszText;
    }
    if (m_cbData) {
        message += " (";
        message += std::to_string(m_cbData);
        message += " bytes of data)";
    }

    // Severities outside the log's range count as errors.
    int nPriority = (m_nSeverity >= LOG_EMERG && m_nSeverity <= LOG_DEBUG) ? m_nSeverity : LOG_ERR;
    if (EventSink pfnSink = s_pfnSink.load()) {
        pfnSink(nPriority, message.c_str());
        return;
    }
    // The process's own syslog identity is left alone (no openlog here).
    syslog(LOG_USER | nPriority, "norvane: %s", message.c_str());
}

void CVmtException::SetEventSink(EventSink pfnSink)
{
    s_pfnSink.store(pfnSink);
}
