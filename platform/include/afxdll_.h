/* Part of the application framework classes; everything is in afx.h. */
#ifndef NV_AFXDLL__H
#define NV_AFXDLL__H
#include "afx.h"
#endif

