// The system components served by nvdshow.so (private to the module).
#ifndef NV_DSHOW_SYSTEM_H
#define NV_DSHOW_SYSTEM_H

#include "streams.h"
#include "nvfilterenum.h"

CUnknown *CreateFilterGraph(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateFilterMapper(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateSystemClock(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateFilterEnumerator(LPUNKNOWN pUnk, HRESULT *phr);

/* Runs a COM method's body; running out of memory inside it becomes the
 * method's HRESULT instead of an exception through the interface. */
template <class F> HRESULT NvNoThrow(F f) noexcept
{
    try {
        return f();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

#endif
