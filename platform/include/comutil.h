/* BSTR helpers for C++: the conversions between 8-bit text in the ANSI code
 * page (UTF-8 here) and BSTR, and _bstr_t, a BSTR owner whose copies share
 * one reference-counted buffer (so copying is cheap; changing a _bstr_t
 * never changes its copies, because every change builds a new buffer).
 * The 8-bit form is made on first request and kept with the buffer.
 * Failures (no memory, text that does not convert) raise _com_error.
 * A _bstr_t belongs to one thread at a time; the shared count is atomic. */
#ifndef NV_COMUTIL_H
#define NV_COMUTIL_H

#ifndef __cplusplus
#error comutil.h is C++ only
#endif

#include "oleauto.h"
#include "winbase.h"
#include <atomic>
#include <cstring>
#include <new>

[[noreturn]] NVAPI_EXPORT void _com_issue_error(HRESULT hr);

namespace _com_util {

/* A new BSTR with pSrc converted from the ANSI code page (null gives null);
 * the caller frees it with SysFreeString. */
inline BSTR ConvertStringToBSTR(const char *pSrc)
{
    if (pSrc == nullptr)
        return nullptr;
    int cwch = MultiByteToWideChar(CP_ACP, 0, pSrc, -1, nullptr, 0);
    if (cwch <= 0)
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    BSTR wsOut = SysAllocStringLen(nullptr, static_cast<UINT>(cwch - 1));
    if (wsOut == nullptr)
        _com_issue_error(E_OUTOFMEMORY);
    if (MultiByteToWideChar(CP_ACP, 0, pSrc, -1, wsOut, cwch) <= 0) {
        DWORD err = GetLastError();
        SysFreeString(wsOut);
        _com_issue_error(HRESULT_FROM_WIN32(err));
    }
    return wsOut;
}

/* A new 8-bit text (new[]) with pSrc converted to the ANSI code page (null
 * gives null); the caller frees it with delete[]. */
inline char *ConvertBSTRToString(BSTR pSrc)
{
    if (pSrc == nullptr)
        return nullptr;
    int cwch = static_cast<int>(SysStringLen(pSrc));
    int cb = cwch == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, pSrc, cwch, nullptr, 0, nullptr, nullptr);
    if (cwch != 0 && cb <= 0)
        _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    char *szOut = new (std::nothrow) char[static_cast<size_t>(cb) + 1];
    if (szOut == nullptr)
        _com_issue_error(E_OUTOFMEMORY);
    if (cb != 0 && WideCharToMultiByte(CP_ACP, 0, pSrc, cwch, szOut, cb, nullptr, nullptr) <= 0) {
        DWORD err = GetLastError();
        delete[] szOut;
        _com_issue_error(HRESULT_FROM_WIN32(err));
    }
    szOut[cb] = '\0';
    return szOut;
}

} // namespace _com_util

class _bstr_t {
public:
    _bstr_t() noexcept : m_Data(nullptr) {}
    _bstr_t(const _bstr_t &s) noexcept : m_Data(s.m_Data) { _AddRef(); }
    _bstr_t(_bstr_t &&s) noexcept : m_Data(s.m_Data) { s.m_Data = nullptr; }
    /* From 8-bit text in the ANSI code page. */
    _bstr_t(const char *s) : m_Data(s ? Data_t::FromString(s) : nullptr) {}
    /* From 16-bit text (copied). */
    _bstr_t(const OLECHAR *s) : m_Data(s ? Data_t::FromWide(s, Data_t::WideLength(s)) : nullptr) {}
    /* From a BSTR: fCopy true copies it, false takes it over. */
    _bstr_t(BSTR bstr, bool fCopy) : m_Data(nullptr)
    {
        if (bstr == nullptr)
            return;
        if (fCopy)
            m_Data = Data_t::FromWide(bstr, SysStringLen(bstr));
        else
            m_Data = Data_t::Adopt(bstr);
    }
    ~_bstr_t() { _Free(); }

    _bstr_t &operator=(const _bstr_t &s) noexcept
    {
        if (m_Data != s.m_Data) {
            Data_t *p = s.m_Data;
            if (p)
                p->AddRef();
            _Free();
            m_Data = p;
        }
        return *this;
    }
    _bstr_t &operator=(_bstr_t &&s) noexcept
    {
        if (this != &s) {
            _Free();
            m_Data = s.m_Data;
            s.m_Data = nullptr;
        }
        return *this;
    }
    _bstr_t &operator=(const char *s) { return *this = _bstr_t(s); }
    _bstr_t &operator=(const OLECHAR *s) { return *this = _bstr_t(s); }

    _bstr_t &operator+=(const _bstr_t &s)
    {
        *this = *this + s;
        return *this;
    }
    _bstr_t operator+(const _bstr_t &s) const
    {
        UINT a = length(), b = s.length();
        _bstr_t r;
        if (a + b == 0 && !m_Data && !s.m_Data)
            return r;
        BSTR w = SysAllocStringLen(nullptr, a + b);
        if (w == nullptr)
            _com_issue_error(E_OUTOFMEMORY);
        if (a)
            std::memcpy(w, m_Data->m_wstr, a * sizeof(OLECHAR));
        if (b)
            std::memcpy(w + a, s.m_Data->m_wstr, b * sizeof(OLECHAR));
        r.m_Data = Data_t::Adopt(w);
        return r;
    }
    friend _bstr_t operator+(const char *a, const _bstr_t &b) { return _bstr_t(a) + b; }
    friend _bstr_t operator+(const OLECHAR *a, const _bstr_t &b) { return _bstr_t(a) + b; }

    operator const OLECHAR *() const noexcept { return m_Data ? m_Data->m_wstr : nullptr; }
    operator OLECHAR *() const noexcept { return m_Data ? m_Data->m_wstr : nullptr; }
    /* The 8-bit form in the ANSI code page, null for a null string. */
    operator const char *() const { return m_Data ? m_Data->GetString() : nullptr; }
    operator char *() const { return m_Data ? m_Data->GetString() : nullptr; }

    bool operator!() const noexcept { return m_Data == nullptr || m_Data->m_wstr == nullptr; }
    bool operator==(const _bstr_t &s) const noexcept { return _Compare(s) == 0; }
    bool operator!=(const _bstr_t &s) const noexcept { return _Compare(s) != 0; }
    bool operator<(const _bstr_t &s) const noexcept { return _Compare(s) < 0; }
    bool operator>(const _bstr_t &s) const noexcept { return _Compare(s) > 0; }
    bool operator<=(const _bstr_t &s) const noexcept { return _Compare(s) <= 0; }
    bool operator>=(const _bstr_t &s) const noexcept { return _Compare(s) >= 0; }

    /* A new BSTR the caller frees (fCopy true), or the one held (false). */
    BSTR copy(bool fCopy = true) const
    {
        if (m_Data == nullptr)
            return nullptr;
        if (!fCopy)
            return m_Data->m_wstr;
        BSTR w = SysAllocStringLen(m_Data->m_wstr, SysStringLen(m_Data->m_wstr));
        if (w == nullptr)
            _com_issue_error(E_OUTOFMEMORY);
        return w;
    }
    /* Characters, without the terminator. */
    unsigned int length() const noexcept { return m_Data ? SysStringLen(m_Data->m_wstr) : 0; }

    /* Takes s over without copying. */
    void Attach(BSTR s)
    {
        _Free();
        m_Data = s ? Data_t::Adopt(s) : nullptr;
    }
    /* Hands the BSTR to the caller; copies first when it is shared. */
    BSTR Detach()
    {
        if (m_Data == nullptr)
            return nullptr;
        BSTR w;
        if (m_Data->RefCount() == 1) {
            w = m_Data->m_wstr;
            m_Data->m_wstr = nullptr;
        } else {
            w = copy(true);
        }
        _Free();
        return w;
    }
    void Assign(BSTR s)
    {
        *this = _bstr_t(s, true);
    }
    /* For out parameters: empties this string first. */
    BSTR *GetAddress()
    {
        Attach(nullptr);
        m_Data = Data_t::Adopt(nullptr);
        return &m_Data->m_wstr;
    }
    BSTR &GetBSTR()
    {
        if (m_Data == nullptr)
            m_Data = Data_t::Adopt(nullptr);
        return m_Data->m_wstr;
    }

private:
    struct Data_t {
        BSTR m_wstr;
        mutable char *m_str;
        std::atomic<unsigned long> m_RefCount;

        explicit Data_t(BSTR w) noexcept : m_wstr(w), m_str(nullptr), m_RefCount(1) {}
        ~Data_t()
        {
            SysFreeString(m_wstr);
            delete[] m_str;
        }
        static UINT WideLength(const OLECHAR *s) noexcept
        {
            UINT n = 0;
            while (s[n])
                ++n;
            return n;
        }
        static Data_t *Adopt(BSTR w)
        {
            Data_t *p = new (std::nothrow) Data_t(w);
            if (p == nullptr) {
                SysFreeString(w);
                _com_issue_error(E_OUTOFMEMORY);
            }
            return p;
        }
        static Data_t *FromWide(const OLECHAR *s, UINT n)
        {
            BSTR w = SysAllocStringLen(s, n);
            if (w == nullptr)
                _com_issue_error(E_OUTOFMEMORY);
            return Adopt(w);
        }
        static Data_t *FromString(const char *s)
        {
            Data_t *p = Adopt(_com_util::ConvertStringToBSTR(s));
            return p;
        }
        char *GetString() const
        {
            if (m_str == nullptr && m_wstr != nullptr)
                m_str = _com_util::ConvertBSTRToString(m_wstr);
            return m_str;
        }
        void AddRef() noexcept { m_RefCount.fetch_add(1, std::memory_order_relaxed); }
        unsigned long Release() noexcept
        {
            unsigned long n = m_RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (n == 0)
                delete this;
            return n;
        }
        unsigned long RefCount() const noexcept { return m_RefCount.load(std::memory_order_acquire); }
    };

    void _AddRef() noexcept
    {
        if (m_Data)
            m_Data->AddRef();
    }
    void _Free() noexcept
    {
        if (m_Data) {
            Data_t *p = m_Data;
            m_Data = nullptr;
            p->Release();
        }
    }
    /* A null string compares equal to an empty one. */
    int _Compare(const _bstr_t &s) const noexcept
    {
        if (m_Data == s.m_Data)
            return 0;
        BSTR a = m_Data ? m_Data->m_wstr : nullptr;
        BSTR b = s.m_Data ? s.m_Data->m_wstr : nullptr;
        UINT la = SysStringLen(a), lb = SysStringLen(b);
        UINT n = la < lb ? la : lb;
        for (UINT i = 0; i < n; ++i)
            if (a[i] != b[i])
                return a[i] < b[i] ? -1 : 1;
        return la == lb ? 0 : (la < lb ? -1 : 1);
    }

    Data_t *m_Data;
};

#endif /* NV_COMUTIL_H */
