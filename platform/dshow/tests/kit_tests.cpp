// The kit seen from outside a module: catalogue, factory, unload rules,
// pin names, IAMovieSetup, the memory allocator and media types.
#include "streams.h"
#include "testutil.h"
#include <atomic>
#include <string.h>
#include <thread>

using FactoryTest = ComTest;

TEST_F(FactoryTest, DllGetClassObjectAnswers)
{
    TestModule &m = TestModule::Get();
    ASSERT_NE(nullptr, m.GetClassObject) << m.path;
    static const GUID kUnknownClsid = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const CLSID *clsid;
        const IID *iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_TestNumberSource, &IID_IClassFactory, S_OK},
        {&CLSID_TestDoubler, &IID_IUnknown, S_OK},
        {&CLSID_TestCollector, &IID_IClassFactory, S_OK},
        {&kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        // the interface is checked before the class
        {&CLSID_TestDoubler, &IID_IClassFactory2, E_NOINTERFACE},
        {&kUnknownClsid, &IID_IBaseFilter, E_NOINTERFACE},
    };
    for (const Case &c : cases) {
        // A failure clears the caller's pointer, whatever it held.
        void *pv = (void *)&kUnknownClsid;
        EXPECT_EQ(c.expected, m.GetClassObject(*c.clsid, *c.iid, &pv));
        EXPECT_EQ(c.expected == S_OK, pv != nullptr);
        if (c.expected == S_OK && pv != nullptr)
            static_cast<IUnknown *>(pv)->Release();
    }
}

TEST_F(FactoryTest, CreateInstanceArgumentsAndAggregation)
{
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, TestModule::Get().GetClassObject(CLSID_TestDoubler, IID_IClassFactory, factory.OutVoid()));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr));

    // An outer object may only ask for IUnknown.
    struct COuter : IUnknown {
        std::atomic<ULONG> refs{1};
        IUnknown *inner = nullptr;
        STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
        {
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            return inner->QueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
    } outer;
    Ref<IUnknown> p;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(&outer, IID_IBaseFilter, p.OutVoid()));
    ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, (void **)&outer.inner));

    // Interfaces of the inner object hand their IUnknown calls to the outer one.
    Ref<IBaseFilter> filter;
    ASSERT_EQ(S_OK, outer.inner->QueryInterface(IID_IBaseFilter, filter.OutVoid()));
    ULONG before = outer.refs;
    filter->AddRef();
    EXPECT_EQ(before + 1, outer.refs.load());
    filter->Release();
    Ref<IUnknown> viaFilter;
    ASSERT_EQ(S_OK, filter->QueryInterface(IID_IUnknown, viaFilter.OutVoid()));
    EXPECT_EQ(static_cast<IUnknown *>(&outer), viaFilter.Get());
    viaFilter.Reset();
    filter.Reset();
    outer.inner->Release();
}

TEST_F(FactoryTest, CanUnloadOnlyWithoutObjectsAndLocks)
{
    TestModule &m = TestModule::Get();
    ASSERT_EQ(S_OK, m.CanUnloadNow());
    Ref<IClassFactory> factory;
    ASSERT_EQ(S_OK, m.GetClassObject(CLSID_TestCollector, IID_IClassFactory, factory.OutVoid()));
    Ref<IBaseFilter> filter;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.OutVoid()));
    ASSERT_EQ(S_OK, factory->LockServer(TRUE));
    factory.Reset();
    EXPECT_EQ(S_FALSE, m.CanUnloadNow()); // filter and lock
    filter.Reset();
    EXPECT_EQ(S_FALSE, m.CanUnloadNow()); // lock alone
    ASSERT_EQ(S_OK, m.GetClassObject(CLSID_TestCollector, IID_IClassFactory, factory.OutVoid()));
    ASSERT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_FALSE, m.CanUnloadNow()); // the factory object itself
    factory.Reset();
    EXPECT_EQ(S_OK, m.CanUnloadNow());
}

TEST_F(FactoryTest, PinNamesAndSetupInterface)
{
    struct Case {
        const CLSID *clsid;
        std::vector<std::u16string> pins;
    } cases[] = {
        {&CLSID_TestNumberSource, {u"Numbers"}},
        {&CLSID_TestDoubler, {u"XForm In", u"XForm Out"}},
        {&CLSID_TestCollector, {u"In"}},
    };
    for (const Case &c : cases) {
        Ref<IBaseFilter> filter;
        ASSERT_EQ(S_OK, CreateTestFilter(*c.clsid, filter.Out()));
        std::vector<std::u16string> names;
        for (int i = 0;; i++) {
            Ref<IPin> pin(PinAt(filter.Get(), i));
            if (!pin)
                break;
            names.push_back(PinName(pin.Get()));
        }
        EXPECT_EQ(c.pins, names);
        // FindPin finds a pin by its name and by its id.
        Ref<IPin> first(PinAt(filter.Get(), 0)), found;
        EXPECT_EQ(S_OK, filter->FindPin(c.pins[0].c_str(), found.Out()));
        EXPECT_EQ(first.Get(), found.Get());
        LPWSTR id = nullptr;
        ASSERT_EQ(S_OK, first->QueryId(&id));
        EXPECT_EQ(S_OK, filter->FindPin(id, found.Out()));
        EXPECT_EQ(first.Get(), found.Get());
        CoTaskMemFree(id);
        EXPECT_EQ(VFW_E_NOT_FOUND, filter->FindPin(u"nonexistent", found.Out()));

        // No setup data of their own: IAMovieSetup changes nothing.
        Ref<IAMovieSetup> setup;
        ASSERT_EQ(S_OK, filter->QueryInterface(IID_IAMovieSetup, setup.OutVoid()));
        EXPECT_EQ(S_FALSE, setup->Register());
        EXPECT_EQ(S_FALSE, setup->Unregister());
        Ref<IUnknown> none;
        EXPECT_EQ(E_NOINTERFACE, filter->QueryInterface(IID_IMemAllocator, none.OutVoid()));
    }
}

// ---------------------------------------------------------------- allocator

class AllocatorTest : public ComTest {
protected:
    Ref<IMemAllocator> alloc;
    void SetUp() override
    {
        ComTest::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                         alloc.OutVoid()));
    }
    void TearDown() override
    {
        alloc.Reset();
        ComTest::TearDown();
    }
    HRESULT Set(LONG count, LONG size)
    {
        ALLOCATOR_PROPERTIES req = {count, size, 1, 0}, actual = {};
        return alloc->SetProperties(&req, &actual);
    }
    static bool AllZero(IMediaSample *s)
    {
        BYTE *p = nullptr;
        s->GetPointer(&p);
        for (LONG i = 0; i < s->GetSize(); i++)
            if (p[i] != 0)
                return false;
        return true;
    }
};

TEST_F(AllocatorTest, ErrorsBeforeAndAfterCommit)
{
    Ref<IMediaSample> s;
    EXPECT_EQ(VFW_E_SIZENOTSET, alloc->Commit());
    EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(s.Out(), nullptr, nullptr, 0));
    ALLOCATOR_PROPERTIES bad = {1, 16, 3, 0}, actual;
    EXPECT_EQ(VFW_E_BADALIGN, alloc->SetProperties(&bad, &actual));
    ASSERT_EQ(S_OK, Set(1, 16));
    ASSERT_EQ(S_OK, alloc->Commit());
    EXPECT_EQ(VFW_E_ALREADY_COMMITTED, Set(2, 16));
    ASSERT_EQ(S_OK, alloc->GetBuffer(s.Out(), nullptr, nullptr, 0));
    Ref<IMediaSample> s2;
    EXPECT_EQ(VFW_E_TIMEOUT, alloc->GetBuffer(s2.Out(), nullptr, nullptr, AM_GBF_NOWAIT));
    EXPECT_EQ(S_OK, alloc->Decommit());
    EXPECT_EQ(S_OK, alloc->Decommit()); // twice is harmless
    EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(s2.Out(), nullptr, nullptr, 0));
    EXPECT_EQ(VFW_E_BUFFERS_OUTSTANDING, Set(2, 16));
    s.Reset();
    EXPECT_EQ(S_OK, Set(2, 16));
}

TEST_F(AllocatorTest, DecommitReleasesAWaitingGetBuffer)
{
    ASSERT_EQ(S_OK, Set(1, 8));
    ASSERT_EQ(S_OK, alloc->Commit());
    Ref<IMediaSample> held;
    ASSERT_EQ(S_OK, alloc->GetBuffer(held.Out(), nullptr, nullptr, 0));
    std::atomic<HRESULT> waited{S_OK};
    std::thread waiter([&] {
        IMediaSample *s = nullptr;
        waited = alloc->GetBuffer(&s, nullptr, nullptr, 0);
        if (s != nullptr)
            s->Release();
    });
    Sleep(50);
    alloc->Decommit();
    waiter.join();
    EXPECT_EQ(VFW_E_NOT_COMMITTED, waited.load());
}

TEST_F(AllocatorTest, BuffersAreZeroFilledAndKeptUntilTheSizeChanges)
{
    ASSERT_EQ(S_OK, Set(2, 64));
    ASSERT_EQ(S_OK, alloc->Commit());
    BYTE *pFirst = nullptr;
    {
        Ref<IMediaSample> a, b;
        ASSERT_EQ(S_OK, alloc->GetBuffer(a.Out(), nullptr, nullptr, 0));
        ASSERT_EQ(S_OK, alloc->GetBuffer(b.Out(), nullptr, nullptr, 0));
        EXPECT_EQ(64, a->GetSize());
        EXPECT_TRUE(AllZero(a.Get()));
        EXPECT_TRUE(AllZero(b.Get()));
        a->GetPointer(&pFirst);
        memset(pFirst, 0xAB, 64);
        BYTE *pb = nullptr;
        b->GetPointer(&pb);
        memset(pb, 0xAB, 64);
    }
    // A new run with the same properties sees what the last one left.
    ASSERT_EQ(S_OK, alloc->Decommit());
    ASSERT_EQ(S_OK, Set(2, 64));
    ASSERT_EQ(S_OK, alloc->Commit());
    {
        Ref<IMediaSample> a;
        ASSERT_EQ(S_OK, alloc->GetBuffer(a.Out(), nullptr, nullptr, 0));
        BYTE *p = nullptr;
        a->GetPointer(&p);
        EXPECT_EQ(0xAB, p[0]);
        EXPECT_EQ(0xAB, p[63]);
    }
    // A new size makes new, zero-filled buffers.
    ASSERT_EQ(S_OK, alloc->Decommit());
    ASSERT_EQ(S_OK, Set(2, 128));
    ASSERT_EQ(S_OK, alloc->Commit());
    Ref<IMediaSample> a, b;
    ASSERT_EQ(S_OK, alloc->GetBuffer(a.Out(), nullptr, nullptr, 0));
    ASSERT_EQ(S_OK, alloc->GetBuffer(b.Out(), nullptr, nullptr, 0));
    EXPECT_EQ(128, a->GetSize());
    EXPECT_TRUE(AllZero(a.Get()));
    EXPECT_TRUE(AllZero(b.Get()));
}

TEST_F(AllocatorTest, SampleTimesAndFlagsResetOnReturn)
{
    ASSERT_EQ(S_OK, Set(1, 8));
    ASSERT_EQ(S_OK, alloc->Commit());
    REFERENCE_TIME t0 = 0, t1 = 0;
    {
        Ref<IMediaSample> s;
        ASSERT_EQ(S_OK, alloc->GetBuffer(s.Out(), nullptr, nullptr, 0));
        EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&t0, &t1));
        REFERENCE_TIME start = 10;
        ASSERT_EQ(S_OK, s->SetTime(&start, nullptr));
        EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&t0, &t1));
        EXPECT_EQ(10, t0);
        EXPECT_EQ(11, t1);
        s->SetSyncPoint(TRUE);
        EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(9));
    }
    Ref<IMediaSample> s;
    ASSERT_EQ(S_OK, alloc->GetBuffer(s.Out(), nullptr, nullptr, 0));
    EXPECT_EQ(S_FALSE, s->IsSyncPoint());
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&t0, &t1));
}

// --------------------------------------------------------------- media types

TEST(MediaTypeTest, CopiesOwnTheirFormat)
{
    CMediaType a(&MEDIATYPE_TestNumbers);
    BYTE fmt[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(a.SetFormat(fmt, sizeof fmt));
    CMediaType b(a);
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.Format(), b.Format());
    b.Format()[0] = 9;
    EXPECT_TRUE(a != b);

    AM_MEDIA_TYPE *pCopy = CreateMediaType(&a);
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(5u, pCopy->cbFormat);
    EXPECT_EQ(0, memcmp(pCopy->pbFormat, fmt, 5));
    DeleteMediaType(pCopy);

    CMediaType partial(&MEDIATYPE_TestNumbers);
    EXPECT_TRUE(partial.IsPartiallySpecified());
    EXPECT_TRUE(a.MatchesPartial(&partial));
    CMediaType other(&MEDIATYPE_TestOther);
    EXPECT_FALSE(a.MatchesPartial(&other));

    BYTE *p = a.AllocFormatBuffer(3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3u, a.FormatLength());
    EXPECT_EQ(0, p[0] | p[1] | p[2]);
}
