// CStudyWriter: streams a study's values into the ".erd" file in blocks and
// writes the small files at Finish. See StudyWriter.h.
#include "StudyWriter.h"

#include "StudyFiles.h"

#include <KeyTree.h>
#include <StudyHeaderWriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

using namespace nvds;

namespace {

// Values per ".erd" block: 256 KB of floats per channel while writing.
constexpr size_t kBlockValues = 65536;

HRESULT HresultFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
    case EDQUOT:
        return STG_E_MEDIUMFULL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return STG_E_WRITEFAULT;
    }
}

HRESULT WriteFile(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return HresultFromErrno(errno);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int error = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        error = errno;
    }
    return ok ? S_OK : HresultFromErrno(error);
}

struct WaveState {
    std::vector<float> pending; // values not yet in a block
    int64_t total = 0;          // values appended over all ranges
    int64_t inRange = 0;        // values appended in the current range
};

struct Point {
    LONG stamp;
    float value;
};

} // namespace

struct CStudyWriter::Impl {
    enum class State { Describing, Writing, InRange, Finished, Failed };

    State state = State::Describing;
    std::string error;
    std::string base; // path without extension
    EtcContents etc;
    SncContents snc;
    std::string settings = "{}";
    std::vector<NvNoteRecord> notes;
    std::vector<WaveState> waves;            // per channel (unused for points)
    std::vector<std::vector<Point>> points;  // per channel (unused for waves)
    std::vector<int> timerOfRate;
    FILE *erd = nullptr;
    uint64_t erdOffset = kErdHeaderSize;
    std::string index; // the ".erd" index, built as blocks are written
    uint64_t indexCount = 0;
    int64_t rangeStart = 0;

    ~Impl()
    {
        if (state == State::Writing || state == State::InRange)
            Abandon();
    }

    std::string Path(const char *ext) const { return base + ext; }

    HRESULT Fail(HRESULT hr, const std::string &message)
    {
        error = message;
        return hr;
    }
    // Stops the study and removes its files.
    HRESULT Abort(HRESULT hr, const std::string &message)
    {
        Abandon();
        return Fail(hr, message);
    }
    void Abandon()
    {
        if (erd != nullptr) {
            std::fclose(erd);
            erd = nullptr;
        }
        if (!base.empty())
            for (const char *ext : {".erd", ".etc", ".snc", ".eeg", ".ent"})
                unlink(Path(ext).c_str());
        state = State::Failed;
    }

    HRESULT WriteErd(const void *bytes, size_t size)
    {
        if (std::fwrite(bytes, 1, size, erd) != size)
            return HresultFromErrno(errno);
        erdOffset += size;
        return S_OK;
    }
    HRESULT FlushWave(size_t channel)
    {
        WaveState &w = waves[channel];
        if (w.pending.empty())
            return S_OK;
        uint32_t count = (uint32_t)w.pending.size();
        uint64_t offset = erdOffset;
        HRESULT hr = WriteErd(w.pending.data(), w.pending.size() * sizeof(float));
        if (FAILED(hr))
            return hr;
        AppendErdEntry(index, (uint32_t)channel, kBlockSamples, (uint32_t)(w.total - count), count, offset);
        ++indexCount;
        w.pending.clear();
        return S_OK;
    }
    bool IsWave(int channel) const
    {
        return channel >= 0 && (size_t)channel < etc.channels.size() && etc.channels[channel].kind == kChannelWave;
    }
    bool IsPoint(int channel) const
    {
        return channel >= 0 && (size_t)channel < etc.channels.size() && etc.channels[channel].kind == kChannelPoint;
    }
};

CStudyWriter::CStudyWriter() : m_pImpl(new Impl) {}

CStudyWriter::~CStudyWriter() = default;

const std::string &CStudyWriter::LastError() const { return m_pImpl->error; }

std::string CStudyWriter::FilePath(const char *ext) const { return m_pImpl->Path(ext); }

int CStudyWriter::AddBox(const GUID &boxType, const std::string &name)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Describing) {
        s.Fail(E_INVALIDARG, "channel boxes must be added before Begin");
        return -1;
    }
    if (s.etc.boxes.size() >= UINT32_MAX / 2 || name.size() > UINT32_MAX / 2) {
        s.Fail(E_INVALIDARG, "too many channel boxes");
        return -1;
    }
    s.etc.boxes.push_back(EtcBox{boxType, name});
    return (int)s.etc.boxes.size() - 1;
}

static int AddChannel(CStudyWriter::Impl &s, uint32_t kind, const std::string &label, const GUID &waveType,
                      double rate, int box)
{
    if (s.state != CStudyWriter::Impl::State::Describing) {
        s.Fail(E_INVALIDARG, "channels must be added before Begin");
        return -1;
    }
    if (box < 0 || (size_t)box >= s.etc.boxes.size()) {
        s.Fail(E_INVALIDARG, "channel \"" + label + "\": no channel box " + std::to_string(box));
        return -1;
    }
    if (!IsValidRate(rate)) {
        s.Fail(E_INVALIDARG, "channel \"" + label + "\": sampling rate " + std::to_string(rate) +
                                 " is outside 0.01 to 10000000 per second");
        return -1;
    }
    if (s.etc.channels.size() >= 65535) {
        s.Fail(E_INVALIDARG, "too many channels");
        return -1;
    }
    EtcChannel ch;
    ch.kind = kind;
    ch.box = (uint32_t)box;
    ch.waveType = waveType;
    ch.rate = rate;
    ch.label = label;
    s.etc.channels.push_back(ch);
    return (int)s.etc.channels.size() - 1;
}

int CStudyWriter::AddWaveChannel(const std::string &label, const GUID &waveType, double rate, int box)
{
    return AddChannel(*m_pImpl, kChannelWave, label, waveType, rate, box);
}

int CStudyWriter::AddPointChannel(const std::string &label, double rate, int box)
{
    return AddChannel(*m_pImpl, kChannelPoint, label, GUID_NULL, rate, box);
}

void CStudyWriter::SetTimeZone(const TIME_ZONE_INFORMATION &zone) { m_pImpl->etc.zone = zone; }

HRESULT CStudyWriter::SetSettingsText(const std::string &settingsTree)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    CKeyTree check;
    NvItemParseError parseError{};
    if (settingsTree.size() > INT32_MAX ||
        !check.FromString(settingsTree.data(), (int)settingsTree.size(), &parseError))
        return s.Fail(E_INVALIDARG, "settings tree: " + std::string(parseError.pszMessage ? parseError.pszMessage : "not a key tree") +
                                        " at byte " + std::to_string(parseError.nOffset));
    s.settings = settingsTree;
    return S_OK;
}

HRESULT CStudyWriter::SetCalibrationText(const std::string &calibrationTree)
{
    Impl &s = *m_pImpl;
    CKeyTree check;
    NvItemParseError parseError{};
    if (calibrationTree.size() > INT32_MAX ||
        !check.FromString(calibrationTree.data(), (int)calibrationTree.size(), &parseError))
        return s.Fail(E_INVALIDARG, "calibration tree: " +
                                        std::string(parseError.pszMessage ? parseError.pszMessage : "not a key tree") +
                                        " at byte " + std::to_string(parseError.nOffset));
    return SetSettingsText("{ \"Study\" = [ { \"Calibration\" = " + calibrationTree + " } ] }");
}

HRESULT CStudyWriter::AddNote(LONG stamp, const std::string &text, const std::string &dataItem)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    if (text.find('\0') != std::string::npos)
        return s.Fail(E_INVALIDARG, "note text holds a NUL character");
    if (!dataItem.empty()) {
        CKeyTree check;
        if (dataItem.size() > INT32_MAX || !check.FromString(dataItem.data(), (int)dataItem.size()))
            return s.Fail(E_INVALIDARG, "note data item is not a key tree: " + dataItem);
    }
    try {
        NvNoteRecord note;
        note.stamp = stamp;
        note.text = text;
        note.data = dataItem;
        s.notes.push_back(std::move(note));
    } catch (const std::bad_alloc &) {
        return s.Fail(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::AddLightsOffNote(LONG stamp)
{
    Impl &s = *m_pImpl;
    if (s.state == Impl::State::Finished || s.state == Impl::State::Failed)
        return s.Fail(E_INVALIDARG, "the study is already finished or abandoned");
    try {
        s.notes.push_back(NvMakeLightsOffNote(stamp));
    } catch (const std::bad_alloc &) {
        return s.Fail(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::Begin(const std::string &path)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Describing)
        return s.Fail(E_INVALIDARG, "Begin was called already");
    if (path.empty())
        return s.Fail(E_INVALIDARG, "no study path");
    try {
        // The base: the path without the extension of its last component.
        size_t nameStart = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
        size_t dot = path.find_last_of('.');
        s.base = (dot != std::string::npos && dot > nameStart) ? path.substr(0, dot) : path;

        // One timer per distinct wave rate, in order of first appearance.
        std::vector<double> rates;
        for (EtcChannel &ch : s.etc.channels) {
            auto it = std::find(rates.begin(), rates.end(), ch.rate);
            if (it == rates.end()) {
                if (ch.kind == kChannelPoint)
                    continue;
                rates.push_back(ch.rate);
                it = rates.end() - 1;
            }
            ch.timer = (uint32_t)(it - rates.begin());
        }
        for (EtcChannel &ch : s.etc.channels) {
            if (ch.kind != kChannelPoint)
                continue;
            auto it = std::find(rates.begin(), rates.end(), ch.rate);
            if (it == rates.end()) {
                s.base.clear();
                return s.Fail(E_INVALIDARG, "point channel \"" + ch.label + "\": no wave channel has its rate " +
                                                std::to_string(ch.rate));
            }
            ch.timer = (uint32_t)(it - rates.begin());
        }
        s.snc.timers.resize(rates.size());
        for (size_t t = 0; t < rates.size(); ++t)
            s.snc.timers[t].rate = rates[t];
        s.waves.resize(s.etc.channels.size());
        s.points.resize(s.etc.channels.size());

        s.erd = std::fopen(s.Path(".erd").c_str(), "wb");
        if (s.erd == nullptr) {
            HRESULT hr = HresultFromErrno(errno);
            s.base.clear(); // nothing of ours to remove
            s.state = Impl::State::Failed;
            return s.Fail(hr, "cannot create " + s.Path(".erd") + ": " + NvDataStoreErrorText(hr));
        }
        s.state = Impl::State::Writing;
        std::string header;
        AppendErdHeader(header, (uint32_t)s.etc.channels.size(), 0, 0);
        s.erdOffset = 0;
        HRESULT hr = s.WriteErd(header.data(), header.size());
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".erd") + ": " + NvDataStoreErrorText(hr));
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::BeginRange(LONGLONG startMTime)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing)
        return s.Abort(E_INVALIDARG, s.state == Impl::State::InRange ? "BeginRange inside a range"
                                                                     : "BeginRange before Begin or after Finish");
    if (s.snc.timers.empty())
        return s.Abort(E_INVALIDARG, "a recorded range needs at least one wave channel");
    if (startMTime < 1 || startMTime > kMaxMTime)
        return s.Abort(E_INVALIDARG, "range start " + std::to_string(startMTime) + " is not a valid MTime");
    if (!s.etc.ranges.empty() && startMTime <= s.etc.ranges.back().end)
        return s.Abort(E_INVALIDARG, "range start " + std::to_string(startMTime) +
                                         " is not after the previous range's last sample at " +
                                         std::to_string(s.etc.ranges.back().end));
    s.rangeStart = startMTime;
    for (WaveState &w : s.waves)
        w.inRange = 0;
    s.state = Impl::State::InRange;
    return S_OK;
}

HRESULT CStudyWriter::AppendValues(int channel, const float *values, size_t count)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "values appended outside a recorded range");
    if (!s.IsWave(channel))
        return s.Abort(E_INVALIDARG, "channel " + std::to_string(channel) + " is not a wave channel");
    if (values == nullptr && count != 0)
        return s.Abort(E_INVALIDARG, "no values");
    WaveState &w = s.waves[channel];
    if ((uint64_t)count > (uint64_t)(kMaxStamps - w.total))
        return s.Abort(E_INVALIDARG, "channel \"" + s.etc.channels[channel].label + "\" has more than 2^31-1 values");
    try {
        while (count > 0) {
            if (w.pending.capacity() < kBlockValues)
                w.pending.reserve(kBlockValues);
            size_t n = std::min(count, kBlockValues - w.pending.size());
            w.pending.insert(w.pending.end(), values, values + n);
            w.total += (int64_t)n;
            w.inRange += (int64_t)n;
            values += n;
            count -= n;
            if (w.pending.size() == kBlockValues) {
                HRESULT hr = s.FlushWave((size_t)channel);
                if (FAILED(hr))
                    return s.Abort(hr, "cannot write " + s.Path(".erd") + ": " + NvDataStoreErrorText(hr));
            }
        }
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::AppendRow(const float *values, size_t count)
{
    Impl &s = *m_pImpl;
    size_t waves = 0;
    for (const EtcChannel &ch : s.etc.channels)
        waves += ch.kind == kChannelWave;
    if (values == nullptr || count != waves)
        return s.Abort(E_INVALIDARG, "a row needs one value per wave channel (" + std::to_string(waves) + "), got " +
                                         std::to_string(values ? count : 0));
    size_t k = 0;
    for (size_t c = 0; c < s.etc.channels.size(); ++c) {
        if (s.etc.channels[c].kind != kChannelWave)
            continue;
        HRESULT hr = AppendValues((int)c, values + k++, 1);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CStudyWriter::EndRange()
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "EndRange without BeginRange");
    try {
        int64_t end = 0;
        for (size_t t = 0; t < s.snc.timers.size(); ++t) {
            TimerModel &timer = s.snc.timers[t];
            int64_t count = -1;
            const EtcChannel *firstChannel = nullptr;
            for (size_t c = 0; c < s.etc.channels.size(); ++c) {
                const EtcChannel &ch = s.etc.channels[c];
                if (ch.kind != kChannelWave || ch.timer != t)
                    continue;
                if (count < 0) {
                    count = s.waves[c].inRange;
                    firstChannel = &ch;
                } else if (s.waves[c].inRange != count) {
                    return s.Abort(E_INVALIDARG, "channels \"" + firstChannel->label + "\" and \"" + ch.label +
                                                     "\" (same rate) got " + std::to_string(count) + " and " +
                                                     std::to_string(s.waves[c].inRange) + " values in this range");
                }
            }
            if (count < 1)
                return s.Abort(E_INVALIDARG, "channel \"" + firstChannel->label + "\" got no value in this range");
            timer.ranges.push_back(SyncPoint{s.rangeStart, timer.total, count});
            timer.total += count;
            int64_t last = timer.LastMTime(timer.ranges.size() - 1);
            if (last > kMaxMTime)
                return s.Abort(E_INVALIDARG, "the range ends beyond the largest MTime");
            end = std::max(end, last);
        }
        s.etc.ranges.push_back(MTimeRange{s.rangeStart, end});
        s.snc.rangeCount = s.etc.ranges.size();
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    s.state = Impl::State::Writing;
    return S_OK;
}

HRESULT CStudyWriter::AddPoint(int channel, LONG stamp, float value)
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing && s.state != Impl::State::InRange)
        return s.Abort(E_INVALIDARG, "points are added between Begin and Finish");
    if (!s.IsPoint(channel))
        return s.Abort(E_INVALIDARG, "channel " + std::to_string(channel) + " is not a point channel");
    if (stamp < 0)
        return s.Abort(E_INVALIDARG, "point stamp " + std::to_string(stamp) + " is negative");
    try {
        s.points[channel].push_back(Point{stamp, value});
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    return S_OK;
}

HRESULT CStudyWriter::Finish()
{
    Impl &s = *m_pImpl;
    if (s.state != Impl::State::Writing)
        return s.Abort(E_INVALIDARG, s.state == Impl::State::InRange ? "Finish inside a recorded range"
                                                                     : "Finish before Begin or after Finish");
    try {
        HRESULT hr = S_OK;
        for (size_t c = 0; c < s.etc.channels.size() && SUCCEEDED(hr); ++c)
            if (s.etc.channels[c].kind == kChannelWave)
                hr = s.FlushWave(c);
        for (size_t c = 0; c < s.etc.channels.size() && SUCCEEDED(hr); ++c) {
            std::vector<Point> &pts = s.points[c];
            if (pts.empty())
                continue;
            std::stable_sort(pts.begin(), pts.end(), [](const Point &a, const Point &b) { return a.stamp < b.stamp; });
            const EtcChannel &ch = s.etc.channels[c];
            int64_t total = s.snc.timers[ch.timer].total;
            if (pts.back().stamp >= total)
                return s.Abort(E_INVALIDARG, "point channel \"" + ch.label + "\": stamp " +
                                                 std::to_string(pts.back().stamp) + " is not a recorded stamp (" +
                                                 std::to_string(total) + " recorded)");
            if (pts.size() > (size_t)kMaxStamps)
                return s.Abort(E_INVALIDARG, "point channel \"" + ch.label + "\" has too many points");
            uint64_t offset = s.erdOffset;
            std::string bytes;
            bytes.reserve(pts.size() * 8);
            for (const Point &p : pts) {
                PutU32(bytes, (uint32_t)p.stamp);
                uint32_t v;
                std::memcpy(&v, &p.value, 4);
                PutU32(bytes, v);
            }
            hr = s.WriteErd(bytes.data(), bytes.size());
            AppendErdEntry(s.index, (uint32_t)c, kBlockPoints, 0, (uint32_t)pts.size(), offset);
            ++s.indexCount;
        }
        uint64_t indexOffset = s.erdOffset;
        if (SUCCEEDED(hr))
            hr = s.WriteErd(s.index.data(), s.index.size());
        if (SUCCEEDED(hr)) {
            std::string header;
            AppendErdHeader(header, (uint32_t)s.etc.channels.size(), indexOffset, s.indexCount);
            if (std::fseek(s.erd, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), s.erd) != header.size())
                hr = HresultFromErrno(errno);
        }
        if (SUCCEEDED(hr)) {
            int closed = std::fclose(s.erd);
            s.erd = nullptr;
            if (closed != 0)
                hr = HresultFromErrno(errno);
        }
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".erd") + ": " + NvDataStoreErrorText(hr));

        hr = WriteFile(s.Path(".etc"), BuildEtc(s.etc));
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".etc") + ": " + NvDataStoreErrorText(hr));
        hr = WriteFile(s.Path(".snc"), BuildSnc(s.snc));
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".snc") + ": " + NvDataStoreErrorText(hr));
        hr = NvWriteStudyHeaderText(s.Path(".eeg").c_str(), s.settings.c_str());
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".eeg") + ": " + NvDataStoreErrorText(hr));
        hr = NvWriteNotesFile(s.Path(".ent").c_str(), s.notes);
        if (FAILED(hr))
            return s.Abort(hr, "cannot write " + s.Path(".ent") + ": " + NvDataStoreErrorText(hr));
    } catch (const std::bad_alloc &) {
        return s.Abort(E_OUTOFMEMORY, "out of memory");
    }
    s.state = Impl::State::Finished;
    s.error.clear();
    return S_OK;
}

const char *NvDataStoreErrorText(HRESULT hr)
{
    switch (hr) {
    case S_OK:
        return "no error";
    case S_FALSE:
        return "done, with less than asked";
    case NV_E_BAD_ERD_FILE:
        return "the recorded values file (.erd) is not one, or is truncated or corrupt";
    case NV_E_BAD_ETC_FILE:
        return "the channel directory file (.etc) is not one, or is truncated or corrupt";
    case NV_E_BAD_SNC_FILE:
        return "the sync file (.snc) is not one, or is truncated or corrupt";
    case NV_E_STUDY_MISMATCH:
        return "the study's .erd, .etc and .snc files do not belong together";
    case NV_E_STORE_NOT_OPEN:
        return "the data store has no open study";
    case NV_E_STORE_ALREADY_OPEN:
        return "the data store has a study open already";
    case STG_E_FILENOTFOUND:
        return "file not found";
    case E_NOINTERFACE:
        return "no such interface";
    case E_POINTER:
        return "null pointer";
    case E_NOTIMPL:
        return "not implemented";
    case E_FAIL:
        return "unspecified failure";
    default:
        // The study file, the notes file and the common system codes.
        if (std::strcmp(NvRecordingErrorText(hr), "unexpected failure") != 0)
            return NvRecordingErrorText(hr);
        return "unexpected failure";
    }
}
