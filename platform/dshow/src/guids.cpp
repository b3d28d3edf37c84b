// Defines the streaming identifiers once in each module that links the kit.
#define INITGUID
#include "guiddef.h"
#include "strmif.h"
#include "control.h"
#include "nvfilterenum.h"
