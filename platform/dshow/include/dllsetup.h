/* Self-registration helpers that a module's DllRegisterServer and
 * DllUnregisterServer are built from. All run on the caller's thread and
 * report HRESULTs (registry errors as HRESULT_FROM_WIN32).
 *
 * AMovieSetupRegisterServer    writes HKCR\CLSID\{clsid} (default value: the
 *     description) and its server subkey (default value: the module path,
 *     ThreadingModel), as 8-bit strings in the ANSI code page.
 * AMovieSetupUnregisterServer  deletes HKCR\CLSID\{clsid} with everything
 *     below it, depth first; a missing key counts as removed; always S_OK.
 * AMovieSetupRegisterFilter2   registers or unregisters one filter's setup
 *     data with IFilterMapper2 under the default category (unregister from
 *     the default category first, in both directions).
 * NvSetupRegisterFilter2       the same, with the category to register
 *     under and to unregister from (null: the default category).
 * AMovieSetupRegisterFilter    the old IFilterMapper form: unregister, then
 *     when registering the filter with its merit, each pin and pin type.
 * RegisterAllServers           writes (or removes) the server keys of each
 *     catalogue entry, in order, stopping at the first failure.
 * AMovieDllRegisterServer2     the whole routine: module path from g_hInst
 *     (at most 260 8-bit characters), server keys when registering,
 *     CoInitialize, the mapper (IFilterMapper2, else IFilterMapper), each
 *     entry with setup data (0x80070002 counts as S_OK), release,
 *     CoFreeUnusedLibraries, CoUninitialize, server keys removed when
 *     unregistering and nothing failed. NvDllRegisterServer2 does the same
 *     with a category of the module's choice. */
#ifndef NV_DLLSETUP_H
#define NV_DLLSETUP_H

#include "combase.h"

HRESULT AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                  LPCWSTR szThreadingModel = u"Both", LPCWSTR szServerType = u"InprocServer32");
HRESULT AMovieSetupUnregisterServer(CLSID clsServer);
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper2 *pIFM2,
                                   BOOL bRegister);
HRESULT NvSetupRegisterFilter2(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper2 *pIFM2, BOOL bRegister,
                               const CLSID *pclsidCategory);
HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER *const psetupdata, IFilterMapper *pIFM,
                                  BOOL bRegister);
HRESULT RegisterAllServers(LPCWSTR szFileName, BOOL bRegister);
HRESULT AMovieDllRegisterServer2(BOOL bRegister);
HRESULT NvDllRegisterServer2(BOOL bRegister, const CLSID *pclsidCategory);
HRESULT AMovieDllRegisterServer();
HRESULT AMovieDllUnregisterServer();

#endif /* NV_DLLSETUP_H */
