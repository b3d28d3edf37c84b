// The epoch store's streaming cost.
//
// BM_SeekWriteValue and BM_SeekWriteRow do what the epoch file writer does
// for one channel and one epoch: Seek to the epoch's position, Write its
// value (8 bytes) or its row of 30 per-second values (60 bytes), cycling
// over a 960-epoch night (8 hours of 30-second epochs) that set-up has
// filled. BM_FloorValue and BM_FloorRow store the same bytes at the same
// positions of a plain std::vector: the floor that "about a memory write"
// is measured against. Each reports time per call (one epoch).
// BM_SaveNight commits and saves 8 channels of that night (rows of 30) in
// one transaction, for scale: it is once per stop, not per epoch.
// BM_OpenNightToRead opens that saved night read-only, as epochs and report
// do: the defensive set-up, the schema check and reading every row, per
// open.
//
// The store is loaded straight through the module's DllGetClassObject, so
// nothing is registered.
#include "EpochStoreExt.h"

#include <benchmark/benchmark.h>

#include <oleauto.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr LONG kEpochs = 960;
constexpr LONG kRow = 30;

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

// A store on a new file in a temporary folder, with one kind-7 channel set
// up over the whole night.
class CNight
{
public:
    CNight()
    {
        char tmpl[] = "/tmp/nvep-bench-XXXXXX";
        m_dir = mkdtemp(tmpl) ? tmpl : "";
        void *module = dlopen(NV_EPOCHSTORE_MODULE, RTLD_NOW);
        auto get = module ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void **)>(dlsym(module, "DllGetClassObject"))
                          : nullptr;
        IClassFactory *factory = nullptr;
        if (get == nullptr || FAILED(get(CLSID_EpochStore, IID_IClassFactory, reinterpret_cast<void **>(&factory))) ||
            FAILED(factory->CreateInstance(nullptr, IID_IEpochStore, reinterpret_cast<void **>(&m_store))))
            return;
        m_factory = factory;
        BSTR path = Text(m_dir + "/night.epo");
        HRESULT hr = m_store->Create(path, NV_EPOCH_MODE);
        SysFreeString(path);
        if (FAILED(hr))
            return;
        m_ok = true;
    }
    ~CNight()
    {
        for (IEpochElement *e : m_elements)
            e->Release();
        if (m_store)
            m_store->Release();
        if (m_factory)
            m_factory->Release();
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    bool Ok() const { return m_ok; }
    IEpochStore *Store() const { return m_store; }
    std::string Path() const { return m_dir + "/night.epo"; }
    // Another store object of the module, no file open.
    IEpochStore *NewStore() const
    {
        IEpochStore *store = nullptr;
        m_factory->CreateInstance(nullptr, IID_IEpochStore, reinterpret_cast<void **>(&store));
        return store;
    }

    // A channel filled the way the writer's set-up fills it.
    IEpochElement *Channel(const std::string &name)
    {
        IEpochElement *e = nullptr;
        BSTR text = Text(name);
        m_store->CreateElement(7, text, NV_EPOCH_MODE, &e);
        SysFreeString(text);
        if (e == nullptr)
            return nullptr;
        m_elements.push_back(e);
        IEpochValueStream *v = Query<IEpochValueStream>(e, IID_IEpochValueStream);
        IEpochDetailStream *d = Query<IEpochDetailStream>(e, IID_IEpochDetailStream);
        const double none = NV_EPOCH_NO_VALUE;
        std::vector<SHORT> row(kRow, NV_EPOCH_FILL_SHORT);
        LONG n = 0;
        for (LONG i = 0; i < kEpochs; ++i) {
            v->Write(&none, 1, &n);
            d->Write(row.data(), kRow, &n);
        }
        v->Release();
        d->Release();
        return e;
    }

private:
    std::string m_dir;
    IEpochStore *m_store = nullptr;
    IClassFactory *m_factory = nullptr;
    std::vector<IEpochElement *> m_elements;
    bool m_ok = false;
};

void BM_SeekWriteValue(benchmark::State &state)
{
    CNight night;
    IEpochElement *e = night.Ok() ? night.Channel("SpO2") : nullptr;
    if (e == nullptr) {
        state.SkipWithError("no epoch store");
        return;
    }
    IEpochValueStream *v = Query<IEpochValueStream>(e, IID_IEpochValueStream);
    double value = 95.0;
    LONG epoch = 0, n = 0;
    LONGLONG at = 0;
    for (auto _ : state) {
        v->Seek(epoch, NV_EPOCH_SEEK_SET, &at);
        v->Write(&value, 1, &n);
        epoch = epoch + 1 == kEpochs ? 0 : epoch + 1;
        value += 1.0;
    }
    v->Release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekWriteValue);

void BM_FloorValue(benchmark::State &state)
{
    std::vector<double> values(kEpochs, NV_EPOCH_NO_VALUE);
    double value = 95.0;
    LONG epoch = 0;
    for (auto _ : state) {
        std::memcpy(&values[static_cast<size_t>(epoch)], &value, sizeof value);
        benchmark::ClobberMemory();
        epoch = epoch + 1 == kEpochs ? 0 : epoch + 1;
        value += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorValue);

void BM_SeekWriteRow(benchmark::State &state)
{
    CNight night;
    IEpochElement *e = night.Ok() ? night.Channel("SpO2 trace") : nullptr;
    if (e == nullptr) {
        state.SkipWithError("no epoch store");
        return;
    }
    IEpochDetailStream *d = Query<IEpochDetailStream>(e, IID_IEpochDetailStream);
    std::vector<SHORT> row(kRow, 97);
    LONG epoch = 0, n = 0;
    LONGLONG at = 0;
    for (auto _ : state) {
        d->Seek(epoch, NV_EPOCH_SEEK_SET, &at);
        d->Write(row.data(), kRow, &n);
        epoch = epoch + 1 == kEpochs ? 0 : epoch + 1;
        ++row[0];
    }
    d->Release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekWriteRow);

void BM_FloorRow(benchmark::State &state)
{
    std::vector<SHORT> rows(static_cast<size_t>(kEpochs * kRow), NV_EPOCH_FILL_SHORT);
    std::vector<SHORT> row(kRow, 97);
    LONG epoch = 0;
    for (auto _ : state) {
        std::memcpy(&rows[static_cast<size_t>(epoch * kRow)], row.data(), kRow * sizeof(SHORT));
        benchmark::ClobberMemory();
        epoch = epoch + 1 == kEpochs ? 0 : epoch + 1;
        ++row[0];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorRow);

void BM_SaveNight(benchmark::State &state)
{
    CNight night;
    std::vector<IEpochElement *> channels;
    for (int c = 0; c < 8 && night.Ok(); ++c)
        channels.push_back(night.Channel("channel " + std::to_string(c)));
    if (!night.Ok() || channels.back() == nullptr) {
        state.SkipWithError("no epoch store");
        return;
    }
    double value = 1.0;
    LONG n = 0;
    for (auto _ : state) {
        // A change to every channel, so that each Save writes all of them.
        for (IEpochElement *e : channels) {
            IEpochValueStream *v = Query<IEpochValueStream>(e, IID_IEpochValueStream);
            IEpochCommit *c = Query<IEpochCommit>(e, IID_IEpochCommit);
            v->Seek(0, NV_EPOCH_SEEK_SET, nullptr);
            v->Write(&value, 1, &n);
            c->Commit();
            c->Release();
            v->Release();
        }
        value += 1.0;
        if (FAILED(night.Store()->Save()))
            state.SkipWithError("Save failed");
    }
}
BENCHMARK(BM_SaveNight)->Unit(benchmark::kMillisecond);

void BM_OpenNightToRead(benchmark::State &state)
{
    CNight night;
    for (int c = 0; c < 8 && night.Ok(); ++c) {
        IEpochElement *e = night.Channel("channel " + std::to_string(c));
        IEpochCommit *commit = e ? Query<IEpochCommit>(e, IID_IEpochCommit) : nullptr;
        if (commit) {
            commit->Commit();
            commit->Release();
        }
    }
    if (!night.Ok() || FAILED(night.Store()->Save()) || FAILED(night.Store()->Close())) {
        state.SkipWithError("no epoch store");
        return;
    }
    BSTR path = Text(night.Path());
    for (auto _ : state) {
        IEpochStore *store = night.NewStore();
        if (store == nullptr || FAILED(store->Open(path, NV_EPOCH_MODE_READ)))
            state.SkipWithError("Open failed");
        if (store) {
            store->Close();
            store->Release();
        }
    }
    SysFreeString(path);
}
BENCHMARK(BM_OpenNightToRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
