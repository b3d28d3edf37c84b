/* Part of the application framework classes; everything is in afx.h. */
#ifndef NV_AFXWIN_H
#define NV_AFXWIN_H
#include "afx.h"
#endif

