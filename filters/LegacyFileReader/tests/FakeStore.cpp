// A study data store for the reader's tests: an in-process server that
// offers the store's interfaces over a small study held in memory, and that
// fails the call the test names.
//
// The study (FakeStore.h has its numbers): one channel box; four channels
// in directory order: wave "C3" (EEG), wave "X1" (a wave type the reader
// does not stream), a point channel "P1", wave "SpO2" (O2); one timer of
// 100 samples per second; one recorded range of kFakeStamps samples. Value
// of directory channel c at stamp s: c * 1000 + s.
//
// Set when a store object is created, from the environment:
//   NV_FAKESTORE_FAIL  "Call[@n][=hr]": the named call (FakeStore.h lists
//                      the names) answers hr (hex, default E_FAIL) with its
//                      outputs left empty, on its n-th call only when @n is
//                      given, else on every call. hr 0 or 1 gives S_OK or
//                      S_FALSE with empty outputs.
//   NV_FAKESTORE_LOG   a file that gets one line per call: its name, and
//                      for OpenDataStore the four paths.
//   NV_FAKESTORE_BIAS  the study zone's bias in minutes (UTC = local +
//                      bias), instead of one hour east.
//   NV_FAKESTORE_FIRST the stamp at which the recorded range (and so the
//                      study) starts, default 0; it still ends at the last
//                      stamp.
// The server is registered by the tests themselves; DllRegisterServer does
// nothing. Objects are never shared between threads.
#include "FakeStore.h"

#include "NvDataStore.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// ---- failure and call log ----

struct CConfig {
    std::string failName;
    int failCall = 0; // 0: every call
    HRESULT failHr = E_FAIL;
    std::string logPath;
    TIME_ZONE_INFORMATION zone = FakeStudyTimeZone();
    LONG firstStamp = 0;
    std::map<std::string, int> calls;
};

std::mutex g_lock;
CConfig g_config;

void ReadConfig()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_config = CConfig();
    if (const char *log = getenv("NV_FAKESTORE_LOG"))
        g_config.logPath = log;
    if (const char *bias = getenv("NV_FAKESTORE_BIAS"))
        g_config.zone.Bias = atoi(bias);
    if (const char *first = getenv("NV_FAKESTORE_FIRST"))
        g_config.firstStamp = atoi(first);
    const char *fail = getenv("NV_FAKESTORE_FAIL");
    if (!fail || !*fail)
        return;
    std::string rule = fail;
    const size_t eq = rule.find('=');
    if (eq != std::string::npos) {
        g_config.failHr = static_cast<HRESULT>(strtoul(rule.c_str() + eq + 1, nullptr, 16));
        rule.resize(eq);
    }
    const size_t at = rule.find('@');
    if (at != std::string::npos) {
        g_config.failCall = atoi(rule.c_str() + at + 1);
        rule.resize(at);
    }
    g_config.failName = rule;
}

// Logs the call and answers whether it fails, with *phr its result.
bool Fails(const char *name, HRESULT *phr, const std::string &detail = std::string())
{
    std::lock_guard<std::mutex> lock(g_lock);
    const int n = ++g_config.calls[name];
    if (!g_config.logPath.empty()) {
        if (FILE *f = fopen(g_config.logPath.c_str(), "a")) {
            fprintf(f, "%s%s%s\n", name, detail.empty() ? "" : " ", detail.c_str());
            fclose(f);
        }
    }
    if (g_config.failName != name || (g_config.failCall != 0 && g_config.failCall != n))
        return false;
    *phr = g_config.failHr;
    return true;
}

#define FAKE_CALL(name)                                                                                        \
    do {                                                                                                       \
        HRESULT hrFail_ = S_OK;                                                                                \
        if (Fails(name, &hrFail_))                                                                             \
            return hrFail_;                                                                                    \
    } while (0)

// ---- objects ----

// Reference counting shared by every interface of one object.
class CObject
{
public:
    virtual ~CObject() = default;
    ULONG DoAddRef() { return static_cast<ULONG>(++m_refs); }
    ULONG DoRelease()
    {
        const long n = --m_refs;
        if (n == 0)
            delete this;
        return static_cast<ULONG>(n);
    }

private:
    std::atomic<long> m_refs{1};
};

#define FAKE_IUNKNOWN                                                                                          \
    ULONG AddRef() override { return DoAddRef(); }                                                             \
    ULONG Release() override { return DoRelease(); }

template <class I> HRESULT Hand(I *p, void **ppv)
{
    p->AddRef();
    *ppv = p;
    return S_OK;
}

// An object of one interface.
template <class I, const IID *piid> class CSingle : public I, public CObject
{
public:
    FAKE_IUNKNOWN
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == *piid)
            return Hand(static_cast<I *>(this), ppv);
        return E_NOINTERFACE;
    }
};

// An enumerator over elements; interface elements are AddRef'ed when handed out.
template <class I, const IID *piid, class E> class CEnum : public CSingle<I, piid>
{
public:
    CEnum(const char *nextName, const char *resetName, std::vector<E> items)
        : m_next(nextName), m_reset(resetName), m_items(std::move(items))
    {
    }
    ~CEnum() override
    {
        if constexpr (std::is_pointer_v<E>)
            for (E p : m_items)
                p->Release();
    }
    HRESULT raw_Next(ULONG celt, E *pElements, ULONG *pFetched) override
    {
        if (pFetched)
            *pFetched = 0;
        if (pElements && celt > 0)
            pElements[0] = E{};
        FAKE_CALL(m_next);
        ULONG n = 0;
        while (n < celt && m_pos < m_items.size()) {
            pElements[n] = m_items[m_pos++];
            if constexpr (std::is_pointer_v<E>)
                pElements[n]->AddRef();
            ++n;
        }
        if (pFetched)
            *pFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT raw_Skip(ULONG celt) override
    {
        m_pos += celt;
        return m_pos <= m_items.size() ? S_OK : S_FALSE;
    }
    HRESULT raw_Reset() override
    {
        FAKE_CALL(m_reset);
        m_pos = 0;
        return S_OK;
    }
    HRESULT raw_Clone(I **ppEnum) override
    {
        if (ppEnum)
            *ppEnum = nullptr;
        return E_NOTIMPL;
    }

private:
    const char *m_next;
    const char *m_reset;
    std::vector<E> m_items;
    size_t m_pos = 0;
};

const LONGLONG kPeriod = 10000000LL / static_cast<LONGLONG>(kFakeRate);

LONG StampOf(LONGLONG time, HRESULT *phr)
{
    *phr = S_OK;
    if (time < kFakeStartMTime) {
        *phr = S_FALSE;
        return 0;
    }
    const LONGLONG k = (time - kFakeStartMTime) / kPeriod;
    if (k > kFakeStamps - 1) {
        *phr = S_FALSE;
        return kFakeStamps - 1;
    }
    return static_cast<LONG>(k);
}

class CChannel : public INvChannel,
                 public INvWaveChannel,
                 public IReadNvLegacyChannel,
                 public INvChannelDescription,
                 public INvPointChannel,
                 public IReadNvPointChannel,
                 public CObject
{
public:
    CChannel(int index, const GUID &type, const GUID &waveType, const char *label)
        : m_index(index), m_type(type), m_waveType(waveType), m_label(label)
    {
    }
    FAKE_IUNKNOWN
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        const bool point = m_type == NV_CHANNELTYPE_POINT;
        if (riid == IID_IUnknown || riid == IID_INvChannel)
            return Hand(static_cast<INvChannel *>(this), ppv);
        if (riid == IID_INvWaveChannel && !point)
            return Query("QueryInterface(INvWaveChannel)", static_cast<INvWaveChannel *>(this), ppv);
        if (riid == IID_IReadNvLegacyChannel)
            return Query("QueryInterface(IReadNvLegacyChannel)", static_cast<IReadNvLegacyChannel *>(this), ppv);
        if (riid == IID_INvChannelDescription)
            return Query("QueryInterface(INvChannelDescription)", static_cast<INvChannelDescription *>(this), ppv);
        if (riid == IID_INvPointChannel && point)
            return Query("QueryInterface(INvPointChannel)", static_cast<INvPointChannel *>(this), ppv);
        if (riid == IID_IReadNvPointChannel && point)
            return Query("QueryInterface(IReadNvPointChannel)", static_cast<IReadNvPointChannel *>(this), ppv);
        return E_NOINTERFACE;
    }

    HRESULT raw_get_ChannelType(GUID *pType) override
    {
        *pType = GUID_NULL;
        FAKE_CALL("INvChannel::get_ChannelType");
        *pType = m_type;
        return S_OK;
    }
    HRESULT raw_get_WaveType(GUID *pType) override
    {
        FAKE_CALL("INvWaveChannel::get_WaveType");
        *pType = m_waveType;
        return S_OK;
    }
    // Both the wave and the point interface name it; one body serves both.
    HRESULT raw_get_SamplingFreq(double *pRate) override
    {
        FAKE_CALL("INvWaveChannel::get_SamplingFreq");
        *pRate = kFakeRate;
        return S_OK;
    }
    HRESULT raw_EnumMTimeRanges(IEnumMTimeRanges **ppEnum) override
    {
        *ppEnum = nullptr;
        FAKE_CALL("IReadNvLegacyChannel::EnumMTimeRanges");
        LONG first;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            first = g_config.firstStamp;
        }
        *ppEnum = new CEnum<IEnumMTimeRanges, &IID_IEnumMTimeRanges, MTimeRange>(
            "IEnumMTimeRanges::Next", "IEnumMTimeRanges::Reset",
            {{kFakeStartMTime + first * kPeriod, kFakeStartMTime + (kFakeStamps - 1) * kPeriod}});
        return S_OK;
    }
    HRESULT raw_SeekToReadStamp(LONG stamp) override
    {
        HRESULT hr = S_OK;
        if (Fails("IReadNvLegacyChannel::SeekToReadStamp", &hr, std::to_string(stamp)))
            return hr;
        if (stamp < 0 || stamp > kFakeStamps)
            return E_INVALIDARG;
        m_pos = stamp;
        return S_OK;
    }
    HRESULT raw_ReadStampedValues(LONG count, StampedValue *pValues, LONG *pRead) override
    {
        if (pRead)
            *pRead = 0;
        FAKE_CALL("IReadNvLegacyChannel::ReadStampedValues");
        if (count < 0 || (count > 0 && !pValues))
            return E_INVALIDARG;
        const bool point = m_type == NV_CHANNELTYPE_POINT;
        LONG n = 0;
        while (!point && n < count && m_pos < kFakeStamps) {
            StampedValue v{};
            v.stamp = m_pos;
            v.value = static_cast<float>(m_index * 1000 + m_pos);
            pValues[n++] = v;
            ++m_pos;
        }
        if (pRead)
            *pRead = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT raw_get_ChannelIndex(LONG *pIndex) override
    {
        *pIndex = m_index;
        return S_OK;
    }
    HRESULT raw_get_BoxIndex(LONG *pIndex) override
    {
        *pIndex = 0;
        return S_OK;
    }
    HRESULT raw_get_Label(BSTR *pLabel) override
    {
        *pLabel = nullptr;
        FAKE_CALL("INvChannelDescription::get_Label");
        *pLabel = _bstr_t(m_label).Detach();
        return S_OK;
    }
    HRESULT raw_get_PointCount(LONG *pCount) override
    {
        *pCount = 0;
        return S_OK;
    }
    HRESULT raw_GetPoint(LONG, StampedValue *) override { return E_INVALIDARG; }
    HRESULT raw_FindPoint(LONG, LONG *pIndex) override
    {
        *pIndex = 0;
        return S_OK;
    }

private:
    HRESULT Query(const char *name, IUnknown *p, void **ppv)
    {
        HRESULT hr = S_OK;
        if (Fails(name, &hr))
            return FAILED(hr) ? hr : E_NOINTERFACE;
        p->AddRef();
        *ppv = p;
        return S_OK;
    }

    int m_index;
    GUID m_type;
    GUID m_waveType;
    const char *m_label;
    LONG m_pos = 0;
};

class CTimer : public INvChanTimer, public INvLegacyChanTimeConverter, public CObject
{
public:
    FAKE_IUNKNOWN
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_INvChanTimer)
            return Hand(static_cast<INvChanTimer *>(this), ppv);
        if (riid == IID_INvLegacyChanTimeConverter) {
            HRESULT hr = S_OK;
            if (Fails("QueryInterface(INvLegacyChanTimeConverter)", &hr))
                return FAILED(hr) ? hr : E_NOINTERFACE;
            return Hand(static_cast<INvLegacyChanTimeConverter *>(this), ppv);
        }
        return E_NOINTERFACE;
    }
    HRESULT raw_get_SamplingFreq(double *pRate) override
    {
        *pRate = kFakeRate;
        return S_OK;
    }
    HRESULT raw_get_StampCount(LONG *pCount) override
    {
        *pCount = kFakeStamps;
        return S_OK;
    }
    HRESULT raw_MTimeToSamplestamp(LONGLONG time, LONG *pStamp) override
    {
        *pStamp = 0;
        FAKE_CALL("INvLegacyChanTimeConverter::MTimeToSamplestamp");
        HRESULT hr = S_OK;
        *pStamp = StampOf(time, &hr);
        return hr;
    }
    HRESULT raw_SamplestampToCTime(LONG stamp, LONGLONG *pTime) override
    {
        *pTime = 0;
        FAKE_CALL("INvLegacyChanTimeConverter::SamplestampToCTime");
        if (stamp < 0 || stamp >= kFakeStamps)
            return E_INVALIDARG;
        *pTime = (kFakeStartMTime + stamp * kPeriod) / 10000000LL - 11644473600LL;
        return S_OK;
    }
    HRESULT raw_SamplestampToMTime(LONG stamp, LONGLONG *pTime) override
    {
        *pTime = 0;
        if (stamp < 0 || stamp >= kFakeStamps)
            return E_INVALIDARG;
        *pTime = kFakeStartMTime + stamp * kPeriod;
        return S_OK;
    }
};

class CDirectory : public CSingle<INvChannelDirectory, &IID_INvChannelDirectory>
{
public:
    HRESULT raw_get_StartMTime(LONGLONG *pStart) override
    {
        *pStart = 0;
        FAKE_CALL("INvChannelDirectory::get_StartMTime");
        std::lock_guard<std::mutex> lock(g_lock);
        *pStart = kFakeStartMTime + g_config.firstStamp * kPeriod; // the first range's start
        return S_OK;
    }
    HRESULT raw_EnumAllChannels(IEnumNvChannels **ppEnum) override
    {
        *ppEnum = nullptr;
        FAKE_CALL("INvChannelDirectory::EnumAllChannels");
        std::vector<INvChannel *> channels = {
            new CChannel(0, NV_CHANNELTYPE_WAVE, kFakeEegType, "C3"),
            new CChannel(1, NV_CHANNELTYPE_WAVE, kFakeOddType, "X1"),
            new CChannel(2, NV_CHANNELTYPE_POINT, GUID_NULL, "P1"),
            new CChannel(3, NV_CHANNELTYPE_WAVE, kFakeO2Type, "SpO2"),
        };
        *ppEnum = new CEnum<IEnumNvChannels, &IID_IEnumNvChannels, INvChannel *>("IEnumNvChannels::Next",
                                                                                 "IEnumNvChannels::Reset", channels);
        return S_OK;
    }
};

class CBox : public CSingle<INvChannelBox, &IID_INvChannelBox>
{
public:
    HRESULT raw_get_BoxType(GUID *pType) override
    {
        FAKE_CALL("INvChannelBox::get_BoxType");
        *pType = kFakeBoxType;
        return S_OK;
    }
    HRESULT raw_get_Name(BSTR *pName) override
    {
        *pName = _bstr_t("Box").Detach();
        return S_OK;
    }
};

class CBoxDir : public CSingle<INvChannelBoxDir, &IID_INvChannelBoxDir>
{
public:
    HRESULT raw_EnumChannelBoxes(IEnumNvChannelBoxes **ppEnum) override
    {
        *ppEnum = nullptr;
        FAKE_CALL("INvChannelBoxDir::EnumChannelBoxes");
        *ppEnum = new CEnum<IEnumNvChannelBoxes, &IID_IEnumNvChannelBoxes, INvChannelBox *>(
            "IEnumNvChannelBoxes::Next", "IEnumNvChannelBoxes::Reset", {new CBox});
        return S_OK;
    }
};

class CHeader : public CSingle<INvStoreHeader, &IID_INvStoreHeader>
{
public:
    HRESULT raw_get_StudyTimeZoneInfo(TIME_ZONE_INFORMATION *pZone) override
    {
        // A failing call may leave half a zone behind.
        memset(pZone, 0x5A, sizeof *pZone);
        FAKE_CALL("INvStoreHeader::get_StudyTimeZoneInfo");
        std::lock_guard<std::mutex> lock(g_lock);
        *pZone = g_config.zone;
        return S_OK;
    }
};

class CTimerDir : public CSingle<INvChanTimerDir, &IID_INvChanTimerDir>
{
public:
    HRESULT raw_EnumChanTimers(IEnumNvChanTimers **ppEnum) override
    {
        *ppEnum = nullptr;
        FAKE_CALL("INvChanTimerDir::EnumChanTimers");
        *ppEnum = new CEnum<IEnumNvChanTimers, &IID_IEnumNvChanTimers, INvChanTimer *>(
            "IEnumNvChanTimers::Next", "IEnumNvChanTimers::Reset", {static_cast<INvChanTimer *>(new CTimer)});
        return S_OK;
    }
};

class CStore : public INvDataStore, public CObject
{
public:
    FAKE_IUNKNOWN
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown)
            return Hand(static_cast<INvDataStore *>(this), ppv);
        if (riid == IID_INvDataStore) {
            HRESULT hr = S_OK;
            if (Fails("QueryInterface(INvDataStore)", &hr))
                return FAILED(hr) ? hr : E_NOINTERFACE;
            return Hand(static_cast<INvDataStore *>(this), ppv);
        }
        return E_NOINTERFACE;
    }
    HRESULT raw_OpenDataStore(LONG nFiles, BSTR *paths, LONG flags) override
    {
        std::string detail;
        for (LONG i = 0; paths && i < nFiles; ++i)
            detail += std::string(i ? "|" : "") + static_cast<const char *>(_bstr_t(paths[i], true));
        HRESULT hr = S_OK;
        if (Fails("INvDataStore::OpenDataStore", &hr, detail))
            return hr;
        if (nFiles != 4 || !paths || flags != 0)
            return E_INVALIDARG;
        m_open = true;
        return S_OK;
    }
    HRESULT raw_CreateDataClass(REFIID riid, IUnknown **ppObject) override
    {
        *ppObject = nullptr;
        const char *name = riid == IID_INvChannelDirectory ? "INvDataStore::CreateDataClass(INvChannelDirectory)"
                           : riid == IID_INvChannelBoxDir  ? "INvDataStore::CreateDataClass(INvChannelBoxDir)"
                           : riid == IID_INvStoreHeader    ? "INvDataStore::CreateDataClass(INvStoreHeader)"
                           : riid == IID_INvChanTimerDir   ? "INvDataStore::CreateDataClass(INvChanTimerDir)"
                                                           : "INvDataStore::CreateDataClass";
        FAKE_CALL(name);
        if (!m_open)
            return NV_E_STORE_NOT_OPEN;
        if (riid == IID_INvChannelDirectory)
            *ppObject = static_cast<INvChannelDirectory *>(new CDirectory);
        else if (riid == IID_INvChannelBoxDir)
            *ppObject = static_cast<INvChannelBoxDir *>(new CBoxDir);
        else if (riid == IID_INvStoreHeader)
            *ppObject = static_cast<INvStoreHeader *>(new CHeader);
        else if (riid == IID_INvChanTimerDir)
            *ppObject = static_cast<INvChanTimerDir *>(new CTimerDir);
        else
            return E_NOINTERFACE;
        return S_OK;
    }
    HRESULT raw_CloseDataStore() override
    {
        FAKE_CALL("INvDataStore::CloseDataStore");
        const bool wasOpen = m_open;
        m_open = false;
        return wasOpen ? S_OK : S_FALSE;
    }

private:
    bool m_open = false;
};

class CFactory : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter)
            return CLASS_E_NOAGGREGATION;
        ReadConfig();
        FAKE_CALL("IClassFactory::CreateInstance");
        CStore *pStore = new CStore;
        const HRESULT hr = pStore->QueryInterface(riid, ppv);
        pStore->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

CFactory g_factory;

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_NvDataStore)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// Objects may outlive any count we could keep cheaply: never unload.
extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    return S_FALSE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    return S_OK;
}
