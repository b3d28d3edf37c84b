/* Private helpers shared by the Win32 units of libnvplatform.so: errno to
 * Win32 error mapping and the handle table behind events and threads.
 * Not installed; any thread. */
#ifndef NV_WIN32_INTERNAL_H
#define NV_WIN32_INTERNAL_H

#include "winbase.h"

#include <string>

namespace nvwin32 __attribute__((visibility("hidden"))) {

// The Win32 error number that best matches a host errno value.
DWORD ErrorFromErrno(int err);

// Sets the last error from errno and returns FALSE, for BOOL results.
BOOL FailFromErrno();

// True when diagnostics to stderr are wanted (NV_TRACE set and not "off"/"0").
bool TraceEnabled();

// This machine's zone in the Windows form (TZ, else /etc/localtime).
// Returns the TIME_ZONE_ID_ code for "now".
DWORD MachineTimeZone(TIME_ZONE_INFORMATION *tzi);

// For a host thread about to run another thread's function: every
// allocated TLS slot of the calling thread reads null again and the last
// error is ERROR_SUCCESS, as on a new thread.
void ClearThreadSlots();

} // namespace nvwin32

#endif
