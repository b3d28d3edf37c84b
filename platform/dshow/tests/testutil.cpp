#include "testutil.h"
#include <dlfcn.h>

TestModule &TestModule::Get()
{
    static TestModule module = [] {
        TestModule m;
        m.path = NV_TEST_MODULE_PATH;
        void *h = dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h != nullptr) {
            m.GetClassObject = (LPFNGETCLASSOBJECT)dlsym(h, "DllGetClassObject");
            m.CanUnloadNow = (LPFNCANUNLOADNOW)dlsym(h, "DllCanUnloadNow");
            m.RegisterServer = (HRESULT(*)())dlsym(h, "DllRegisterServer");
            m.UnregisterServer = (HRESULT(*)())dlsym(h, "DllUnregisterServer");
        }
        return m;
    }();
    return module;
}

HRESULT CreateTestFilter(REFCLSID clsid, IBaseFilter **ppFilter)
{
    *ppFilter = nullptr;
    TestModule &m = TestModule::Get();
    if (m.GetClassObject == nullptr)
        return E_FAIL;
    Ref<IClassFactory> factory;
    HRESULT hr = m.GetClassObject(clsid, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr))
        return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, (void **)ppFilter);
}

IPin *PinAt(IBaseFilter *pFilter, int n)
{
    Ref<IEnumPins> e;
    if (FAILED(pFilter->EnumPins(e.Out())))
        return nullptr;
    if (n > 0 && e->Skip((ULONG)n) != S_OK)
        return nullptr;
    IPin *pPin = nullptr;
    ULONG fetched = 0;
    if (e->Next(1, &pPin, &fetched) != S_OK)
        return nullptr;
    return pPin;
}

std::u16string PinName(IPin *pPin)
{
    PIN_INFO info = {};
    if (FAILED(pPin->QueryPinInfo(&info)))
        return u"";
    if (info.pFilter != nullptr)
        info.pFilter->Release();
    return info.achName;
}

LONG Probe(IBaseFilter *pFilter, LONG id)
{
    Ref<ITestProbe> probe;
    if (FAILED(pFilter->QueryInterface(IID_ITestProbe, probe.OutVoid())))
        return -2;
    return probe->GetParam(id);
}

void SetProbe(IBaseFilter *pFilter, LONG id, LONG value)
{
    Ref<ITestProbe> probe;
    ASSERT_EQ(S_OK, pFilter->QueryInterface(IID_ITestProbe, probe.OutVoid()));
    ASSERT_EQ(S_OK, probe->SetParam(id, value));
}

void GraphTest::SetUp()
{
    ComTest::SetUp();
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     graph.OutVoid()));
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaControl, control.OutVoid()));
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaEventEx, events.OutVoid()));
    ASSERT_EQ(S_OK, CreateTestFilter(CLSID_TestNumberSource, source.Out()));
    ASSERT_EQ(S_OK, CreateTestFilter(CLSID_TestDoubler, doubler.Out()));
    ASSERT_EQ(S_OK, CreateTestFilter(CLSID_TestCollector, collector.Out()));
}

void GraphTest::TearDown()
{
    if (control)
        control->Stop();
    events.Reset();
    control.Reset();
    graph.Reset();
    source.Reset();
    doubler.Reset();
    collector.Reset();
    ComTest::TearDown();
}

void GraphTest::Build(bool bConnect)
{
    ASSERT_EQ(S_OK, graph->AddFilter(source.Get(), u"Source"));
    ASSERT_EQ(S_OK, graph->AddFilter(doubler.Get(), u"Doubler"));
    ASSERT_EQ(S_OK, graph->AddFilter(collector.Get(), u"Collector"));
    if (!bConnect)
        return;
    Ref<IPin> out(PinAt(source.Get(), 0)), xin(PinAt(doubler.Get(), 0)), xout(PinAt(doubler.Get(), 1)),
        in(PinAt(collector.Get(), 0));
    ASSERT_TRUE(out && xin && xout && in);
    ASSERT_EQ(S_OK, graph->Connect(out.Get(), xin.Get()));
    ASSERT_EQ(S_OK, graph->Connect(xout.Get(), in.Get()));
}
