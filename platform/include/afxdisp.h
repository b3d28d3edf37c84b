/* Part of the application framework classes; everything is in afx.h. */
#ifndef NV_AFXDISP_H
#define NV_AFXDISP_H
#include "afx.h"
#endif

