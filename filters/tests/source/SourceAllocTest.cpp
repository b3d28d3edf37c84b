// The streaming path allocates nothing after its first block.
//
// This program replaces the global operator new and delete with versions
// that count per thread. The modules loaded into it (nvfilters.so,
// nvdatastore.so, the kit, the libraries) use these operators too, so the
// counts of the source's streaming thread cover everything C++ that it does
// for a block: the source pin's fill, the study reader's read, the data
// store's read and stamp conversion, the delivery and the renderer's
// receive. Memory taken with malloc from C code (BSTRs, task memory, the C
// library) is not counted. The same operators can also fail on request, for
// the tests of what the source does when memory runs out.
#include "SourceTestSupport.h"

#include <array>
#include <cstdlib>
#include <new>

namespace {

thread_local long t_news = 0;
thread_local long t_deletes = 0;
// While set, every C++ allocation of this thread fails.
thread_local bool t_failNews = false;
// The one allocation of this thread that fails: the one made when the count
// reaches it (-1: none); it is cleared when it fails.
thread_local long t_failAt = -1;

bool FailThisNew()
{
    if (t_failAt >= 0 && t_news == t_failAt) {
        t_failAt = -1;
        return true;
    }
    return t_failNews;
}

void *CountedAlloc(std::size_t n)
{
    if (FailThisNew())
        return nullptr;
    ++t_news;
    return std::malloc(n ? n : 1);
}

void *CountedAlignedAlloc(std::size_t n, std::align_val_t a)
{
    if (FailThisNew())
        return nullptr;
    ++t_news;
    const std::size_t align = static_cast<std::size_t>(a);
    const std::size_t size = (n + align - 1) / align * align;
    return std::aligned_alloc(align, size ? size : align);
}

void CountedFree(void *p)
{
    if (p) {
        ++t_deletes;
        std::free(p);
    }
}

} // namespace

void *operator new(std::size_t n)
{
    void *p = CountedAlloc(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n)
{
    void *p = CountedAlloc(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return CountedAlloc(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return CountedAlloc(n); }
void *operator new(std::size_t n, std::align_val_t a)
{
    void *p = CountedAlignedAlloc(n, a);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n, std::align_val_t a)
{
    void *p = CountedAlignedAlloc(n, a);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept { CountedFree(p); }
void operator delete[](void *p) noexcept { CountedFree(p); }
void operator delete(void *p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void *p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { CountedFree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { CountedFree(p); }
void operator delete(void *p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void *p, std::align_val_t) noexcept { CountedFree(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { CountedFree(p); }

using namespace srctest;

namespace {

struct Counts {
    long news = -1;
    long deletes = -1;
    bool operator==(const Counts &) const = default;
};

// The streaming thread's counts at the start of every block and at the end
// of the stream, kept in place: the hooks themselves allocate nothing.
struct Probe {
    std::array<Counts, 64> atBlock;
    Counts atEnd;
    int blocks = 0;
};

} // namespace

class SourceAllocTest : public SourceTest
{
protected:
    void StreamAndProbe(Probe &probe)
    {
        HRESULT hr = S_OK;
        CWaveCollector *pCollector = new CWaveCollector(false, &hr);
        pCollector->NonDelegatingAddRef();
        pCollector->onBlock = [&probe](int i) {
            if (i < static_cast<int>(probe.atBlock.size()))
                probe.atBlock[static_cast<size_t>(i)] = {t_news, t_deletes};
            probe.blocks = i + 1;
        };
        pCollector->onEnd = [&probe] { probe.atEnd = {t_news, t_deletes}; };
        RunResult r = Run(m_pSource, pCollector);
        EXPECT_EQ(EC_COMPLETE, r.completion);
        pCollector->NonDelegatingRelease();
    }
};

// The counter sees the modules: opening a study allocates the reader's
// channel buffers inside nvfilters.so, on this thread.
TEST_F(SourceAllocTest, CountsTheModulesAllocations)
{
    std::string why;
    ASSERT_EQ(S_OK, WriteStudy(Path("Night1"), StudyShape::Uniform({kEegType, kO2Type}, 100), &why)) << why;
    m_pSource = CreateSource();
    ASSERT_NE(nullptr, m_pSource);
    IFileSourceFilter *pLoad = nullptr;
    ASSERT_EQ(S_OK, m_pSource->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void **>(&pLoad)));
    const std::u16string name = Wide(Path("Night1.eeg"));
    const long before = t_news;
    EXPECT_EQ(S_OK, pLoad->Load(name.c_str(), nullptr));
    EXPECT_GT(t_news, before);
    pLoad->Release();
}

// From the second block to the end of the stream the streaming thread
// allocates and frees nothing, with tracing off and with tracing to a file.
TEST_F(SourceAllocTest, StreamingAllocatesNothingAfterTheFirstBlock)
{
    for (bool tracing : {false, true}) {
        SCOPED_TRACE(tracing ? "tracing to a file" : "tracing off");
        if (m_pSource)
            m_pSource->Release();
        m_pSource = nullptr;
        ASSERT_NO_FATAL_FAILURE(MakeAndLoad(tracing ? "traced" : "quiet",
                                            StudyShape::Uniform({kEegType, kDcType, kO2Type, kPulseType, kPositionType},
                                                               1250)));
        if (tracing)
            CaptureTrace();
        Probe probe;
        StreamAndProbe(probe);
        ASSERT_EQ(13, probe.blocks);
        for (int i = 2; i < probe.blocks; ++i)
            EXPECT_EQ(probe.atBlock[1], probe.atBlock[static_cast<size_t>(i)]) << "block " << i;
        EXPECT_EQ(probe.atBlock[1], probe.atEnd) << "the last fill, up to the end of the stream";
        if (tracing) {
            EXPECT_NE(std::string::npos, TraceText().find("Source: Current sampleStamp:1249 LAST"));
        }
    }
}

// Proposing the media type registers the calibration tree; when that cannot
// get memory the pin says so instead of letting the exception out.
TEST_F(SourceAllocTest, AMediaTypeWithoutMemoryIsRefusedNotThrown)
{
    ASSERT_NO_FATAL_FAILURE(MakeAndLoad("Night1", StudyShape::Uniform({kEegType}, 10)));
    IPin *pPin = SourcePin(m_pSource);
    ASSERT_NE(nullptr, pPin);
    IEnumMediaTypes *pEnum = nullptr;
    ASSERT_EQ(S_OK, pPin->EnumMediaTypes(&pEnum));
    AM_MEDIA_TYPE *pmt = nullptr;
    ULONG fetched = 1;
    HRESULT hr = E_UNEXPECTED;
    bool thrown = false;
    t_failNews = true;
    try {
        hr = pEnum->Next(1, &pmt, &fetched);
    } catch (...) {
        thrown = true;
    }
    t_failNews = false;
    EXPECT_FALSE(thrown);
    EXPECT_EQ(S_FALSE, hr);
    EXPECT_EQ(0u, fetched);
    // With memory again the type is offered.
    ASSERT_EQ(S_OK, pEnum->Next(1, &pmt, &fetched));
    EXPECT_EQ(MEDIATYPE_NvWaveData, pmt->majortype);
    DeleteMediaType(pmt);
    pEnum->Release();
    pPin->Release();
}

// Creating the source with each of its allocations failing in turn: a
// failure is reported and no object handed out; a success is a whole filter
// with its named pin.
TEST_F(SourceAllocTest, ASourceThatCannotBeMadeWholeIsNotHandedOut)
{
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_NvLegacyFileSource, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                     reinterpret_cast<void **>(&pFactory)));
    bool whole = false;
    for (long k = 0; !whole && k < 1000; ++k) {
        SCOPED_TRACE(k);
        IBaseFilter *pFilter = nullptr;
        t_failAt = t_news + k;
        const HRESULT hr = pFactory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void **>(&pFilter));
        whole = t_failAt >= 0; // no allocation failed
        t_failAt = -1;
        if (FAILED(hr)) {
            EXPECT_EQ(nullptr, pFilter);
            continue;
        }
        ASSERT_NE(nullptr, pFilter);
        IPin *pPin = SourcePin(pFilter);
        EXPECT_NE(nullptr, pPin) << "a source without its pin reported " << std::hex << hr;
        if (pPin) {
            PIN_INFO info = {};
            EXPECT_EQ(S_OK, pPin->QueryPinInfo(&info));
            if (info.pFilter)
                info.pFilter->Release();
            EXPECT_EQ(std::u16string(u"WaveDataOut"), std::u16string(info.achName));
            pPin->Release();
        }
        pFilter->Release();
    }
    EXPECT_TRUE(whole);
    pFactory->Release();
}
