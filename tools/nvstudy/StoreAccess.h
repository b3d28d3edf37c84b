// Getting a study data store object for the tool: the class registered in
// the registry when there is one, else the store module beside the tool
// (<bin>/../lib/nvdatastore.so) loaded directly. Called on the main thread
// after CoInitialize.
#ifndef NVSTUDY_STORE_ACCESS_H
#define NVSTUDY_STORE_ACCESS_H

#include <NvDataStore.h>

#include <string>

namespace nvstudy {

// S_OK and *ppStore set (the caller releases it), or a failure with a line
// of text in *pWhy.
HRESULT CreateDataStore(INvDataStore **ppStore, std::string *pWhy);

} // namespace nvstudy

#endif
