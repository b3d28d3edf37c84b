// nvstudy stream: a study streamed through the study source filter into a
// renderer of the tool's own, printed as CSV rows or summed up; with
// --summaries through the average filter as well, printed as one CSV row
// per epoch.
//
// The graph is the host's (CStudyGraph): it registers the modules the tool
// needs when the hive has no entry for them yet, creates the filters and
// runs the graph on the source's streaming thread while the main thread
// waits for its end.
#include "Args.h"
#include "Commands.h"
#include "EpochTableText.h"
#include "StoreAccess.h"
#include "StudyGraph.h"
#include "WaveTypes.h"

#include <dshow.h>
#include <streams.h>

#include "NvMediaFormats.h"

#include <objbase.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The filter kit's module catalogue: the tool serves no class.
CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace nvstudy {

using namespace nvnight;

namespace {

const char kStreamHelp[] =
    "usage: nvstudy stream STUDY [--summary]\n"
    "       nvstudy stream --summaries STUDY [--epoch SECONDS] [--channel LABEL]...\n"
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
    "When the registry hive (NV_REGISTRY, else $XDG_CONFIG_HOME/norvane/registry.reg,\n"
    "else ~/.config/norvane/registry.reg) has no entry for one of them, or names\n"
    "a module file that is gone, the tool registers nvfilters.so or nvdatastore.so\n"
    "from its own build and says so on stderr.\n"
    "\n"
    "Options:\n"
    "  --summary          print only the study's span, the block and row counts and\n"
    "                     the time the stream took\n"
    "  --summaries        stream through the average filter (\"Norvane Average\n"
    "                     Filter\"), which summarises one channel of each kind it\n"
    "                     knows, as analyze does, and print one CSV line per\n"
    "                     epoch: a header line \"epoch,<summary channel>,...\", then\n"
    "                     the epoch number and each summary channel's epoch value\n"
    "                     (shortest exact form; empty when the epoch has no value).\n"
    "                     A study with nothing to summarise fails as in analyze.\n"
    "  --epoch SECONDS    epoch length for --summaries, 1 to 300 (default 30)\n"
    "  --channel LABEL    with --summaries: summarise the channel labelled LABEL\n"
    "                     for its kind; repeat for further kinds\n";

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
            WriteStdout(m_line, static_cast<size_t>(out - m_line));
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

// {5B0E7A43-9C21-4D8F-A6B3-1E4F7D2C8A90}: the tool's summary renderer.
constexpr CLSID kSummarySinkClsid = {0x5B0E7A43, 0x9C21, 0x4D8F, {0xA6, 0xB3, 0x1E, 0x4F, 0x7D, 0x2C, 0x8A, 0x90}};

// Renders summary samples: prints each as a CSV line, the header line (the
// channel names of the first sample's records) before the first. Runs on
// the source's streaming thread; the main thread reads m_epochs after the
// graph has stopped.
class CSummarySink : public CBaseRenderer
{
public:
    explicit CSummarySink(HRESULT *phr) : CBaseRenderer(kSummarySinkClsid, NAME("nvstudy summaries"), nullptr, phr) {}

    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_NvSummaryData) ? S_OK : E_FAIL;
    }
    HRESULT SetMediaType(const CMediaType *pmt) override
    {
        m_format = NvSummaryFormat{};
        if (pmt->FormatLength() >= sizeof(NvSummaryFormat))
            std::memcpy(&m_format, pmt->Format(), sizeof m_format);
        // A name of up to 255 characters, quoted, or a number, per record.
        m_line.reserve(32 + static_cast<size_t>(std::max(m_format.recordCount, 0)) * 520);
        return S_OK;
    }
    HRESULT DoRenderSample(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        if (FAILED(pSample->GetPointer(&p)) || !p)
            return E_POINTER;
        const long size = pSample->GetSize();
        if (size < static_cast<long>(sizeof(NvSummaryHeader)))
            return S_OK;
        NvSummaryHeader header;
        std::memcpy(&header, p, sizeof header);
        // Never past the buffer, nor beyond the records the format announced.
        const size_t room = (static_cast<size_t>(size) - sizeof header) / sizeof(NvSummaryRecord);
        const size_t n = std::min({static_cast<size_t>(std::max(header.recordCount, 0)),
                                   static_cast<size_t>(std::max(m_format.recordCount, 0)), room});
        if (!m_bHeader) {
            m_line = "epoch";
            for (size_t k = 0; k < n; ++k) {
                const NvSummaryRecord *r = NvSummaryRecordAt(p, k);
                m_line += ',';
                m_line += CsvCell(std::string(r->name, strnlen(r->name, sizeof r->name)));
            }
            m_line += '\n';
            WriteStdout(m_line.data(), m_line.size());
            m_bHeader = true;
        }
        char number[32];
        m_line.assign(number, std::to_chars(number, number + sizeof number, header.epochNumber).ptr);
        for (size_t k = 0; k < n; ++k) {
            double value;
            std::memcpy(&value, reinterpret_cast<const BYTE *>(NvSummaryRecordAt(p, k)) +
                                    offsetof(NvSummaryRecord, epochValue),
                        sizeof value);
            m_line += ',';
            if (value != NV_NO_VALUE && value != -NV_NO_VALUE)
                m_line.append(number, std::to_chars(number, number + sizeof number, value).ptr);
        }
        m_line += '\n';
        WriteStdout(m_line.data(), m_line.size());
        ++m_epochs;
        return S_OK;
    }

    NvSummaryFormat m_format = {};
    long long m_epochs = 0;
    bool m_bHeader = false;

private:
    std::string m_line;
};

// A study none of whose channels the source streams: which channels were
// left out and why, on stderr, so that an empty stream is not taken for a
// study without data.
void SayNothingStreams(const std::string &study)
{
    std::vector<StudyWaveChannel> channels;
    std::string why;
    std::string left;
    if (SUCCEEDED(ListWaveChannels(StudyBase(study), &channels, &why)))
        for (const StudyWaveChannel &c : channels)
            left += (left.empty() ? "" : ", ") + c.label + " (" + WaveTypeLabel(c.waveType) + ")";
    if (left.empty())
        std::fprintf(stderr, "nvstudy: %s: nothing streams: the study has no wave channel\n", study.c_str());
    else
        std::fprintf(stderr,
                     "nvstudy: %s: nothing streams: the study's channels %s are of kinds the study source does "
                     "not stream (it streams EEG, DC, O2, PulseRate and Position)\n",
                     study.c_str(), left.c_str());
}

int Stream(const std::string &study, bool summary, bool summaries, LONG epochSeconds,
           const std::vector<std::string> &chosen)
{
    std::string note, why;
    const HRESULT hrModules =
        nvhost::PrepareModules(nvhost::kNeedStudySource | (summaries ? nvhost::kNeedAverage : 0), &note, &why);
    if (!note.empty())
        std::fprintf(stderr, "nvstudy: %s\n", note.c_str());
    if (FAILED(hrModules))
        return Fail(why);

    // The header and the notes as the source would read them: a study whose
    // header or notes are there but unreadable is an error, not a study
    // without calibration or lights-off note.
    const std::string unreadable = CheckStudyFiles(StudyBase(study));
    if (!unreadable.empty())
        return Fail(study + ": cannot open the study: " + unreadable);
    nvhost::CStudyGraph graph;
    const bool set = SUCCEEDED(graph.Open(study)) &&
                     (!summaries || (SUCCEEDED(graph.AddAverage(epochSeconds, chosen)) &&
                                     SUCCEEDED(graph.CheckSummaries())));
    for (const std::string &notice : graph.Notes())
        std::fprintf(stderr, "nvstudy: %s\n", notice.c_str());
    if (!set)
        return Fail(graph.Error());
    const nvhost::StudyFacts &facts = graph.Facts();
    if (facts.channels.empty())
        SayNothingStreams(study);

    HRESULT hrSink = S_OK;
    CRowSink *pRows = summaries ? nullptr : new CRowSink(summary, &hrSink);
    CSummarySink *pSummaries = summaries ? new CSummarySink(&hrSink) : nullptr;
    CBaseRenderer *pSink = pRows ? static_cast<CBaseRenderer *>(pRows) : pSummaries;
    pSink->NonDelegatingAddRef();
    struct SinkRelease {
        CBaseRenderer *p;
        ~SinkRelease() { p->NonDelegatingRelease(); }
    } sinkRelease{pSink};
    if (FAILED(graph.Render(pSink, summaries ? u"nvstudy summaries" : u"nvstudy rows")))
        return Fail(graph.Error());

    if (pRows && !summary) {
        std::string header = "stamp";
        for (const nvhost::ChannelInfo &c : facts.channels)
            header.append(",").append(CsvCell(c.label));
        std::printf("%s\n", header.c_str());
    }
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const HRESULT hr = graph.Run({}, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (pSummaries && !pSummaries->m_bHeader)
        std::printf("epoch\n");
    std::fflush(stdout);
    if (FAILED(hr)) {
        if (FAILED(graph.AbortResult()) && pRows)
            return Fail(study + ": the stream was aborted after " + Counted(pRows->m_rows, "row") + ": " +
                        nvhost::ErrorText(graph.AbortResult()));
        if (FAILED(graph.AbortResult()))
            return Fail(study + ": the stream was aborted after " + Counted(pSummaries->m_epochs, "epoch") + ": " +
                        nvhost::ErrorText(graph.AbortResult()));
        return Fail(graph.Error());
    }

    if (!facts.hasCalibration)
        std::fprintf(stderr, "nvstudy: %s: the study has no header calibration, so the source streams no row\n",
                     study.c_str());

    if (summary) {
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        std::string names;
        for (const nvhost::ChannelInfo &c : facts.channels)
            names += (names.empty() ? "" : ", ") + c.label;
        std::printf("Study:      %s\n", study.c_str());
        std::printf("Channels:   %zu%s%s%s\n", facts.channels.size(), names.empty() ? "" : " (", names.c_str(),
                    names.empty() ? "" : ")");
        std::printf("Stamps:     %ld to %ld, zero %ld; %s\n", static_cast<long>(facts.startStamp),
                    static_cast<long>(facts.endStamp), static_cast<long>(facts.zeroStamp),
                    Counted(facts.sampleCount, "sample").c_str());
        std::printf("Blocks:     %lld (%lld of %d rows; last %s)\n", pRows->m_blocks, pRows->m_fullBlocks,
                    NV_WAVE_MAX_RECORDS, Counted(pRows->m_blocks > 0 ? pRows->m_lastBlock : 0, "row").c_str());
        std::printf("Rows:       %lld\n", pRows->m_rows);
        std::printf("Time:       %.3f s (%.0f rows/s)\n", seconds, seconds > 0 ? pRows->m_rows / seconds : 0.0);
    }
    return 0;
}

} // namespace

int RunStream(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"epoch", "channel"}, {"summary", "summaries"});
        if (args.Has("help")) {
            std::fputs(kStreamHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 1)
            throw CUsageError(args.Positional().empty() ? "missing STUDY" : "too many arguments");
        const bool summaries = args.Has("summaries");
        if (summaries && args.Has("summary"))
            throw CUsageError("--summary and --summaries do not go together");
        if (!summaries && args.Has("epoch"))
            throw CUsageError("--epoch goes with --summaries");
        if (!summaries && args.Has("channel"))
            throw CUsageError("--channel goes with --summaries");
        const LONG epoch = static_cast<LONG>(args.GetInteger("epoch", 30, 1, NV_SUMMARY_MAX_SECONDS));
        const std::string study = args.Positional()[0];
        if (FAILED(CoInitialize(nullptr)))
            return Fail("cannot initialise COM");
        const int code = Stream(study, args.Has("summary"), summaries, epoch, args.GetAll("channel"));
        CoUninitialize();
        return code;
    } catch (const CUsageError &e) {
        return UsageFail("stream", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("stream: ") + e.what());
    }
}

} // namespace nvstudy
