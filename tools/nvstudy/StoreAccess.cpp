// Creating the study data store object.
#include "StoreAccess.h"

#include <StudyGraph.h>
#include <StudyWriter.h>
#include <oleauto.h>

#include <dlfcn.h>

#include <cstdio>

namespace nvstudy {

HRESULT CreateDataStore(INvDataStore **ppStore, std::string *pWhy)
{
    *ppStore = nullptr;
    // Where the hive names another build's data store, this build's serves.
    std::string note;
    HRESULT hr = nvhost::UseOwnModules(nvhost::kNeedDataStore, &note, pWhy);
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    if (FAILED(hr))
        return hr;
    hr = CoCreateInstance(CLSID_NvDataStore, nullptr, CLSCTX_INPROC_SERVER, IID_INvDataStore,
                                  reinterpret_cast<void **>(ppStore));
    if (SUCCEEDED(hr) && *ppStore != nullptr)
        return S_OK;
    *ppStore = nullptr;

    // Not registered (or not loadable from where the registry says): the
    // module of this build. It stays loaded for the life of the process.
    const std::string path = nvhost::LibraryBesideProgram("nvdatastore.so");
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        *pWhy = "cannot load the study data store " + path + ": " + dlerror();
        return REGDB_E_CLASSNOTREG;
    }
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        *pWhy = path + " is not a COM module";
        return E_FAIL;
    }
    IClassFactory *pFactory = nullptr;
    hr = getClassObject(CLSID_NvDataStore, IID_IClassFactory, reinterpret_cast<void **>(&pFactory));
    if (SUCCEEDED(hr) && pFactory != nullptr) {
        hr = pFactory->CreateInstance(nullptr, IID_INvDataStore, reinterpret_cast<void **>(ppStore));
        pFactory->Release();
    }
    if (FAILED(hr) || *ppStore == nullptr) {
        *ppStore = nullptr;
        *pWhy = "the study data store cannot be created";
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

namespace {

// One reference, released when it goes.
template <class T> struct CHeld {
    T *p = nullptr;
    ~CHeld()
    {
        if (p)
            p->Release();
    }
    T **Out() { return &p; }
    void **OutVoid() { return reinterpret_cast<void **>(&p); }
};

std::string Utf8(BSTR text)
{
    if (!text)
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

std::string HrText(HRESULT hr)
{
    nvhost::TraceFailure(NvDataStoreErrorText(hr), hr);
    return NvDataStoreErrorText(hr);
}

HRESULT OpenStudyFiles(INvDataStore *store, const std::string &base)
{
    static const char *const kFiles[4] = {".eeg", ".erd", ".etc", ".snc"};
    BSTR paths[4] = {};
    HRESULT hr = S_OK;
    for (int i = 0; i < 4 && SUCCEEDED(hr); ++i) {
        const std::string path = base + kFiles[i];
        const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
        paths[i] = n > 0 ? SysAllocStringLen(nullptr, static_cast<UINT>(n - 1)) : nullptr;
        if (paths[i] == nullptr)
            hr = n > 0 ? E_OUTOFMEMORY : E_INVALIDARG;
        else
            MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, paths[i], n);
    }
    if (SUCCEEDED(hr))
        hr = store->raw_OpenDataStore(4, paths, NV_OPEN_DEFAULT);
    for (BSTR b : paths)
        SysFreeString(b);
    return hr;
}

HRESULT ListWaveChannels(const std::string &base, std::vector<StudyWaveChannel> *pChannels, std::string *pWhy)
{
    pChannels->clear();
    CHeld<INvDataStore> store;
    HRESULT hr = CreateDataStore(store.Out(), pWhy);
    if (FAILED(hr))
        return hr;
    hr = OpenStudyFiles(store.p, base);
    if (FAILED(hr)) {
        *pWhy = base + ": the study's channels cannot be read";
        return hr;
    }
    CHeld<INvChannelDirectory> dir;
    CHeld<IEnumNvChannels> channels;
    hr = store.p->raw_CreateDataClass(IID_INvChannelDirectory, reinterpret_cast<IUnknown **>(dir.Out()));
    if (SUCCEEDED(hr) && dir.p)
        hr = dir.p->raw_EnumAllChannels(channels.Out());
    for (; SUCCEEDED(hr) && channels.p;) {
        CHeld<INvChannel> channel;
        ULONG fetched = 0;
        if (channels.p->raw_Next(1, channel.Out(), &fetched) != S_OK || fetched != 1)
            break;
        GUID type = GUID_NULL;
        if (FAILED(channel.p->raw_get_ChannelType(&type)) || type != NV_CHANNELTYPE_WAVE)
            continue;
        StudyWaveChannel c = {std::string(), GUID_NULL};
        CHeld<INvWaveChannel> wave;
        if (SUCCEEDED(channel.p->QueryInterface(IID_INvWaveChannel, wave.OutVoid())) && wave.p)
            wave.p->raw_get_WaveType(&c.waveType);
        CHeld<INvChannelDescription> desc;
        if (SUCCEEDED(channel.p->QueryInterface(IID_INvChannelDescription, desc.OutVoid())) && desc.p) {
            BSTR label = nullptr;
            if (SUCCEEDED(desc.p->raw_get_Label(&label)))
                c.label = Utf8(label);
            SysFreeString(label);
        }
        pChannels->push_back(c);
    }
    store.p->raw_CloseDataStore();
    if (FAILED(hr))
        *pWhy = base + ": the study's channels cannot be read";
    return FAILED(hr) ? hr : S_OK;
}

} // namespace nvstudy
