// nvstudy stream: a study streamed through the study source filter into a
// renderer of the tool's own, printed as CSV rows or summed up.
//
// The source filter comes from the registered nvfilters.so (CoCreateInstance)
// and opens the study through the registered data store; either module is
// registered from <bin>/../lib when the hive the tool uses has no entry for
// it yet. The graph runs on the source's streaming thread; the main thread
// waits for its end.
#include "Args.h"
#include "Commands.h"

#include <NvDataStore.h>
#include <StudyWriter.h>

#include <dshow.h>
#include <streams.h>

#include "NvGuids.h"
#include "NvInterfaces.h"
#include "NvMediaFormats.h"

#include <objbase.h>
#include <oleauto.h>
#include <winbase.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// The filter kit's module catalogue: the tool serves no class.
CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace nvstudy {

namespace {

const char kStreamHelp[] =
    "usage: nvstudy stream STUDY [--summary]\n"
    "\n"
    "Streams STUDY through the study source filter (\"Norvane Legacy File Source\"\n"
    "of nvfilters.so) in a filter graph, into a renderer of the tool's own, until\n"
    "the stream ends. Prints one CSV line per row the source delivered: a header\n"
    "line \"stamp,<label>,...\" with the labels of the streamed channels, then the\n"
    "row's sample stamp and each channel's value (the recorded 32-bit float, in\n"
    "its shortest exact form). Only the channels of the kinds EEG, DC, O2,\n"
    "PulseRate and Position are streamed, and only while the study has a header\n"
    "calibration.\n"
    "\n"
    "The source filter and the study data store are created through the registry.\n"
    "When the registry hive (NV_REGISTRY, else ~/.config/norvane/registry.reg)\n"
    "has no entry for one of them, the tool registers nvfilters.so or\n"
    "nvdatastore.so from its own build and says so on stderr.\n"
    "\n"
    "Options:\n"
    "  --summary   print only the study's span, the block and row counts and the\n"
    "              time the stream took\n";

std::string Hex(HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    return code;
}

// The text of an HRESULT: the data store's, else the system's.
std::string ErrorText(HRESULT hr)
{
    std::string text = NvDataStoreErrorText(hr);
    if (text == "unexpected failure") {
        char *pMessage = nullptr;
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPSTR>(&pMessage), 0,
                                       nullptr);
        if (n > 0 && pMessage) {
            text = pMessage;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
                text.pop_back();
        }
        if (pMessage)
            LocalFree(pMessage);
    }
    return text + " (" + Hex(hr) + ")";
}

std::string LibraryBesideTool(const char *name)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return name;
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string path = dir + "/../lib/" + name;
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

std::string HiveName()
{
    const char *env = std::getenv("NV_REGISTRY");
    if (env && *env)
        return env;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return std::string(xdg) + "/norvane/registry.reg";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "~") + "/.config/norvane/registry.reg";
}

// The class is registered, or the module of this build that serves it is
// registered now (and the tool says so).
HRESULT EnsureRegistered(REFCLSID clsid, const char *moduleName, const char *what, std::string *pWhy)
{
    IUnknown *pObject = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void **>(&pObject));
    if (SUCCEEDED(hr) && pObject) {
        pObject->Release();
        return S_OK;
    }
    if (hr != REGDB_E_CLASSNOTREG) {
        *pWhy = std::string("cannot create the ") + what + ": " + ErrorText(FAILED(hr) ? hr : E_FAIL);
        return FAILED(hr) ? hr : E_FAIL;
    }
    const std::string path = LibraryBesideTool(moduleName);
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        *pWhy = std::string("the ") + what + " is not registered and " + path + " cannot be loaded: " + dlerror();
        return REGDB_E_CLASSNOTREG;
    }
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    // Under the hive's change lock, as nvregsvr registers: one change to others.
    const LSTATUS locked = NvRegBeginExclusive();
    hr = registerServer ? registerServer() : E_FAIL;
    if (locked == ERROR_SUCCESS)
        NvRegEndExclusive();
    if (FAILED(hr)) {
        *pWhy = std::string("the ") + what + " is not registered, and registering " + path +
                " failed: " + ErrorText(hr);
        return hr;
    }
    std::fprintf(stderr, "nvstudy: the %s was not registered: registered %s in %s\n", what, path.c_str(),
                 HiveName().c_str());
    return S_OK;
}

template <class T> struct Ref {
    T *p = nullptr;
    Ref() = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref()
    {
        if (p)
            p->Release();
    }
    void **Out() { return reinterpret_cast<void **>(&p); }
    T *operator->() const { return p; }
};

// {3E9B5C71-2A4D-4F6E-9B18-7C0D2E4F6A85}: the tool's renderer.
constexpr CLSID kRowSinkClsid = {0x3E9B5C71, 0x2A4D, 0x4F6E, {0x9B, 0x18, 0x7C, 0x0D, 0x2E, 0x4F, 0x6A, 0x85}};

// Renders wave data samples: prints each row as a CSV line, or only counts.
// DoRenderSample runs on the source's streaming thread; the counts are read
// by the main thread after the graph has stopped.
class CRowSink : public CBaseRenderer
{
public:
    CRowSink(bool summary, HRESULT *phr)
        : CBaseRenderer(kRowSinkClsid, NAME("nvstudy rows"), nullptr, phr), m_bSummary(summary)
    {
    }

    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvWaveData) ? S_OK : E_FAIL;
    }
    HRESULT SetMediaType(const CMediaType *pmt) override
    {
        m_format = NvWaveFormat{};
        if (pmt->FormatLength() >= sizeof(NvWaveFormat))
            std::memcpy(&m_format, pmt->Format(), sizeof m_format);
        return S_OK;
    }
    HRESULT DoRenderSample(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || !p)
            return E_POINTER;
        int32_t n = 0;
        std::memcpy(&n, p, sizeof n);
        n = std::clamp<int32_t>(n, 0, NV_WAVE_MAX_RECORDS);
        ++m_blocks;
        m_rows += n;
        if (n == NV_WAVE_MAX_RECORDS)
            ++m_fullBlocks;
        m_lastBlock = n;
        if (m_bSummary)
            return S_OK;
        const int channels = std::clamp(m_format.channelCount, 0, NV_WAVE_MAX_CHANNELS);
        for (int32_t j = 0; j < n; ++j) {
            const BYTE *rec = p + offsetof(NvWaveSample, records) + static_cast<size_t>(j) * NV_WAVE_RECORD_SIZE;
            int32_t stamp = 0;
            std::memcpy(&stamp, rec + offsetof(NvWaveRecord, sampleStamp), sizeof stamp);
            char *out = m_line;
            char *const end = m_line + sizeof m_line;
            out = std::to_chars(out, end, stamp).ptr;
            for (int k = 0; k < channels; ++k) {
                double value = 0;
                std::memcpy(&value, rec + offsetof(NvWaveRecord, values) + static_cast<size_t>(k) * sizeof(double),
                            sizeof value);
                *out++ = ',';
                // The recorded value is a float widened to a double.
                out = std::to_chars(out, end - 1, static_cast<float>(value)).ptr;
            }
            *out++ = '\n';
            std::fwrite(m_line, 1, static_cast<size_t>(out - m_line), stdout);
        }
        return S_OK;
    }

    NvWaveFormat m_format = {};
    long long m_blocks = 0;
    long long m_rows = 0;
    long long m_fullBlocks = 0;
    int m_lastBlock = 0;

private:
    bool m_bSummary;
    // A stamp and 264 values of at most 16 characters each.
    char m_line[16 + NV_WAVE_MAX_CHANNELS * 18];
};

std::string Narrow(const BSTR text)
{
    std::string out;
    const int n = text ? WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr) : 0;
    if (n > 1) {
        out.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<size_t>(n - 1));
    }
    return out;
}

std::string CsvCell(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A failed Load: the cause, and for a missing file the first file of the
// study that is not there.
std::string LoadError(const std::string &study, HRESULT hr)
{
    std::string what = study + ": cannot open the study: ";
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
        hr == STG_E_FILENOTFOUND) {
        const std::string base = StudyBase(study);
        for (const char *ext : {".eeg", ".erd", ".etc", ".snc"})
            if (access((base + ext).c_str(), F_OK) != 0)
                return what + base + ext + ": " + ErrorText(hr);
    }
    return what + ErrorText(hr);
}

int Stream(const std::string &study, bool summary)
{
    std::string why;
    if (FAILED(EnsureRegistered(CLSID_NvDataStore, "nvdatastore.so", "study data store", &why)) ||
        FAILED(EnsureRegistered(CLSID_NvLegacyFileSource, "nvfilters.so", "study source filter", &why)))
        return Fail(why);

    Ref<IBaseFilter> source;
    HRESULT hr = CoCreateInstance(CLSID_NvLegacyFileSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  source.Out());
    if (FAILED(hr) || !source.p)
        return Fail("cannot create the study source filter: " + ErrorText(FAILED(hr) ? hr : E_FAIL));
    Ref<IFileSourceFilter> load;
    Ref<INvFileSource> info;
    Ref<INvFilter> stamps;
    if (FAILED(source->QueryInterface(IID_IFileSourceFilter, load.Out())) ||
        FAILED(source->QueryInterface(IID_INvFileSource, info.Out())) ||
        FAILED(source->QueryInterface(IID_INvFilter, stamps.Out())))
        return Fail("the study source filter lacks one of its interfaces");

    // The header and the notes as the source would read them: a study whose
    // header or notes are there but unreadable is an error, not a study
    // without calibration or lights-off note.
    const std::string unreadable = CheckStudyFiles(StudyBase(study));
    if (!unreadable.empty())
        return Fail(study + ": cannot open the study: " + unreadable);
    // The study file's own name, so that a dot in the study's name is kept.
    const std::string studyFile = StudyBase(study) + ".eeg";
    std::vector<OLECHAR> wide(studyFile.size() + 1);
    const int n = MultiByteToWideChar(CP_ACP, 0, studyFile.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    if (n <= 0)
        return Fail(study + ": the name has no wide form");
    hr = load->Load(wide.data(), nullptr);
    if (FAILED(hr))
        return Fail(LoadError(study, hr));

    LONG channels = 0, samples = 0, start = 0, end = 0, zero = 0;
    info->get_ChannelCount(&channels);
    info->get_SampleCount(&samples);
    stamps->get_StartStamp(&start);
    stamps->get_EndStamp(&end);
    stamps->get_ZeroStamp(&zero);
    std::vector<std::string> labels;
    for (LONG k = 0; k < channels; ++k) {
        BSTR label = nullptr;
        GUID type = GUID_NULL;
        labels.push_back(SUCCEEDED(info->GetChannelInfo(k, &label, &type)) ? Narrow(label)
                                                                            : "channel " + std::to_string(k));
        SysFreeString(label);
    }

    HRESULT hrSink = S_OK;
    auto *pSink = new CRowSink(summary, &hrSink);
    pSink->NonDelegatingAddRef();
    struct SinkRelease {
        CRowSink *p;
        ~SinkRelease() { p->NonDelegatingRelease(); }
    } sinkRelease{pSink};

    Ref<IGraphBuilder> graph;
    Ref<IMediaControl> control;
    Ref<IMediaEvent> events;
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.Out());
    if (FAILED(hr) || FAILED(graph->QueryInterface(IID_IMediaControl, control.Out())) ||
        FAILED(graph->QueryInterface(IID_IMediaEvent, events.Out())))
        return Fail("cannot create a filter graph: " + ErrorText(FAILED(hr) ? hr : E_NOINTERFACE));
    Ref<IPin> out;
    {
        Ref<IEnumPins> pins;
        ULONG fetched = 0;
        if (FAILED(source->EnumPins(&pins.p)) || pins->Next(1, &out.p, &fetched) != S_OK)
            return Fail("the study source filter has no pin");
    }
    hr = graph->AddFilter(source.p, u"Norvane Legacy File Source");
    if (SUCCEEDED(hr))
        hr = graph->AddFilter(pSink, u"nvstudy rows");
    if (SUCCEEDED(hr))
        hr = graph->ConnectDirect(out.p, static_cast<IPin *>(pSink->GetPin(0)), nullptr);
    if (FAILED(hr))
        return Fail("cannot build the graph: " + ErrorText(hr));

    if (!summary) {
        std::string header = "stamp";
        for (const std::string &label : labels)
            header.append(",").append(CsvCell(label));
        std::printf("%s\n", header.c_str());
    }
    const auto t0 = std::chrono::steady_clock::now();
    hr = control->Run();
    LONG completion = 0;
    if (SUCCEEDED(hr))
        hr = events->WaitForCompletion(-1, &completion);
    const auto t1 = std::chrono::steady_clock::now();
    control->Stop();
    // Every event the run queued; an abort carries the failure.
    HRESULT hrAbort = S_OK;
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        if (code == EC_ERRORABORT && SUCCEEDED(hrAbort))
            hrAbort = FAILED(static_cast<HRESULT>(p1)) ? static_cast<HRESULT>(p1) : E_FAIL;
        events->FreeEventParams(code, p1, p2);
    }
    graph->RemoveFilter(pSink);
    graph->RemoveFilter(source.p);
    std::fflush(stdout);
    if (FAILED(hr))
        return Fail(study + ": the graph did not run: " + ErrorText(hr));
    if (FAILED(hrAbort) || completion == EC_ERRORABORT)
        return Fail(study + ": the stream was aborted after " + std::to_string(pSink->m_rows) +
                    " rows: " + ErrorText(FAILED(hrAbort) ? hrAbort : E_FAIL));

    if (pSink->m_format.calibration == 0 || pSink->m_format.calibration == 0xFFFFFFFFu)
        std::fprintf(stderr, "nvstudy: %s: the study has no header calibration, so the source streams no row\n",
                     study.c_str());

    if (summary) {
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        std::string names;
        for (const std::string &label : labels)
            names += (names.empty() ? "" : ", ") + label;
        std::printf("Study:      %s\n", study.c_str());
        std::printf("Channels:   %ld%s%s%s\n", static_cast<long>(channels), names.empty() ? "" : " (",
                    names.c_str(), names.empty() ? "" : ")");
        std::printf("Stamps:     %ld to %ld, zero %ld; %ld samples\n", static_cast<long>(start),
                    static_cast<long>(end), static_cast<long>(zero), static_cast<long>(samples));
        std::printf("Blocks:     %lld (%lld of %d rows; last %d rows)\n", pSink->m_blocks, pSink->m_fullBlocks,
                    NV_WAVE_MAX_RECORDS, pSink->m_blocks > 0 ? pSink->m_lastBlock : 0);
        std::printf("Rows:       %lld\n", pSink->m_rows);
        std::printf("Time:       %.3f s (%.0f rows/s)\n", seconds, seconds > 0 ? pSink->m_rows / seconds : 0.0);
    }
    return 0;
}

} // namespace

int RunStream(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {}, {"summary"});
        if (args.Has("help")) {
            std::fputs(kStreamHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 1)
            throw CUsageError(args.Positional().empty() ? "missing STUDY" : "too many arguments");
        const std::string study = args.Positional()[0];
        if (FAILED(CoInitialize(nullptr)))
            return Fail("cannot initialise COM");
        const int code = Stream(study, args.Has("summary"));
        CoUninitialize();
        return code;
    } catch (const CUsageError &e) {
        return UsageFail("stream", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("stream: ") + e.what());
    }
}

} // namespace nvstudy
