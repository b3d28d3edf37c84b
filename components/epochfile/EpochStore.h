/* The epoch store's COM objects inside nvepochstore.so. CreateEpochStore
 * makes the store object (CLSID_EpochStore); the root and element objects
 * are handed out by it. The module counts live objects for DllCanUnloadNow.
 * Threads: any; the objects of one store serialise on its document. */
#ifndef NV_EPOCHFILE_EPOCHSTORE_H
#define NV_EPOCHFILE_EPOCHSTORE_H

#include "EpochStoreExt.h"

#include <atomic>

namespace nvep {

/* Objects alive plus server locks. */
extern std::atomic<long> g_moduleRefs;

/* A new store object, asked for riid. */
HRESULT CreateEpochStore(REFIID riid, void **ppv);

} // namespace nvep

#endif /* NV_EPOCHFILE_EPOCHSTORE_H */
