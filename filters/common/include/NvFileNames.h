/* The file names the module's file filters take and hand back.
 *
 * NvSiblingPath gives the file beside a named one with another extension:
 * the name in the system's ANSI code page (however long: only its parts
 * have limits), its drive, folder and base name, then the extension. A
 * name that cannot be converted is E_INVALIDARG, one with a part longer
 * than the platform allows HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE),
 * never cut. NvCopyFileName hands a held name to a caller as task memory
 * (null and S_OK for no name, E_OUTOFMEMORY when none can be had). Both may
 * throw std::bad_alloc while building a string; any thread may call them. */
#ifndef NV_NVFILENAMES_H
#define NV_NVFILENAMES_H

#include <afx.h>
#include <objbase.h>

#include <string>

HRESULT NvSiblingPath(LPCOLESTR pszFileName, const char *pszExtension, CString &path);
HRESULT NvCopyFileName(const std::u16string &name, LPOLESTR *ppszFileName);

#endif
