/* The host-facing control interfaces of the filter graph: IMediaControl and
 * IMediaEvent / IMediaEventEx, automation-shaped (derived from IDispatch),
 * in their public slot order. Declarations only. C++ only. */
#ifndef NV_CONTROL_H
#define NV_CONTROL_H

#include "strmif.h"

#include "oaidl.h"

typedef LONG OAFilterState;
/* Pointer-sized, so an event handle or window handle passes through an automation integer without
   losing its upper bits on a 64-bit build. */
typedef LONG_PTR OAEVENT;
typedef LONG_PTR OAHWND;

/* Callers reach these methods by vtable slot, after those of IDispatch; moving or inserting one
   would send existing binaries to the wrong method. */
struct IMediaControl : public IDispatch {
    STDMETHOD(Run)() = 0;
    STDMETHOD(Pause)() = 0;
    STDMETHOD(Stop)() = 0;
    STDMETHOD(GetState)(LONG msTimeout, OAFilterState *pfs) = 0;
    STDMETHOD(RenderFile)(BSTR strFilename) = 0;
    STDMETHOD(AddSourceFilter)(BSTR strFilename, IDispatch **ppUnk) = 0;
    STDMETHOD(get_FilterCollection)(IDispatch **ppUnk) = 0;
    STDMETHOD(get_RegFilterCollection)(IDispatch **ppUnk) = 0;
    STDMETHOD(StopWhenReady)() = 0;
};

struct IMediaEvent : public IDispatch {
    STDMETHOD(GetEventHandle)(OAEVENT *hEvent) = 0;
    /* An event obtained here must go back through FreeEventParams with the same code and both
       parameters, since some codes carry a BSTR or interface pointer that would otherwise leak. */
    STDMETHOD(GetEvent)(LONG *lEventCode, LONG_PTR *lParam1, LONG_PTR *lParam2, LONG msTimeout) = 0;
    STDMETHOD(WaitForCompletion)(LONG msTimeout, LONG *pEvCode) = 0;
    STDMETHOD(CancelDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(RestoreDefaultHandling)(LONG lEvCode) = 0;
    STDMETHOD(FreeEventParams)(LONG lEvCode, LONG_PTR lParam1, LONG_PTR lParam2) = 0;
};

struct IMediaEventEx : public IMediaEvent {
    STDMETHOD(SetNotifyWindow)(OAHWND hwnd, LONG lMsg, LONG_PTR lInstanceData) = 0;
    STDMETHOD(SetNotifyFlags)(LONG lNoNotifyFlags) = 0;
    STDMETHOD(GetNotifyFlags)(LONG *lplNoNotifyFlags) = 0;
};
#define AM_MEDIAEVENT_NONOTIFY 0x01

#endif /* NV_CONTROL_H */
