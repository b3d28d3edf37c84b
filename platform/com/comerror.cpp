// _com_error and the functions that raise it.
#include <comdef.h>

#include <cstdio>

_com_error::_com_error(HRESULT hr, IErrorInfo *, bool) noexcept : m_hresult(hr), m_pszMsg(nullptr), m_bMsgMade(false)
{
}

_com_error::_com_error(const _com_error &that) noexcept
    : m_hresult(that.m_hresult), m_pszMsg(nullptr), m_bMsgMade(false)
{
}

_com_error &_com_error::operator=(const _com_error &that) noexcept
{
    if (this != &that) {
        if (m_pszMsg)
            LocalFree(m_pszMsg);
        m_pszMsg = nullptr;
        m_bMsgMade = false;
        m_hresult = that.m_hresult;
    }
    return *this;
}

_com_error::~_com_error()
{
    if (m_pszMsg)
        LocalFree(m_pszMsg);
}

LPSTR _com_error::MakeErrorText(HRESULT hr, LPSTR pszSystemText) noexcept
{
    if (pszSystemText != nullptr) {
        size_t n = strlen(pszSystemText);
        if (n >= 2 && pszSystemText[n - 1] == '\n') {
            pszSystemText[--n] = '\0';
            if (pszSystemText[n - 1] == '\r')
                pszSystemText[n - 1] = '\0';
        }
        return pszSystemText;
    }
    const size_t cb = 32;
    LPSTR psz = static_cast<LPSTR>(LocalAlloc(LMEM_FIXED, cb));
    if (psz == nullptr)
        return nullptr;
    WORD wCode = HRESULTToWCode(hr);
    if (wCode != 0)
        snprintf(psz, cb, "IDispatch error #%d", static_cast<int>(wCode));
    else
        snprintf(psz, cb, "Unknown error 0x%0lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return psz;
}

const TCHAR *_com_error::ErrorMessage() const noexcept
{
    if (!m_bMsgMade) {
        m_bMsgMade = true;
        LPSTR pszSystem = nullptr;
        DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(m_hresult), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<LPSTR>(&pszSystem), 0, nullptr);
        if (n == 0 && pszSystem != nullptr) {
            LocalFree(pszSystem);
            pszSystem = nullptr;
        }
        m_pszMsg = MakeErrorText(m_hresult, pszSystem);
    }
    return m_pszMsg ? m_pszMsg : "";
}

void _com_issue_error(HRESULT hr)
{
    throw _com_error(hr);
}

void _com_issue_errorex(HRESULT hr, IUnknown *, REFIID)
{
    throw _com_error(hr);
}
