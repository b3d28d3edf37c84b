/* COM support for C++: the COM error exception _com_error, the functions
 * that raise it, the owning interface references (comip.h) with
 * _COM_SMARTPTR_TYPEDEF, and _bstr_t (comutil.h).
 *
 * _com_error carries one HRESULT. Its message text is made on the first
 * call of ErrorMessage() (never more than once per object), owned by the
 * object and freed with it; a copy makes its own text when asked. The
 * class lives in libnvplatform.so, so an error thrown in one module can be
 * caught in another. One thread uses an error object at a time. */
#ifndef NV_COMDEF_H
#define NV_COMDEF_H

#ifndef __cplusplus
#error comdef.h is C++ only
#endif

#include "objbase.h"
#include "oleauto.h"
#include "winbase.h"
#include "comutil.h"
#include "comip.h"

struct IErrorInfo; /* opaque: no error-information objects here */

class NVAPI_EXPORT _com_error {
public:
    /* perrinfo is accepted for the Windows shape and ignored. */
    explicit _com_error(HRESULT hr, IErrorInfo *perrinfo = nullptr, bool fAddRef = false) noexcept;
    _com_error(const _com_error &that) noexcept;
    _com_error &operator=(const _com_error &that) noexcept;
    virtual ~_com_error();

    HRESULT Error() const noexcept { return m_hresult; }
    /* The dispatch error number of an HRESULT in 0x80040200..0x8004FFFF, else 0. */
    WORD WCode() const noexcept { return HRESULTToWCode(m_hresult); }
    IErrorInfo *ErrorInfo() const noexcept { return nullptr; }

    /* The HRESULT's text: the system message without its final line break,
     * else "IDispatch error #<n>" for a dispatch error number n, else
     * "Unknown error 0x<HRESULT in upper-case hex>"; "" when out of memory. */
    const TCHAR *ErrorMessage() const noexcept;

    /* No error-information object exists, so these are always empty. */
    _bstr_t Description() const { return _bstr_t(); }
    _bstr_t Source() const { return _bstr_t(); }
    _bstr_t HelpFile() const { return _bstr_t(); }
    DWORD HelpContext() const noexcept { return 0; }

    static HRESULT WCodeToHRESULT(WORD wCode) noexcept
    {
        return wCode >= 0xFE00 ? static_cast<HRESULT>(0x8004FFFFu) : static_cast<HRESULT>(0x80040200u + wCode);
    }
    static WORD HRESULTToWCode(HRESULT hr) noexcept
    {
        return (hr >= static_cast<HRESULT>(0x80040200u) && hr <= static_cast<HRESULT>(0x8004FFFFu))
                   ? static_cast<WORD>(static_cast<uint32_t>(hr) - 0x80040200u)
                   : 0;
    }

    /* The text-making step on its own, for callers that already hold the
     * system's text: pszSystemText is a LocalAlloc'd system message for hr,
     * or null when the system has none. Returns the final text (the same
     * buffer, trimmed of one final LF and a CR before it, when the text has
     * at least 2 characters; else a new LocalAlloc'd 32-byte buffer), or
     * null when no buffer can be had. The caller frees it with LocalFree. */
    static LPSTR MakeErrorText(HRESULT hr, LPSTR pszSystemText) noexcept;

private:
    HRESULT m_hresult;
    mutable TCHAR *m_pszMsg;
    mutable bool m_bMsgMade;
};

/* Raise _com_error(hr). The errex form takes the failing object and
 * interface for the Windows shape; no error information is gathered. */
[[noreturn]] NVAPI_EXPORT void _com_issue_error(HRESULT hr);
[[noreturn]] NVAPI_EXPORT void _com_issue_errorex(HRESULT hr, IUnknown *punk, REFIID riid);

#define _COM_SMARTPTR_TYPEDEF(Interface, iid) \
    typedef _com_ptr_t<_com_IIID<Interface, &(iid)>> Interface##Ptr

_COM_SMARTPTR_TYPEDEF(IUnknown, IID_IUnknown);
_COM_SMARTPTR_TYPEDEF(IClassFactory, IID_IClassFactory);
_COM_SMARTPTR_TYPEDEF(IDispatch, IID_IDispatch);
_COM_SMARTPTR_TYPEDEF(IPersist, IID_IPersist);
_COM_SMARTPTR_TYPEDEF(IRunnableObject, IID_IRunnableObject);

#endif /* NV_COMDEF_H */
