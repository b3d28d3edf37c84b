// Helpers of the study source tests: studies written with the study writer
// into a temporary folder, a temporary registry hive with the real data
// store and filter modules registered through their own DllRegisterServer,
// a collecting renderer built on the filter kit, and a graph run to its end.
// Everything runs on the test's thread except the renderer's sample and
// end-of-stream handlers, which run on the source's streaming thread.
#ifndef NV_FILTERS_TESTS_SOURCE_SOURCETESTSUPPORT_H
#define NV_FILTERS_TESTS_SOURCE_SOURCETESTSUPPORT_H

#include <dshow.h>
#include <streams.h>

#include "NvGuids.h"
#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace srctest {

// Wave types the source streams, and one it does not (CO2).
constexpr GUID kEegType = {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}};
constexpr GUID kDcType = {0x4D667ADA, 0x6EE4, 0x4B66, {0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86}};
constexpr GUID kO2Type = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
constexpr GUID kPulseType = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
constexpr GUID kPositionType = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
constexpr GUID kCo2Type = {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}};
constexpr GUID kBoxType = {0x5A0B2C3E, 0x7F41, 0x4D8A, {0x9C, 0x1E, 0x2B, 0x6D, 0x8E, 0x4F, 0x1A, 0x37}};

// 15 January 2026 22:30 UTC as MTime, and one second.
constexpr LONGLONG kStartMTime = 134129898000000000LL;
constexpr LONGLONG kSecond = 10000000LL;

struct StudyChannel {
    GUID waveType;
    double rate;
    LONG values; // recorded values (one range)
};

struct StudyShape {
    std::vector<StudyChannel> channels;
    bool calibration = true;
    LONG lightsOffStamp = -1; // -1: no lights-off note

    // n channels of the given types (cycled) at one rate, rows values each.
    static StudyShape Uniform(std::vector<GUID> types, LONG rows, double rate = 100.0);
};

// The value of channel c (directory order) at row r; exact as a float.
inline float ValueAt(int c, LONG r) { return static_cast<float>(c * 1000 + r) + 0.25f; }

// Writes the study at base (its five files); S_OK or the writer's failure
// with its message in *pWhy.
HRESULT WriteStudy(const std::string &base, const StudyShape &shape, std::string *pWhy);

// The wide form of a narrow (ASCII) text.
std::u16string Wide(const std::string &text);

// One rendered row: the stamp and the first channelCount values.
struct Row {
    LONG stamp;
    std::vector<double> values;
};

// A renderer of wave data samples. It keeps the format block it was
// connected with and, when keepRows, every row; otherwise it only counts.
// The hooks run on the streaming thread.
class CWaveCollector : public CBaseRenderer
{
public:
    CWaveCollector(bool keepRows, HRESULT *phr);

    HRESULT CheckMediaType(const CMediaType *pmt) override;
    HRESULT SetMediaType(const CMediaType *pmt) override;
    HRESULT DoRenderSample(IMediaSample *pSample) override;
    HRESULT EndOfStream() override;

    NvWaveFormat Format();
    std::vector<LONG> Blocks();
    std::vector<Row> Rows();
    LONG RowCount();
    bool EndOfStreamSeen();

    // Called with the block's index (from 0) before it is looked at, and at
    // end-of-stream; neither may allocate when counting allocations.
    std::function<void(int)> onBlock;
    std::function<void()> onEnd;

private:
    std::mutex m_mutex;
    bool m_keepRows;
    NvWaveFormat m_format = {};
    std::vector<LONG> m_blocks;
    std::vector<Row> m_rows;
    LONG m_rowCount = 0;
    int m_blockCount = 0;
    bool m_bEndOfStream = false;
};

struct GraphEvent {
    LONG code;
    LONG_PTR param1;
};

struct RunResult {
    HRESULT hrRun = E_FAIL;
    LONG completion = 0; // what WaitForCompletion reported
    std::vector<GraphEvent> events;
    bool Has(LONG code) const;
    LONG_PTR Param(LONG code) const; // param1 of the first event with that code
};

// A fresh hive of the test's own with nvdatastore.so and nvfilters.so
// registered, COM initialised, a temporary folder, and trace capture.
class SourceTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Dir() const { return m_dir; }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

    // Writes the study and loads it into a new source; fails the test when
    // either fails.
    void MakeAndLoad(const std::string &name, const StudyShape &shape);
    // A source filter through CoCreateInstance (one reference, the caller's).
    IBaseFilter *CreateSource();
    HRESULT Load(IBaseFilter *pSource, const std::string &name);
    INvFilter *Stamps(IBaseFilter *pSource); // borrowed until the source goes

    // Builds a graph of the source and the collector, runs it to its end
    // (or 10 s), stops it and collects every event it queued.
    RunResult Run(IBaseFilter *pSource, CWaveCollector *pCollector);

    // CLSID_NvDataStore is served by the module at path in this test's hive.
    void RegisterStoreModule(const char *path);

    // Trace lines written from now on go to a file of the test's.
    void CaptureTrace();
    std::string TraceText() const;

    IBaseFilter *m_pSource = nullptr; // made by MakeAndLoad
    INvFilter *m_pStamps = nullptr;

private:
    std::string m_dir;
    std::string m_hive;
    std::string m_trace;
    std::vector<IUnknown *> m_borrowed;
};

// The source's only pin (one reference).
IPin *SourcePin(IBaseFilter *pSource);

} // namespace srctest

#endif
