/* OLE: the COM runtime and automation types. */
#pragma once
#include "objbase.h"
#include "oleauto.h"
