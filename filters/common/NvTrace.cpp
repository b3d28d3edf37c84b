// The error text and the event-log report of the module.

#include "NvTrace.h"

CString NvErrorText(HRESULT hr)
{
    _com_error error(hr);
    return CString(NvTextOrEmpty(error.ErrorMessage()));
}

void NvReportToEventLog(LPCSTR pszFile, int nLine)
{
    CVmtException report(pszFile, nLine, NV_EVENT_CODE_DEFAULT_CHANNELS, nullptr, nullptr, 0,
                         NV_EVENT_SEVERITY_ERROR);
    report.AddToEventLog(pszFile, nLine);
}
