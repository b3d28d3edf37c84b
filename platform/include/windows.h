/* The Windows shapes this platform layer offers, in one include. */
#ifndef NV_WINDOWS_H
#define NV_WINDOWS_H

#include "windef.h"
#include "winerror.h"
#include "guiddef.h"
#include "winbase.h"
#include "winreg.h"
#include "nvcrt.h"
#include "unknwn.h"
#include "objbase.h"
#include "oleauto.h"

#endif /* NV_WINDOWS_H */
