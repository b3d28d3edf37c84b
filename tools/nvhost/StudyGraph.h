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

// The text of an HRESULT for people (the data store's, else the system's):
// "file not found". The value itself goes to the trace (NV_TRACE) with the
// text, so that a failure can still be told exactly.
std::string ErrorText(HRESULT hr);
// Writes "nvhost: <text> (0x80070002)" to the trace.
void TraceFailure(const std::string &text, HRESULT hr);

// The modules a graph needs, as flags.
constexpr unsigned kNeedStudySource = 1; // nvdatastore.so and the study source of nvfilters.so
constexpr unsigned kNeedAverage = 2;     // the average filter of nvfilters.so
constexpr unsigned kNeedWriter = 4;      // the epoch file writer of nvfilters.so and nvepochstore.so
constexpr unsigned kNeedEpochStore = 8;  // nvepochstore.so alone, for reading epoch files
constexpr unsigned kNeedDataStore = 16;  // nvdatastore.so alone, for reading studies

// Makes sure the classes behind needs can be created: a class that is not
// registered in the registry hive is registered from the module of this
// build (LibraryBesideProgram) through its DllRegisterServer. A class the
// hive names another build's or installation's module for is served to this
// process by this build's module (UseOwnModules). *pNote receives one line
// naming what was registered where or used in place of what, or stays empty;
// each class is checked once per process. Safe to call from several threads.
HRESULT PrepareModules(unsigned needs, std::string *pNote, std::string *pWhy);

// Where the hive names, for a class behind needs, a module file that is
// there but is not this build's own, and this build's own is there: loads
// the own module and makes it serve the class to this process
// (NvCoRegisterBuiltinClass), leaving the hive to the other build. *pNote
// receives one line naming the modules used in place of the hive's, or
// stays empty. Each class once per process; safe from several threads.
HRESULT UseOwnModules(unsigned needs, std::string *pNote, std::string *pWhy);

// One module file the tools use, for --version.
struct ModuleInUse {
    std::string module;     // "nvfilters.so"
    std::string classes;    // what it serves: "study source filter, average filter, ..."
    std::string path;       // the file used, "" when there is none
    std::string version;    // its version stamp, "" when it carries none
    bool own = false;       // the file is this build's or installation's own
    std::string hivePath;   // another file the hive names for its classes, or ""
    std::string hiveVersion;
};

// The modules behind every class the tools create and the system
// components (nvdshow.so beside libnvplatform.so), as this process uses
// them or would: this build's own module when it is there, else the one
// the hive names. Reads the hive, changes nothing.
std::vector<ModuleInUse> ModulesInUse();

// The version stamp a module file carries ("0.1 (commit 1a2b3c4d5e6f)"),
// read from the file without loading it; "" when it carries none.
std::string ModuleVersion(const std::string &path);

// This build's version as the modules stamp it.
std::string OwnVersion();

// The registry hive file the COM runtime uses.
std::string HiveName();

// The module file of this build or installation: <program's folder>/../lib/
// norvane/<name> (an installation, see docs/install.md), else <program's
// folder>/../lib/<name> (a build tree), resolved when it exists; the bare
// name when the program's path is not known.
std::string LibraryBesideProgram(const char *name);

// A study's base path: the name without one of the study extensions
// (".eeg", ".erd", ".etc", ".snc", ".ent").
std::string StudyBasePath(const std::string &study);

struct ChannelInfo {
    std::string label;
    GUID waveType;
};

// The name of a kind of channel the average filter summarises ("oxygen
// saturation", "pulse rate", ...), or null for any other wave type.
const char *SummarisedKind(REFGUID waveType);

// What the source filter reported after Load, and what its pin offers. A
// lights-off note outside the recording is not used: the zero stamp is then
// the start stamp, as for a study without a note.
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
    // Adds the average filter with the epoch length and one channel of each
    // kind it summarises in its summary set, and connects the source to it.
    // Of each kind the channel whose label chosen names is taken, else the
    // study's first; every other channel of a summarised kind is left out,
    // and Notes() names it. A chosen label that names no channel, a channel
    // of no summarised kind or a second channel of one kind is refused.
    HRESULT AddAverage(LONG epochSeconds, const std::vector<std::string> &chosen = {});
    // After AddAverage: S_OK when the stream will give the average filter
    // something to summarise (a summarised channel, a header calibration
    // and a recorded span), else a failure with Error() saying which is
    // missing. Every command that summarises refuses such a study alike.
    HRESULT CheckSummaries();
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
    // Lines for the user that are not errors, each once, in the order the
    // steps found them: a lights-off note outside the recording (Open), the
    // channels left out of the summary (AddAverage).
    const std::vector<std::string> &Notes() const { return m_notes; }
    const StudyFacts &Facts() const { return m_facts; }
    // The failure an aborted stream reported (EC_ERRORABORT), else S_OK.
    HRESULT AbortResult() const { return m_hrAbort; }
    // The average filter's output format (record count = summary channels).
    const NvSummaryFormat &SummaryFormat() const { return m_summaryFormat; }

private:
    HRESULT Fail(HRESULT hr, const std::string &what);
    HRESULT CreateFilter(REFCLSID clsid, LPCWSTR name, const char *what, IBaseFilter **ppFilter);
    HRESULT Connect(IBaseFilter *pFrom, IBaseFilter *pTo, const char *what);
    void NoteLightsOffOutside();
    HRESULT ChooseChannels(const std::vector<std::string> &chosen, std::vector<size_t> *pSummarised);
    void TearDown();

    std::string m_study;
    std::string m_error;
    std::vector<std::string> m_notes;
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
