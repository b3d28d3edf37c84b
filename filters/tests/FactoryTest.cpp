// The class factory, the filters' COM identities and initial answers, as a
// host sees them through nvfilters.so's exports.
#include "ModuleTestSupport.h"

#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <atomic>

namespace {

struct NamedClass {
    const char *name;
    CLSID clsid;
};
const NamedClass kFilters[] = {
    {"EpochFileWriter", CLSID_NvEpochFileWriter},
    {"AverageFilter", CLSID_NvAverageFilter},
    {"LegacyFileSource", CLSID_NvLegacyFileSource},
};

// {D1B2C3A4-0000-4000-8000-00000000BEEF}: in no catalogue.
constexpr GUID kUnknownClsid = {0xD1B2C3A4, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBE, 0xEF}};

TEST(ClassFactory, DllGetClassObjectAnswers)
{
    struct Case {
        const GUID *clsid;
        const IID *iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_NvEpochFileWriter, &IID_IClassFactory, S_OK},
        {&CLSID_NvAverageFilter, &IID_IClassFactory, S_OK},
        {&CLSID_NvLegacyFileSource, &IID_IClassFactory, S_OK},
        {&CLSID_NvLegacyFileSource, &IID_IUnknown, S_OK},
        {&kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_NvAverageFilter, &IID_IClassFactory2, E_NOINTERFACE},
        {&CLSID_NvAverageFilter, &IID_INvFilter, E_NOINTERFACE},
        // The interface is checked before the class.
        {&kUnknownClsid, &IID_IClassFactory2, E_NOINTERFACE},
    };
    for (const Case &c : cases) {
        void *pv = reinterpret_cast<void *>(1);
        HRESULT hr = Module().DllGetClassObject(*c.clsid, *c.iid, &pv);
        EXPECT_EQ(c.expected, hr) << GuidText(*c.clsid) << " / " << GuidText(*c.iid);
        if (SUCCEEDED(hr)) {
            ASSERT_NE(nullptr, pv);
            ReleaseSlot(pv);
        }
    }
    EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
}

// What a host that knows only the exports and the slot orders does: create
// each filter, find INvFilter and call its eight methods by position.
TEST(ClassFactory, EachFilterAnswersNvFilterBySlot)
{
    for (const NamedClass &f : kFilters) {
        SCOPED_TRACE(f.name);
        void *pFactory = nullptr;
        ASSERT_EQ(S_OK, Module().DllGetClassObject(f.clsid, IID_IClassFactory, &pFactory));
        void *pFilter = nullptr;
        ASSERT_EQ(S_OK, (CallSlot(pFactory, 3, static_cast<IUnknown *>(nullptr), &IID_IBaseFilter, &pFilter)));
        ReleaseSlot(pFactory);
        ASSERT_NE(nullptr, pFilter);
        void *pNv = nullptr;
        ASSERT_EQ(S_OK, (CallSlot(pFilter, 0, &IID_INvFilter, &pNv)));

        LONG v = -1;
        for (int getter : {3, 4, 5, 9}) {
            v = -1;
            EXPECT_EQ(S_OK, (CallSlot(pNv, getter, &v))) << "slot " << getter;
            EXPECT_EQ(0, v) << "slot " << getter;
        }
        const bool isSource = f.clsid == CLSID_NvLegacyFileSource;
        // put_StartStamp, put_CurrentStamp, put_EndStamp, put_ZeroStamp
        const struct {
            int putSlot, getSlot;
            LONG value;
        } puts[] = {{6, 3, 1005}, {7, 4, 1007}, {8, 5, 1009}, {10, 9, 1011}};
        for (const auto &p : puts) {
            EXPECT_EQ(isSource ? S_OK : E_NOTIMPL, (CallSlot(pNv, p.putSlot, p.value))) << "slot " << p.putSlot;
        }
        for (const auto &p : puts) {
            v = -1;
            EXPECT_EQ(S_OK, (CallSlot(pNv, p.getSlot, &v)));
            EXPECT_EQ(isSource ? p.value : 0, v) << "slot " << p.getSlot;
        }
        ReleaseSlot(pNv);
        EXPECT_EQ(0u, ReleaseSlot(pFilter));
    }
    EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
}

TEST(ClassFactory, InterfacesOfEachFilter)
{
    const IID *common[] = {&IID_IUnknown, &IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup,
                           &IID_INvFilter};
    struct Own {
        const IID *iid;
        const GUID *onlyOn; // null: on none
    } own[] = {
        {&IID_INvSummaryFilter, &CLSID_NvAverageFilter},
        {&IID_INvFileSource, &CLSID_NvLegacyFileSource},
        {&IID_IFileSourceFilter, &CLSID_NvLegacyFileSource},
        {&IID_IFileSinkFilter2, &CLSID_NvEpochFileWriter},
        {&IID_IEpochFileWriter, &CLSID_NvEpochFileWriter},
        {&IID_IFileSinkFilter, nullptr}, // the writer answers only the "2" form
        {&IID_IClassFactory, nullptr},
    };
    for (const NamedClass &f : kFilters) {
        SCOPED_TRACE(f.name);
        IBaseFilter *pFilter = CreateFilter(f.clsid);
        ASSERT_NE(nullptr, pFilter);
        for (const IID *iid : common) {
            IUnknown *p = nullptr;
            EXPECT_EQ(S_OK, pFilter->QueryInterface(*iid, reinterpret_cast<void **>(&p))) << GuidText(*iid);
            if (p)
                p->Release();
        }
        for (const Own &o : own) {
            IUnknown *p = nullptr;
            HRESULT expected = o.onlyOn && *o.onlyOn == f.clsid ? S_OK : E_NOINTERFACE;
            EXPECT_EQ(expected, pFilter->QueryInterface(*o.iid, reinterpret_cast<void **>(&p))) << GuidText(*o.iid);
            if (p)
                p->Release();
        }
        CLSID clsid = {};
        EXPECT_EQ(S_OK, pFilter->GetClassID(&clsid));
        EXPECT_EQ(f.clsid, clsid);
        EXPECT_EQ(0u, pFilter->Release());
    }
}

TEST(ClassFactory, AverageFilterStartsWithThirtySecondEpochs)
{
    IBaseFilter *pFilter = CreateFilter(CLSID_NvAverageFilter);
    ASSERT_NE(nullptr, pFilter);
    INvSummaryFilter *pSummary = nullptr;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_INvSummaryFilter, reinterpret_cast<void **>(&pSummary)));
    LONG seconds = 0;
    EXPECT_EQ(S_OK, pSummary->get_EpochLength(&seconds));
    EXPECT_EQ(30, seconds);
    EXPECT_EQ(S_OK, pSummary->put_EpochLength(20));
    EXPECT_EQ(S_OK, pSummary->get_EpochLength(&seconds));
    EXPECT_EQ(20, seconds);
    pSummary->Release();
    pFilter->Release();
}

TEST(ClassFactory, CreateInstanceArguments)
{
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(S_OK, Module().DllGetClassObject(CLSID_NvAverageFilter, IID_IClassFactory,
                                               reinterpret_cast<void **>(&pFactory)));
    EXPECT_EQ(E_POINTER, pFactory->CreateInstance(nullptr, IID_IBaseFilter, nullptr));

    // An outer object that counts the references it is asked for.
    struct Outer : IUnknown {
        std::atomic<int> refs{1};
        std::atomic<int> queries{0};
        STDMETHODIMP QueryInterface(REFIID, void **ppv) override
        {
            ++queries;
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
    } outer;
    void *pv = nullptr;
    EXPECT_EQ(E_NOINTERFACE, pFactory->CreateInstance(&outer, IID_IBaseFilter, &pv));
    EXPECT_EQ(nullptr, pv);

    IUnknown *pInner = nullptr;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void **>(&pInner)));
    INvFilter *pNv = nullptr;
    ASSERT_EQ(S_OK, pInner->QueryInterface(IID_INvFilter, reinterpret_cast<void **>(&pNv)));
    EXPECT_EQ(2, outer.refs.load()) << "the aggregated filter's interfaces count on the outer object";
    pNv->AddRef();
    EXPECT_EQ(3, outer.refs.load());
    pNv->Release();
    pNv->Release();
    EXPECT_EQ(1, outer.refs.load());

    // IBaseFilter too hands its three IUnknown calls to the outer object.
    IBaseFilter *pBase = nullptr;
    ASSERT_EQ(S_OK, pInner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void **>(&pBase)));
    EXPECT_EQ(2, outer.refs.load());
    void *pOther = nullptr;
    EXPECT_EQ(E_NOINTERFACE, pBase->QueryInterface(IID_INvSummaryFilter, &pOther));
    EXPECT_EQ(1, outer.queries.load()) << "IBaseFilter::QueryInterface goes to the outer object";
    pBase->AddRef();
    EXPECT_EQ(3, outer.refs.load());
    pBase->Release();
    pBase->Release();
    EXPECT_EQ(1, outer.refs.load());
    EXPECT_EQ(0u, pInner->Release());
    pFactory->Release();
    EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
}

// An object made for an interface it does not have is deleted again: the
// factory answers E_NOINTERFACE and nothing is left to keep the module.
TEST(ClassFactory, AnObjectWithoutTheAskedInterfaceIsNotLeaked)
{
    for (const NamedClass &f : kFilters) {
        SCOPED_TRACE(f.name);
        IClassFactory *pFactory = nullptr;
        ASSERT_EQ(S_OK, Module().DllGetClassObject(f.clsid, IID_IClassFactory, reinterpret_cast<void **>(&pFactory)));
        void *pv = reinterpret_cast<void *>(1);
        EXPECT_EQ(E_NOINTERFACE, pFactory->CreateInstance(nullptr, IID_IClassFactory, &pv));
        EXPECT_EQ(nullptr, pv);
        pFactory->Release();
        EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
    }
}

TEST(ClassFactory, PinNamesAtRunTime)
{
    struct Case {
        const GUID *clsid;
        std::vector<std::string> pins;
    } cases[] = {
        {&CLSID_NvEpochFileWriter, {"In"}},
        {&CLSID_NvAverageFilter, {"XForm In", "XForm Out"}},
        {&CLSID_NvLegacyFileSource, {"WaveDataOut"}},
    };
    for (const Case &c : cases) {
        IBaseFilter *pFilter = CreateFilter(*c.clsid);
        ASSERT_NE(nullptr, pFilter);
        IEnumPins *pEnum = nullptr;
        ASSERT_EQ(S_OK, pFilter->EnumPins(&pEnum));
        std::vector<std::string> names;
        IPin *pPin = nullptr;
        ULONG fetched = 0;
        while (pEnum->Next(1, &pPin, &fetched) == S_OK && fetched == 1) {
            PIN_INFO info = {};
            EXPECT_EQ(S_OK, pPin->QueryPinInfo(&info));
            std::string name;
            for (int i = 0; info.achName[i]; ++i)
                name += static_cast<char>(info.achName[i]);
            names.push_back(name);
            if (info.pFilter)
                info.pFilter->Release();
            pPin->Release();
        }
        pEnum->Release();
        EXPECT_EQ(c.pins, names) << GuidText(*c.clsid);
        EXPECT_EQ(0u, pFilter->Release());
    }
    EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
}

TEST(ClassFactory, CanUnloadOnlyWithoutObjectsOrLocks)
{
    ASSERT_EQ(S_OK, Module().DllCanUnloadNow());
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(S_OK, Module().DllGetClassObject(CLSID_NvLegacyFileSource, IID_IClassFactory,
                                               reinterpret_cast<void **>(&pFactory)));
    EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
    IBaseFilter *pFilter = nullptr;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&pFilter)));
    pFactory->Release();
    EXPECT_EQ(S_FALSE, Module().DllCanUnloadNow()) << "locked, with a filter";
    pFilter->Release();
    EXPECT_EQ(S_FALSE, Module().DllCanUnloadNow()) << "still locked";

    ASSERT_EQ(S_OK, Module().DllGetClassObject(CLSID_NvLegacyFileSource, IID_IClassFactory,
                                               reinterpret_cast<void **>(&pFactory)));
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    ASSERT_EQ(S_OK, pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&pFilter)));
    pFactory->Release();
    EXPECT_EQ(S_FALSE, Module().DllCanUnloadNow()) << "a filter is alive";
    pFilter->Release();
    EXPECT_EQ(S_OK, Module().DllCanUnloadNow());
}

// Before any study is loaded the source's pin offers the wave data type
// with a format block of zeros (no calibration tree).
TEST(ClassFactory, SourcePinOffersWaveDataBeforeAnyLoad)
{
    IBaseFilter *pFilter = CreateFilter(CLSID_NvLegacyFileSource);
    ASSERT_NE(nullptr, pFilter);
    IPin *pPin = nullptr;
    ASSERT_EQ(S_OK, pFilter->FindPin(u"WaveDataOut", &pPin));
    IEnumMediaTypes *pTypes = nullptr;
    ASSERT_EQ(S_OK, pPin->EnumMediaTypes(&pTypes));
    AM_MEDIA_TYPE *pmt = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, pTypes->Next(1, &pmt, &fetched));
    ASSERT_EQ(1u, fetched);
    EXPECT_EQ(MEDIATYPE_NvWaveData, pmt->majortype);
    EXPECT_EQ(GUID_NULL, pmt->subtype);
    ASSERT_EQ(sizeof(NvWaveFormat), pmt->cbFormat);
    const BYTE zeros[sizeof(NvWaveFormat)] = {};
    EXPECT_EQ(0, memcmp(zeros, pmt->pbFormat, sizeof zeros));
    CoTaskMemFree(pmt->pbFormat);
    if (pmt->pUnk)
        pmt->pUnk->Release();
    CoTaskMemFree(pmt);
    AM_MEDIA_TYPE *pMore = nullptr;
    EXPECT_EQ(S_FALSE, pTypes->Next(1, &pMore, &fetched)) << "exactly one type";
    pTypes->Release();
    pPin->Release();
    pFilter->Release();
}

// Load and GetCurFile of both file filters: argument checks and the name
// they report before anything was named.
TEST(ClassFactory, FileInterfacesBeforeAnyFile)
{
    IBaseFilter *pSource = CreateFilter(CLSID_NvLegacyFileSource);
    IBaseFilter *pWriter = CreateFilter(CLSID_NvEpochFileWriter);
    ASSERT_TRUE(pSource && pWriter);
    IFileSourceFilter *pLoad = nullptr;
    IFileSinkFilter2 *pSink = nullptr;
    ASSERT_EQ(S_OK, pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&pLoad)));
    ASSERT_EQ(S_OK, pWriter->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void **>(&pSink)));

    EXPECT_EQ(E_POINTER, pLoad->Load(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, pLoad->GetCurFile(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, pSink->SetFileName(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, pSink->GetCurFile(nullptr, nullptr));
    LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(S_OK, pLoad->GetCurFile(&name, nullptr));
    EXPECT_EQ(nullptr, name);
    name = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(S_OK, pSink->GetCurFile(&name, nullptr));
    EXPECT_EQ(nullptr, name);

    pSink->Release();
    pLoad->Release();
    pWriter->Release();
    pSource->Release();
}

// The filters give no setup data of their own: IAMovieSetup does nothing.
class MovieSetupTest : public TempHiveTest
{
};

TEST_F(MovieSetupTest, RegisterAndUnregisterAnswerSFalse)
{
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    const std::string before = HiveText();
    for (const NamedClass &f : kFilters) {
        SCOPED_TRACE(f.name);
        IBaseFilter *pFilter = CreateFilter(f.clsid);
        ASSERT_NE(nullptr, pFilter);
        IAMovieSetup *pSetup = nullptr;
        ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void **>(&pSetup)));
        EXPECT_EQ(S_FALSE, pSetup->Register());
        EXPECT_EQ(S_FALSE, pSetup->Unregister());
        pSetup->Release();
        pFilter->Release();
    }
    EXPECT_EQ(before, HiveText());
    CoUninitialize();
}

} // namespace
