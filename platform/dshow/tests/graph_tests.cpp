// The kit's filters in a real graph from CLSID_FilterGraph: connection,
// allocator negotiation, state changes and the events a host sees.
#include "streams.h"
#include "testutil.h"
#include <vector>

namespace {

std::vector<LONG> Collected(IBaseFilter *pCollector)
{
    std::vector<LONG> v;
    LONG n = Probe(pCollector, P_RECEIVED);
    for (LONG i = 0; i < n; i++)
        v.push_back(Probe(pCollector, P_VALUE + i));
    return v;
}

bool Connected(IPin *pPin)
{
    Ref<IPin> other;
    return pPin->ConnectedTo(other.Out()) == S_OK;
}

} // namespace

TEST_F(GraphTest, ConnectionNegotiatesTypeAndAllocator)
{
    Build();
    Ref<IPin> out(PinAt(source.Get(), 0)), xin(PinAt(doubler.Get(), 0)), xout(PinAt(doubler.Get(), 1)),
        in(PinAt(collector.Get(), 0));
    for (IPin *p : {out.Get(), xin.Get(), xout.Get(), in.Get()}) {
        AM_MEDIA_TYPE mt = {};
        ASSERT_EQ(S_OK, p->ConnectionMediaType(&mt));
        EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_TestNumbers));
        FreeMediaType(mt);
    }
    // Each output pin took its input pin's allocator and sized it.
    struct Case {
        IPin *input;
        LONG buffers;
    } cases[] = {{xin.Get(), 2}, {in.Get(), 1}};
    for (const Case &c : cases) {
        Ref<IMemInputPin> mem;
        ASSERT_EQ(S_OK, c.input->QueryInterface(IID_IMemInputPin, mem.OutVoid()));
        Ref<IMemAllocator> alloc;
        ASSERT_EQ(S_OK, mem->GetAllocator(alloc.Out()));
        ALLOCATOR_PROPERTIES props = {};
        ASSERT_EQ(S_OK, alloc->GetProperties(&props));
        EXPECT_EQ(c.buffers, props.cBuffers);
        EXPECT_GE(props.cbBuffer, (LONG)sizeof(LONG));
    }
    // A connected pin cannot connect again, from either side.
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, out->Connect(xin.Get(), nullptr));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, graph->Connect(xout.Get(), in.Get()));
    // Wrong directions are refused by the graph.
    EXPECT_EQ(VFW_E_INVALID_DIRECTION, graph->ConnectDirect(in.Get(), xout.Get(), nullptr));
}

TEST_F(GraphTest, RefusedTypeLeavesBothPinsUnconnected)
{
    Build(false);
    Ref<IPin> out(PinAt(source.Get(), 0)), xin(PinAt(doubler.Get(), 0)), xout(PinAt(doubler.Get(), 1)),
        in(PinAt(collector.Get(), 0));
    // A complete type that the input refuses, and a partial one that no
    // offered type matches.
    CMediaType other(&MEDIATYPE_TestOther);
    other.SetFormatType(&FORMAT_None);
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, graph->ConnectDirect(out.Get(), xin.Get(), &other));
    CMediaType partial(&MEDIATYPE_TestOther);
    EXPECT_EQ(VFW_E_NO_ACCEPTABLE_TYPES, graph->ConnectDirect(out.Get(), xin.Get(), &partial));
    EXPECT_FALSE(Connected(out.Get()));
    EXPECT_FALSE(Connected(xin.Get()));
    // The output pin of a transform cannot connect before its input.
    EXPECT_FALSE(SUCCEEDED(graph->Connect(xout.Get(), in.Get())));
    EXPECT_FALSE(Connected(xout.Get()));
    EXPECT_FALSE(Connected(in.Get()));
    // A renderer that refuses every type.
    ASSERT_EQ(S_OK, graph->Connect(out.Get(), xin.Get()));
    SetProbe(collector.Get(), P_ACCEPT, 0);
    HRESULT hr = graph->Connect(xout.Get(), in.Get());
    EXPECT_TRUE(hr == VFW_E_NO_ACCEPTABLE_TYPES || hr == VFW_E_TYPE_NOT_ACCEPTED) << std::hex << hr;
    EXPECT_FALSE(Connected(xout.Get()));
    EXPECT_FALSE(Connected(in.Get()));
    // Running with the unconnected pins fails and changes nothing.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, control->Run());
    OAFilterState fs = -1;
    EXPECT_EQ(S_OK, control->GetState(0, &fs));
    EXPECT_EQ(State_Stopped, fs);
    EXPECT_EQ(VFW_E_NOT_CONNECTED, control->Pause());
    EXPECT_EQ(S_OK, control->Stop());
}

TEST_F(GraphTest, RunToCompletionThenRunAgain)
{
    Build();
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(S_OK, control->Run());
        LONG code = 0;
        ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        EXPECT_EQ((std::vector<LONG>{2, 4, 6, 8, 10}), Collected(collector.Get()));
        EXPECT_EQ(run + 1, Probe(collector.Get(), P_STARTS));
        EXPECT_EQ(run, Probe(collector.Get(), P_STOPS));
        ASSERT_EQ(S_OK, control->Stop());
        EXPECT_EQ(run + 1, Probe(collector.Get(), P_STOPS));
        EXPECT_EQ(run + 1, Probe(source.Get(), P_THREAD_CREATES));
        EXPECT_EQ(S_OK, control->Stop()); // stopping twice
    }
    // One EC_COMPLETE per run reached the host's queue.
    int completes = 0;
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if (code == EC_COMPLETE)
            completes++;
        EXPECT_EQ(S_OK, events->FreeEventParams(code, p1, p2));
    }
    EXPECT_EQ(2, completes);
    EXPECT_EQ(E_ABORT, events->GetEvent(&code, &p1, &p2, 10));
}

TEST_F(GraphTest, PauseHoldsTheStreamUntilRun)
{
    SetProbe(source.Get(), P_COUNT, 3);
    Build();
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    OAFilterState fs = -1;
    EXPECT_EQ(S_OK, control->GetState(5000, &fs)); // a sample waits at the renderer
    EXPECT_EQ(State_Paused, fs);
    Sleep(20);
    EXPECT_EQ(0, Probe(collector.Get(), P_RECEIVED));
    EXPECT_EQ(0, Probe(collector.Get(), P_STARTS));
    LONG code = 0;
    EXPECT_EQ(VFW_E_WRONG_STATE, events->WaitForCompletion(20, &code)); // not running

    ASSERT_EQ(S_OK, control->Run());
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_EQ(EC_COMPLETE, code);
    EXPECT_EQ((std::vector<LONG>{2, 4, 6}), Collected(collector.Get()));

    // Leaving the running state for a pause calls OnStopStreaming once.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    EXPECT_EQ(1, Probe(collector.Get(), P_STOPS));
    ASSERT_EQ(S_OK, control->Stop());
    EXPECT_EQ(1, Probe(collector.Get(), P_STOPS));
}

TEST_F(GraphTest, StopWhileSamplesWaitDoesNotHang)
{
    SetProbe(source.Get(), P_COUNT, 1000000);
    Build();
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    ASSERT_EQ(S_OK, control->Stop()); // a sample is held at the renderer
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    EXPECT_EQ(E_ABORT, events->WaitForCompletion(20, &code));
    EXPECT_EQ(0, code);
    ASSERT_EQ(S_OK, control->Stop()); // samples flowing
    EXPECT_EQ(VFW_E_WRONG_STATE, events->WaitForCompletion(0, &code));
}

TEST_F(GraphTest, TimedSamplesAreScheduledOnTheClock)
{
    SetProbe(source.Get(), P_TIMED, 1);
    SetProbe(source.Get(), P_COUNT, 20);
    Build();
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_EQ(EC_COMPLETE, code);
    EXPECT_EQ(20, Probe(collector.Get(), P_RECEIVED));
    EXPECT_EQ(40, Probe(collector.Get(), P_VALUE + 19));
}

TEST_F(GraphTest, OnStopStreamingFailureDoesNotStopTheStateChange)
{
    SetProbe(collector.Get(), P_STOP_RESULT, E_FAIL);
    Build();
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_EQ(S_OK, control->Stop());
    OAFilterState fs = -1;
    EXPECT_EQ(S_OK, control->GetState(0, &fs));
    EXPECT_EQ(State_Stopped, fs);
    EXPECT_EQ(1, Probe(collector.Get(), P_STOPS));
    EXPECT_EQ(S_OK, control->Run()); // and it runs again
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_EQ(EC_COMPLETE, code);
}

TEST_F(GraphTest, FillBufferFailureAbortsWithItsHresult)
{
    const HRESULT kFailure = E_ACCESSDENIED;
    SetProbe(source.Get(), P_FAIL_AT, 3);
    SetProbe(source.Get(), P_FAIL_HR, kFailure);
    Build();
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    // The stream's end and the abort both arrive; the abort is what counts.
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_TRUE(code == EC_ERRORABORT || code == EC_COMPLETE) << code;
    bool found = false;
    LONG ev;
    LONG_PTR p1, p2;
    while (events->GetEvent(&ev, &p1, &p2, 1000) == S_OK) {
        if (ev == EC_ERRORABORT) {
            EXPECT_EQ(kFailure, (HRESULT)p1);
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(S_OK, events->WaitForCompletion(0, &code));
    EXPECT_EQ(EC_ERRORABORT, code);
    // What came before the failure was delivered; the stream then ended.
    EXPECT_EQ((std::vector<LONG>{2, 4}), Collected(collector.Get()));
    EXPECT_EQ(S_OK, control->Stop());
}

TEST_F(GraphTest, SkippedTransformIsNotDeliveredAndReportsQualityOncePerRun)
{
    SetProbe(doubler.Get(), P_SKIP_ODD, 1);
    Build();
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(S_OK, control->Run());
        LONG code = 0;
        ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
        EXPECT_EQ(EC_COMPLETE, code);
        EXPECT_EQ((std::vector<LONG>{4, 8}), Collected(collector.Get()));
        ASSERT_EQ(S_OK, control->Stop());
        int qualityChanges = 0, completes = 0;
        LONG ev;
        LONG_PTR p1, p2;
        while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
            qualityChanges += ev == EC_QUALITY_CHANGE;
            completes += ev == EC_COMPLETE;
        }
        EXPECT_EQ(1, qualityChanges) << "run " << run;
        EXPECT_EQ(1, completes) << "run " << run;
    }
}

TEST_F(GraphTest, ThreadCreateFailureFailsTheStart)
{
    SetProbe(source.Get(), P_CREATE_HR, E_OUTOFMEMORY);
    Build();
    EXPECT_EQ(E_OUTOFMEMORY, control->Run());
    OAFilterState fs = -1;
    EXPECT_EQ(S_OK, control->GetState(0, &fs));
    EXPECT_EQ(State_Stopped, fs);
    EXPECT_EQ(S_OK, control->Stop());
    // Once the cause is gone the graph runs.
    SetProbe(source.Get(), P_CREATE_HR, S_OK);
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    ASSERT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    EXPECT_EQ(EC_COMPLETE, code);
}

TEST_F(GraphTest, FilterListNamesAndRemoval)
{
    Build(false);
    Ref<IBaseFilter> extra;
    ASSERT_EQ(S_OK, CreateTestFilter(CLSID_TestCollector, extra.Out()));
    EXPECT_EQ(VFW_S_DUPLICATE_NAME, graph->AddFilter(extra.Get(), u"Collector"));
    EXPECT_EQ(E_INVALIDARG, graph->AddFilter(extra.Get(), u"Again"));
    FILTER_INFO info = {};
    ASSERT_EQ(S_OK, extra->QueryFilterInfo(&info));
    EXPECT_EQ(std::u16string(u"Collector 0001"), std::u16string(info.achName));
    EXPECT_NE(nullptr, info.pGraph);
    if (info.pGraph != nullptr)
        info.pGraph->Release();

    Ref<IBaseFilter> found;
    ASSERT_EQ(S_OK, graph->FindFilterByName(u"Doubler", found.Out()));
    EXPECT_EQ(doubler.Get(), found.Get());
    EXPECT_EQ(VFW_E_NOT_FOUND, graph->FindFilterByName(u"Nobody", found.Out()));

    Ref<IEnumFilters> e;
    ASSERT_EQ(S_OK, graph->EnumFilters(e.Out()));
    IBaseFilter *all[8] = {};
    ULONG n = 0;
    EXPECT_EQ(S_FALSE, e->Next(8, all, &n));
    EXPECT_EQ(4u, n);
    for (ULONG i = 0; i < n; i++)
        all[i]->Release();

    // Removing a connected filter disconnects its peer too.
    Ref<IPin> out(PinAt(source.Get(), 0)), xin(PinAt(doubler.Get(), 0));
    ASSERT_EQ(S_OK, graph->Connect(out.Get(), xin.Get()));
    ASSERT_EQ(S_OK, graph->RemoveFilter(doubler.Get()));
    EXPECT_FALSE(Connected(out.Get()));
    EXPECT_EQ(VFW_E_NOT_FOUND, graph->RemoveFilter(doubler.Get()));
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, graph->Connect(out.Get(), xin.Get()));
}

TEST_F(GraphTest, DefaultClockIsTheSystemClock)
{
    Build();
    Ref<IMediaFilter> mf;
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaFilter, mf.OutVoid()));
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    Ref<IReferenceClock> clock, filterClock;
    ASSERT_EQ(S_OK, mf->GetSyncSource(clock.Out()));
    ASSERT_TRUE(clock);
    ASSERT_EQ(S_OK, collector->GetSyncSource(filterClock.Out()));
    EXPECT_EQ(clock.Get(), filterClock.Get());
    EXPECT_EQ(VFW_E_NOT_STOPPED, mf->SetSyncSource(nullptr));
    REFERENCE_TIME a = 0, b = 0;
    clock->GetTime(&a);
    Sleep(5);
    clock->GetTime(&b);
    EXPECT_GT(b, a);
    ASSERT_EQ(S_OK, control->Stop());
}

TEST_F(ComTest, SystemComponentsAreCreatable)
{
    struct Case {
        const CLSID *clsid;
        const IID *iid;
    } cases[] = {
        {&CLSID_FilterGraph, &IID_IGraphBuilder},   {&CLSID_FilterGraph, &IID_IMediaEventEx},
        {&CLSID_FilterMapper2, &IID_IFilterMapper2}, {&CLSID_FilterMapper, &IID_IFilterMapper},
        {&CLSID_MemoryAllocator, &IID_IMemAllocator}, {&CLSID_SystemClock, &IID_IReferenceClock},
        {&CLSID_NvFilterEnumerator, &IID_INvFilterEnumerator},
    };
    for (const Case &c : cases) {
        Ref<IUnknown> p;
        EXPECT_EQ(S_OK, CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, *c.iid, p.OutVoid()));
        Ref<IUnknown> none;
        EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPin, none.OutVoid()));
    }
}
