/* Part of the application framework classes; everything is in afx.h. */
#ifndef NV_AFXOLE_H
#define NV_AFXOLE_H
#include "afx.h"
#endif

