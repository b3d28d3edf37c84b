/* The data store's objects inside nvdatastore.so. CreateDataStore makes the
 * store object (CLSID_NvDataStore); every other object is handed out by it
 * or by the objects it hands out. The module counts live objects for
 * DllCanUnloadNow.
 *
 * Ownership: an open study (the mapped ".erd" and the parsed ".etc" and
 * ".snc") is shared by the store and every object made from it; it is
 * unmapped when the last of them is released. CloseDataStore marks it
 * closed, after which those objects answer NV_E_STORE_NOT_OPEN.
 * Threads: any; a channel's read position is used by one thread at a time. */
#ifndef NV_DATASTORE_DATASTORE_H
#define NV_DATASTORE_DATASTORE_H

#include "NvDataStore.h"

#include <atomic>

namespace nvds {

/* Objects alive plus server locks. */
extern std::atomic<long> g_moduleRefs;

/* A new store object, asked for riid. */
HRESULT CreateDataStore(REFIID riid, void **ppv);

} // namespace nvds

#endif /* NV_DATASTORE_DATASTORE_H */
