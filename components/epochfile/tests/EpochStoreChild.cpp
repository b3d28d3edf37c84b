// A helper process for the epoch store's tests: it loads nvepochstore.so
// directly (no registry) and either holds an epoch file open until its
// standard input ends ("hold"), saves generation after generation of a
// night into it until it is killed ("save FIRST"), makes it as a first
// file under a hidden name with COUNT saves and publishes it ("first FIRST
// COUNT"), reads it COUNT times ("read COUNT"), or holds a reader's lock
// on it with plain SQLite until its standard input ends ("readhold"). It
// reports each step on standard output: "open HR", "saving G", "saved G",
// "published HR", "read HR" for each failed read, "reads done" and
// "reading".
#include "EpochStoreExt.h"

#include <oleauto.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChannels = 4;
constexpr LONG kEpochs = 240;
constexpr LONG kSeconds = 30;

BSTR Text(const std::string &s)
{
    std::u16string w(s.begin(), s.end());
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

template <typename T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

int Save(IEpochStore *store, long first, long count = -1)
{
    IUnknown *rootObject = nullptr;
    if (FAILED(store->get_Root(&rootObject)))
        return 2;
    IEpochFileRoot *root = Query<IEpochFileRoot>(rootObject, IID_IEpochFileRoot);
    IEpochCommit *rootCommit = Query<IEpochCommit>(rootObject, IID_IEpochCommit);
    root->put_EpochSeconds(kSeconds);
    std::vector<IEpochElement *> elements;
    for (int c = 0; c < kChannels; ++c) {
        IEpochElement *e = nullptr;
        BSTR name = Text("channel " + std::to_string(c));
        HRESULT hr = store->OpenElement(7, name, NV_EPOCH_MODE, &e);
        if (FAILED(hr))
            hr = store->CreateElement(7, name, NV_EPOCH_MODE, &e);
        SysFreeString(name);
        if (FAILED(hr))
            return 3;
        elements.push_back(e);
    }
    std::vector<double> values(kEpochs);
    std::vector<SHORT> rows(static_cast<size_t>(kEpochs * kSeconds));
    for (long g = first; count < 0 || g < first + count; ++g) {
        for (IEpochElement *e : elements) {
            IEpochValueStream *v = Query<IEpochValueStream>(e, IID_IEpochValueStream);
            IEpochDetailStream *d = Query<IEpochDetailStream>(e, IID_IEpochDetailStream);
            IEpochCommit *commit = Query<IEpochCommit>(e, IID_IEpochCommit);
            values.assign(values.size(), static_cast<double>(g));
            rows.assign(rows.size(), static_cast<SHORT>(g % 30000));
            LONG n = 0;
            v->Seek(0, NV_EPOCH_SEEK_SET, nullptr);
            v->Write(values.data(), kEpochs, &n);
            d->Seek(0, NV_EPOCH_SEEK_SET, nullptr);
            d->Write(rows.data(), kEpochs * kSeconds, &n);
            commit->Commit();
            commit->Release();
            d->Release();
            v->Release();
        }
        root->put_EpochCount(static_cast<LONG>(g));
        rootCommit->Commit();
        std::printf("saving %ld\n", g);
        std::fflush(stdout);
        HRESULT hr = store->Save();
        std::printf("saved %ld %08X\n", g, static_cast<unsigned>(hr));
        std::fflush(stdout);
        if (FAILED(hr))
            return 4;
    }
    for (IEpochElement *e : elements)
        e->Release();
    rootCommit->Release();
    root->Release();
    rootObject->Release();
    return 0;
}

int Read(IEpochStore *store, const char *path, long count)
{
    BSTR name = Text(path);
    for (long i = 0; i < count; ++i) {
        HRESULT hr = store->Open(name, NV_EPOCH_MODE_READ);
        if (FAILED(hr))
            std::printf("read %08X\n", static_cast<unsigned>(hr));
        store->Close();
    }
    SysFreeString(name);
    std::printf("reads done\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 64;
    if (std::strcmp(argv[2], "readhold") == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(argv[3], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN; SELECT count(*) FROM root;", nullptr, nullptr, nullptr) != SQLITE_OK)
            return 2;
        std::printf("reading\n");
        std::fflush(stdout);
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        sqlite3_close(db);
        return 0;
    }
    void *module = dlopen(argv[1], RTLD_NOW);
    auto get = module ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void **)>(dlsym(module, "DllGetClassObject"))
                      : nullptr;
    IClassFactory *factory = nullptr;
    if (get == nullptr || FAILED(get(CLSID_EpochStore, IID_IClassFactory, reinterpret_cast<void **>(&factory))))
        return 65;
    IEpochStore *store = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IEpochStore, reinterpret_cast<void **>(&store))))
        return 66;
    factory->Release();
    if (std::strcmp(argv[2], "read") == 0 && argc >= 5) {
        const int code = Read(store, argv[3], std::atol(argv[4]));
        store->Release();
        return code;
    }
    BSTR path = Text(argv[3]);
    if (std::strcmp(argv[2], "first") == 0 && argc >= 6) {
        IEpochStoreFile *file = Query<IEpochStoreFile>(store, IID_IEpochStoreFile);
        HRESULT hr = file->CreateHidden(path);
        SysFreeString(path);
        std::printf("open %08X\n", static_cast<unsigned>(hr));
        std::fflush(stdout);
        if (SUCCEEDED(hr) && Save(store, std::atol(argv[4]), std::atol(argv[5])) == 0) {
            hr = file->Publish();
            std::printf("published %08X\n", static_cast<unsigned>(hr));
        } else {
            hr = E_FAIL;
        }
        file->Release();
        store->Release();
        return SUCCEEDED(hr) ? 0 : 1;
    }
    HRESULT hr = store->Open(path, NV_EPOCH_MODE);
    if (hr == STG_E_FILENOTFOUND)
        hr = store->Create(path, NV_EPOCH_MODE);
    SysFreeString(path);
    std::printf("open %08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    if (FAILED(hr))
        return 1;
    if (std::strcmp(argv[2], "hold") == 0) {
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        store->Release();
        return 0;
    }
    if (std::strcmp(argv[2], "save") == 0 && argc >= 5)
        return Save(store, std::atol(argv[4]));
    return 64;
}
