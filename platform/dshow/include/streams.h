/* The filter kit: everything a filter module includes. The kit is a static
 * library (nvstrmbase) linked into each module, which keeps a private copy
 * of it; the module defines g_Templates and g_cTemplates (combase.h). */
#ifndef NV_STREAMS_H
#define NV_STREAMS_H

#include "dshow.h"
#include "wxutil.h"
#include "reftime.h"
#include "combase.h"
#include "mtype.h"
#include "amfilter.h"
#include "source.h"
#include "transfrm.h"
#include "renbase.h"
#include "dllsetup.h"

#endif /* NV_STREAMS_H */
