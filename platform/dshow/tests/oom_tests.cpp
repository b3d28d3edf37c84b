// The graph manager when memory runs out: every COM method answers with an
// HRESULT instead of letting the allocation's exception out. This binary
// replaces the global operator new so that one thread's n-th allocation
// can be made to fail; every other allocation is untouched.
#include "failing_new.h"
#include "testutil.h"

namespace {

/* Runs op with the k-th allocation of this thread failing, for k = 0, 1, ...
 * until op goes through without reaching a failure; undo(hr) runs after each
 * try with allocations working again. op must not throw. */
template <class Op, class Undo> void FailEachAllocation(const char *what, Op op, Undo undo)
{
    for (long k = 0; k < 200; k++) {
        g_nvAllocationsLeft = k;
        HRESULT hr = S_OK;
        try {
            hr = op();
        } catch (...) {
            g_nvAllocationsLeft = -1;
            ADD_FAILURE() << what << ": an exception left the method at allocation " << k;
            return;
        }
        bool reached = g_nvAllocationsLeft == 0;
        g_nvAllocationsLeft = -1;
        undo(hr);
        if (!reached)
            return; // no allocation failed: done
        EXPECT_TRUE(SUCCEEDED(hr) || hr == E_OUTOFMEMORY) << what << ": " << std::hex << hr << " at allocation " << k;
    }
}

} // namespace

TEST_F(GraphTest, OutOfMemoryIsAnHresult)
{
    Build();
    LONG ev;
    LONG_PTR p1, p2;
    Ref<IMediaEventSink> sink;
    ASSERT_EQ(S_OK, graph->QueryInterface(IID_IMediaEventSink, sink.OutVoid()));
    auto nothing = [](HRESULT) {};
    FailEachAllocation(
        "Notify", [&] { return sink->Notify(EC_COMPLETE, S_OK, (LONG_PTR)collector.Get()); }, nothing);
    FailEachAllocation("Notify", [&] { return sink->Notify(EC_QUALITY_CHANGE, 0, 0); }, nothing);
    Ref<IEnumFilters> e;
    FailEachAllocation("EnumFilters", [&] { return graph->EnumFilters(e.Out()); }, [&](HRESULT) { e.Reset(); });
    FailEachAllocation("Pause", [&] { return control->Pause(); }, [&](HRESULT) { control->Stop(); });
    Ref<IBaseFilter> extra;
    ASSERT_EQ(S_OK, CreateTestFilter(CLSID_TestCollector, extra.Out()));
    FailEachAllocation(
        "AddFilter", [&] { return graph->AddFilter(extra.Get(), u"Collector"); },
        [&](HRESULT hr) {
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(S_OK, graph->RemoveFilter(extra.Get()));
            }
        });
    while (events->GetEvent(&ev, &p1, &p2, 0) == S_OK) {
    }
    // The graph still works afterwards.
    ASSERT_EQ(S_OK, control->Run());
    LONG code = 0;
    EXPECT_EQ(S_OK, events->WaitForCompletion(5000, &code));
    // And no failure left a reference behind: every filter goes with the graph.
    control->Stop();
    sink.Reset();
    e.Reset();
    extra.Reset();
    events.Reset();
    control.Reset();
    graph.Reset();
    source.Reset();
    doubler.Reset();
    collector.Reset();
    EXPECT_EQ(S_OK, TestModule::Get().CanUnloadNow());
}
