// The system components served by nvdshow.so (private to the module).
#ifndef NV_DSHOW_SYSTEM_H
#define NV_DSHOW_SYSTEM_H

#include "streams.h"
#include "nvfilterenum.h"

CUnknown *CreateFilterGraph(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateFilterMapper(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateSystemClock(LPUNKNOWN pUnk, HRESULT *phr);
CUnknown *CreateFilterEnumerator(LPUNKNOWN pUnk, HRESULT *phr);

#endif
