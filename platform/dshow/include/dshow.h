/* Everything a streaming host or filter needs: the Windows shapes, the
 * streaming interfaces, the graph's control interfaces, event codes, status
 * codes and identifiers. */
#ifndef NV_DSHOW_H
#define NV_DSHOW_H

#include "windows.h"
#include "strmif.h"
#include "control.h"
#include "evcode.h"
#include "vfwmsgs.h"
#include "uuids.h"

#endif /* NV_DSHOW_H */
