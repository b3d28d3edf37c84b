/* Part of the application framework classes; everything is in afx.h. */
#ifndef NV_AFXEXT_H
#define NV_AFXEXT_H
#include "afx.h"
#endif

