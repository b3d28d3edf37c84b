// CStudyGraph: the host's filter graph for one study. It makes sure the
// modules it needs are registered, creates the filter graph and the filters
// by CLSID through CoCreateInstance, loads the study into the source filter,
// adds the average filter (every channel the source offers) and the epoch
// file writer, connects them, runs the graph to its end and tears it down.
// Every command that streams a study builds its graph here.
//
// Ownership: the object holds one reference to the graph and to each filter
// it added (a renderer handed to Render included) and releases them in its
// destructor, after stopping the graph and removing the filters. Threads:
// one host thread builds, runs and destroys a CStudyGraph, with COM
// initialised on it; the graph's streaming runs on the source pin's worker
// thread. Separate CStudyGraph objects may run on separate threads at once.
#ifndef NVHOST_STUDYGRAPH_H
#define NVHOST_STUDYGRAPH_H

#include <dshow.h>

#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <functional>
#include <string>
#include <vector>

namespace nvhost {

// The text of an HRESULT (the data store's, else the system's) with its
// value: "file not found (0x80070002)".
std::string ErrorText(HRESULT hr);
// The value alone: "0x80070002".
std::string Hex(HRESULT hr);

// The modules a graph needs, as flags.
constexpr unsigned kNeedStudySource = 1; // nvdatastore.so and the study source of nvfilters.so
constexpr unsigned kNeedAverage = 2;     // the average filter of nvfilters.so
constexpr unsigned kNeedWriter = 4;      // the epoch file writer of nvfilters.so and nvepochstore.so
constexpr unsigned kNeedEpochStore = 8;  // nvepochstore.so alone, for reading epoch files

// Makes sure the classes behind needs can be created: a class that is not
// registered in the registry hive is registered from the module of this
// build (<bin>/../lib) through its DllRegisterServer. *pNote receives one
// line naming what was registered where, or stays empty; each class is
// checked once per process. Safe to call from several threads.
HRESULT PrepareModules(unsigned needs, std::string *pNote, std::string *pWhy);

// The registry hive file the COM runtime uses.
std::string HiveName();

// The module name of this build: <program's folder>/../lib/<name>, resolved
// when it exists; the bare name when the program's path is not known.
std::string LibraryBesideProgram(const char *name);

// A study's base path: the name without one of the study extensions
// (".eeg", ".erd", ".etc", ".snc", ".ent").
std::string StudyBasePath(const std::string &study);

struct ChannelInfo {
    std::string label;
    GUID waveType;
};

// What the source filter reported after Load, and what its pin offers.
struct StudyFacts {
    LONG startStamp = 0;
    LONG endStamp = 0;
    LONG zeroStamp = 0;
    LONG sampleCount = 0;
    double samplingRate = 0.0;
    bool hasCalibration = false;
    std::vector<ChannelInfo> channels;
};

class CStudyGraph
{
public:
    CStudyGraph();
    ~CStudyGraph();
    CStudyGraph(const CStudyGraph &) = delete;
    CStudyGraph &operator=(const CStudyGraph &) = delete;

    // Each step returns S_OK or a failure; on failure Error() holds one
    // line naming the study and the cause. The steps run in this order.

    // Creates the graph and the source filter and loads the study.
    HRESULT Open(const std::string &study);
    // Adds the average filter with the epoch length, every channel of the
    // source in its summary set, and connects the source to it.
    HRESULT AddAverage(LONG epochSeconds);
    // Adds the epoch file writer, names its study file (the epoch file is
    // that name with the extension ".epo") and connects the average filter
    // to it. With pStore, the writer writes that open store (the caller's)
    // instead of opening the file itself.
    HRESULT AddWriter(const std::string &studyFileName, IEpochStore *pStore = nullptr);
    // Connects the last filter's output to a renderer of the caller's own.
    HRESULT Render(IBaseFilter *pRenderer, LPCWSTR name);

    // Runs the graph until the stream is complete, calling progress about
    // every intervalMs with the source's current stamp; stops the graph
    // (which commits the epoch file) and, with a writer, commits once more
    // to learn whether the file was saved.
    HRESULT Run(const std::function<void(LONG current)> &progress, DWORD intervalMs);

    const std::string &Error() const { return m_error; }
    const StudyFacts &Facts() const { return m_facts; }
    // The failure an aborted stream reported (EC_ERRORABORT), else S_OK.
    HRESULT AbortResult() const { return m_hrAbort; }
    // The average filter's output format (record count = summary channels).
    const NvSummaryFormat &SummaryFormat() const { return m_summaryFormat; }

private:
    HRESULT Fail(HRESULT hr, const std::string &what);
    HRESULT CreateFilter(REFCLSID clsid, LPCWSTR name, const char *what, IBaseFilter **ppFilter);
    HRESULT Connect(IBaseFilter *pFrom, IBaseFilter *pTo, const char *what);
    void TearDown();

    std::string m_study;
    std::string m_error;
    StudyFacts m_facts;
    NvSummaryFormat m_summaryFormat = {};
    HRESULT m_hrAbort = S_OK;
    IGraphBuilder *m_pGraph = nullptr;
    IMediaControl *m_pControl = nullptr;
    IMediaEvent *m_pEvents = nullptr;
    IBaseFilter *m_pSource = nullptr;
    INvFilter *m_pSourceStamps = nullptr;
    IBaseFilter *m_pAverage = nullptr;
    IBaseFilter *m_pWriter = nullptr;
    IBaseFilter *m_pRenderer = nullptr;
    IBaseFilter *m_pLast = nullptr; // the filter whose output is still free (borrowed)
};

} // namespace nvhost

#endif
