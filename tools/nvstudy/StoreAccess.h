// Getting a study data store object for the tool: the class registered in
// the registry when there is one, else the store module beside the tool
// (<bin>/../lib/nvdatastore.so) loaded directly. Called on the main thread
// after CoInitialize.
#ifndef NVSTUDY_STORE_ACCESS_H
#define NVSTUDY_STORE_ACCESS_H

#include <NvDataStore.h>

#include <string>
#include <vector>

namespace nvstudy {

struct StudyWaveChannel {
    std::string label; // UTF-8
    GUID waveType;
};

// The data store's words for hr (its code goes to the trace).
std::string HrText(HRESULT hr);

// S_OK and *ppStore set (the caller releases it), or a failure with a line
// of text in *pWhy.
HRESULT CreateDataStore(INvDataStore **ppStore, std::string *pWhy);

// Opens the study at base in store: its files base.eeg, .erd, .etc and .snc,
// the paths in the ANSI code page, as the store turns them back. The store's
// result of OpenDataStore (or E_OUTOFMEMORY); the caller words a failure.
HRESULT OpenStudyFiles(INvDataStore *store, const std::string &base);

// The wave channels of the study at base (its files base.eeg, .erd, .etc,
// .snc), in directory order; S_OK, or a failure with a line in *pWhy.
HRESULT ListWaveChannels(const std::string &base, std::vector<StudyWaveChannel> *pChannels, std::string *pWhy);

} // namespace nvstudy

#endif
