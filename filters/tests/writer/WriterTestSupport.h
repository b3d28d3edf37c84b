// Helpers of the epoch file writer's tests: a temporary hive with
// nvfilters.so and the tests' epoch file component (FakeEpochStore.cpp)
// registered, summary samples composed byte by byte, a source filter of the
// tests' own that plays them, and a graph of that source and the writer.
// Everything runs on the test's thread except the source's FillBuffer,
// which runs on its streaming thread and only reads what the test set
// before the run.
#pragma once

#include <dshow.h>
#include <streams.h>

#include "FakeEpochStore.h"
#include "NvGuids.h"
#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace writertest {

std::u16string Wide(const std::string &text);

// One reference to a COM object, released when it goes.
template <class T> class Ref
{
public:
    Ref() = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Reset(); }
    void Reset()
    {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }
    T **Out()
    {
        Reset();
        return &m_p;
    }
    void **OutVoid() { return reinterpret_cast<void **>(Out()); }
    T *Get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};

// One channel record of a summary sample.
struct Record {
    int32_t kind = 4;
    int32_t parameter = 2;
    int32_t calculation = 4;
    std::string name;
    double value = 0.0;
    std::vector<int16_t> perSecond; // written from offset 292, at most 300
    uint8_t backup = 0;
};

// A summary sample: the header, then the records. The header's record
// count is recordCount, or the number of records (kRecords); bytes > 0 cuts
// the sample to that many bytes.
inline constexpr int32_t kRecords = INT32_MIN;
std::vector<BYTE> SummarySample(int32_t epoch, const std::vector<Record> &records, int32_t recordCount = kRecords,
                                size_t bytes = 0);

// A writer of a test's own, beside the fixture's, and its interfaces.
struct OwnWriter {
    OwnWriter();
    // SetFileName with the wide form of study.
    HRESULT Name(const std::string &study);
    Ref<IBaseFilter> filter;
    Ref<IFileSinkFilter2> sink;
    Ref<IEpochFileWriter> writer;
};

// A 48-byte summary format block.
NvSummaryFormat SummaryFormat(int32_t records, int32_t epochLength, int32_t samplesPerEpoch, int32_t start,
                              int32_t end, int32_t zero);
std::vector<BYTE> FormatBytes(const NvSummaryFormat &format, size_t bytes = sizeof(NvSummaryFormat));

// A push source that offers one media type (major type and format block of
// the test's choosing) and delivers the samples it was given, one per
// buffer, each with its own actual data length, then ends the stream.
class CSummarySource : public CSource
{
public:
    explicit CSummarySource(HRESULT *phr);

    void SetType(const GUID &major, const std::vector<BYTE> &format);
    void SetSamples(std::vector<std::vector<BYTE>> samples);

    GUID m_major = MEDIATYPE_NvSummaryData;
    std::vector<BYTE> m_format;
    std::vector<std::vector<BYTE>> m_samples;
};

// The graph of one CSummarySource and one writer.
class CWriterGraph
{
public:
    CWriterGraph(IBaseFilter *pWriter);
    ~CWriterGraph();

    CSummarySource *Source() { return m_pSource; }
    HRESULT Connect();
    void Disconnect();
    // Runs until the writer reports completion (10 s at most), then stops.
    void RunToEnd();

private:
    IGraphBuilder *m_pGraph = nullptr;
    IMediaControl *m_pControl = nullptr;
    IMediaEvent *m_pEvents = nullptr;
    CSummarySource *m_pSource = nullptr;
    IBaseFilter *m_pWriter = nullptr;
    IPin *m_pOut = nullptr;
    IPin *m_pIn = nullptr;
};

// A hive of the test's own with nvfilters.so registered and the fake
// component serving CLSID_EpochStore; COM initialised; the fake reset; the
// writer's trace lines in a file of the test's.
class WriterTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Resets the fake with these settings (FakeEpochStore.h).
    void Fake(const std::string &settings);
    IFakeEpochProbe *Probe() { return m_pProbe; }
    std::vector<std::string> Calls() { return m_pProbe->Calls(); }
    FakeEpochFile File() { return m_pProbe->File(); }
    // The calls whose line contains text.
    std::vector<std::string> CallsWith(const std::string &text);
    size_t Count(const std::string &text) { return CallsWith(text).size(); }
    // The number of calls whose line begins with prefix.
    size_t CountStarting(const std::string &prefix);

    // A new writer (one reference, released at tear-down) and its interfaces.
    IBaseFilter *CreateWriter();
    IFileSinkFilter2 *Sink();
    IEpochFileWriter *Writer();
    INvFilter *Stamps();
    HRESULT SetFileName(const std::string &name);

    // A new writer named "C:\Studies\A\night1.eeg", with the fake reset to
    // the settings and the naming's calls forgotten, and a graph for it.
    // The writer and graph before it, and the interfaces taken of it, go.
    CWriterGraph &NamedWriterGraph(const std::string &settings = std::string());

    // The writer's trace texts (without time, thread, file and line).
    std::vector<std::string> TraceTexts() const;

    std::string m_dir;

private:
    void DropWriter();

    std::string m_hive;
    std::string m_trace;
    IFakeEpochProbe *m_pProbe = nullptr;
    IBaseFilter *m_pWriter = nullptr;
    std::vector<IUnknown *> m_held;
    CWriterGraph *m_pGraph = nullptr;
};

} // namespace writertest
