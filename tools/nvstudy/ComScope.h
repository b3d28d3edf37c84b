// COM on the calling thread for one scope: CoInitialize when the object is
// made, CoUninitialize when it goes if that succeeded.
#ifndef NVSTUDY_COM_SCOPE_H
#define NVSTUDY_COM_SCOPE_H

#include <objbase.h>

namespace nvstudy {

class CComScope
{
public:
    CComScope() : m_up(SUCCEEDED(CoInitialize(nullptr))) {}
    ~CComScope()
    {
        if (m_up)
            CoUninitialize();
    }
    CComScope(const CComScope &) = delete;
    CComScope &operator=(const CComScope &) = delete;

private:
    const bool m_up;
};

} // namespace nvstudy

#endif
