/* Self-registration of nvfilters.so: the server keys of each filter under
 * HKEY_CLASSES_ROOT\CLSID and its entry under the analysis category of the
 * filter mapper. DllRegisterServer and DllUnregisterServer (exported) run on
 * the caller's thread; DllRegisterServer needs COM initialised on it. The
 * helpers are exposed for the module's own use only. */
#ifndef NV_FILTERS_REGISTRATION_H
#define NV_FILTERS_REGISTRATION_H

#include <streams.h>

/* Registers (bRegister TRUE) or unregisters every catalogue entry: server
 * keys, then the mapper entries under COM of its own. */
HRESULT NvRegisterAllServers(BOOL bRegister);

/* Writes CLSID\{clsid} (friendly name), its InprocServer32 (module path)
 * and ThreadingModel "Both". Registry errors -> HRESULT_FROM_WIN32. */
HRESULT NvWriteServerKeys(REFCLSID clsid, LPCWSTR friendlyName, LPCWSTR modulePath);

/* Deletes CLSID\{clsid} with every subkey below it. A key that
 * is not there counts as removed; a registry failure is its HRESULT. */
HRESULT NvRemoveServerKeys(REFCLSID clsid);

#endif /* NV_FILTERS_REGISTRATION_H */
