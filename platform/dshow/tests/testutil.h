// Helpers for the kit's tests: a reference holder, the dlopen'ed test
// module and graph building shortcuts.
#ifndef NV_DSHOW_TESTUTIL_H
#define NV_DSHOW_TESTUTIL_H

#include "dshow.h"
#include "nvfilterenum.h"
#include "testfilters.h"
#include <gtest/gtest.h>
#include <string>

template <class T> class Ref {
    T *m_p = nullptr;

public:
    Ref() = default;
    explicit Ref(T *p) : m_p(p) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Reset(); }
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    T **Out()
    {
        Reset();
        return &m_p;
    }
    void **OutVoid() { return (void **)Out(); }
    T *Get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
};

/* The test module, loaded once for the process. */
struct TestModule {
    LPFNGETCLASSOBJECT GetClassObject = nullptr;
    LPFNCANUNLOADNOW CanUnloadNow = nullptr;
    HRESULT (*RegisterServer)() = nullptr;
    HRESULT (*UnregisterServer)() = nullptr;
    std::string path;
    static TestModule &Get();
};

/* A filter of the test module through its class factory. */
HRESULT CreateTestFilter(REFCLSID clsid, IBaseFilter **ppFilter);
/* Pin by position of a filter (AddRef'd), null when absent. */
IPin *PinAt(IBaseFilter *pFilter, int n);
std::u16string PinName(IPin *pPin);
/* Reads a LONG probe value. */
LONG Probe(IBaseFilter *pFilter, LONG id);
void SetProbe(IBaseFilter *pFilter, LONG id, LONG value);

/* COM initialised for the test's thread. */
class ComTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};

/* A source -> doubler -> collector graph. */
class GraphTest : public ComTest {
protected:
    Ref<IGraphBuilder> graph;
    Ref<IMediaControl> control;
    Ref<IMediaEventEx> events;
    Ref<IBaseFilter> source, doubler, collector;

    void SetUp() override;
    void TearDown() override;
    /* Adds the three filters; connects them when asked. */
    void Build(bool bConnect = true);
};

#endif
