// nvstudy info: what a person wants to know about a study, read through the
// study data store (channels, ranges, time zone, boxes) and the recording
// library (header calibration, lights-off note).
#include "Args.h"
#include "ComScope.h"
#include "Commands.h"
#include "StoreAccess.h"
#include "StudyTime.h"
#include "WaveTypes.h"

#include <EegFile.h>
#include <Item.h>
#include <NoteManager.h>
#include <StudyHeaderWriter.h>
#include <StudyWriter.h>
#include <WaveType.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

namespace nvstudy {

using namespace nvnight;

// Prints a description of one study, gathered from its header text, its notes and the data store.
// RunInfo reads the header and notes before it sets up COM, then collects boxes, timers and
// channels into plain structs, and starts printing after that, so a store call that fails while
// collecting gives an error without half a report. Timers have to be read before channels, because
// the channel pass fills in the timers' ranges with their converters. Check turns a failed HRESULT
// into a CInfoError, which the handlers at the end of RunInfo turn into the message and exit code.
std::string ImplausibleText(const std::string &channel, double low, double high, const std::string &unit,
                            long long seconds, LONGLONG first, LONGLONG last, const TIME_ZONE_INFORMATION &zone);

namespace {

const char kInfoHelp[] =
    "usage: nvstudy info STUDY\n"
    "\n"
    "Describes the study STUDY (its base name or any of its files): the time zone,\n"
    "the channel boxes, every channel with its kind, wave type and rate, the\n"
    "recorded ranges as local times of the study's zone and as sample stamps, the\n"
    "sample count, the lights-off note, the header calibration and the conversion\n"
    "of raw values that the summaries make under it, the body position codes by\n"
    "name, and the seconds of saturation or pulse-rate values outside 0 to 100 %\n"
    "or 0 to 300 /min that the import counted.\n";

// A type of its own lets RunInfo print these messages as they stand, without the "info: " prefix
// that other standard exceptions get.
class CInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Only failure codes throw. S_FALSE counts as success here, which is why the enumeration loops
// compare with S_OK themselves instead of calling this.
void Check(HRESULT hr, const std::string &what)
{
    if (FAILED(hr))
        throw CInfoError(what + ": " + HrText(hr));
}

// An owned interface pointer.
template <class T> class Ref {
public:
    Ref() = default;
    // A copy would hold the same pointer without a reference of its own, and both destructors
    // would release it. Deleting the copy operations also rules out moves, so a vector cannot hold
    // a Ref directly.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Reset(); }
    // Clearing the pointer after Release makes a second call harmless, so the destructor may
    // follow an explicit Reset.
    void Reset()
    {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    // For calls that hand back an interface through a pointer argument. Any interface still held
    // is released first, since the callee overwrites the pointer and that reference would
    // otherwise leak.
    T **Out()
    {
        Reset();
        return &m_p;
    }
    // The shape QueryInterface expects. The cast checks nothing, so the IID passed along with it
    // must be that of T.
    void **OutVoid() { return reinterpret_cast<void **>(Out()); }
    // For raw_CreateDataClass, which returns its object as IUnknown. The pointer is then used as a
    // T without a further query, so here too the IID must match T.
    IUnknown **OutUnknown() { return reinterpret_cast<IUnknown **>(Out()); }
    // Does not test for null, so use it after a checked call or after testing the Ref itself.
    T *operator->() const { return m_p; }
    T *Get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T *m_p = nullptr;
};

// Owns one BSTR from a getter. Out() does not free a string already held, unlike Ref::Out(), so
// use a fresh object for each call, as the loops in RunInfo do.
class CBstr {
public:
    // SysFreeString accepts null, so an object that never received a string needs no test.
    ~CBstr() { SysFreeString(m_b); }
    BSTR *Out() { return &m_b; }
    std::string Utf8() const
    {
        // SysStringLen gives 0 for a null BSTR, so an unset string and an empty one both come back
        // as empty text.
        const int length = static_cast<int>(SysStringLen(m_b));
        if (length == 0)
            return std::string();
        // The store's texts came from the ANSI code page; turn them back the same way.
        const int bytes = WideCharToMultiByte(CP_ACP, 0, m_b, length, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0)
            return std::string();
        std::string s(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_ACP, 0, m_b, length, s.data(), bytes, nullptr, nullptr);
        return s;
    }

private:
    BSTR m_b = nullptr;
};

std::string Number(double v)
{
    char buf[32];
    // Ten significant digits without trailing zeros: 200 prints as "200" and 0.5 as "0.5".
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Rounds to whole milliseconds first and splits afterwards, so a carry reaches the larger units:
// 59.9996 s becomes 60000 ms and prints as 0:01:00.000. Hours are not wrapped at 24.
std::string Duration(double seconds)
{
    long long ms = std::llround(seconds * 1000);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return buf;
}

// One channel as copied out of the store, so that printing needs no interface pointers. With wave
// and point both false it is listed as "other".
struct ChannelInfo {
    std::string label;
    bool wave = false;
    bool point = false;
    GUID waveType = {};
    double rate = 0;
    LONG box = -1;
    // Stays -1 unless a point channel reports its count.
    LONG points = -1;
};

// One timer of the store with its rate. The ranges come from a wave channel of the same rate, and
// an empty list means that no channel has supplied them yet.
struct TimerInfo {
    double rate = 0;
    LONG stampCount = 0;
    // The inner pair holds the first and last stamp, converted from the start and end of the same
    // MTimeRange.
    std::vector<std::pair<MTimeRange, std::pair<LONG, LONG>>> ranges; // MTimes and stamps
};

} // namespace

// Returns 0 after a full report, otherwise the result of Fail or UsageFail.
int RunInfo(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {}, {});
        if (args.Has("help")) {
            std::fputs(kInfoHelp, stdout);
            return 0;
        }
        std::string base;
        if (const std::string why = StudyArgument(args, &base); !why.empty())
            return Fail(why);

        // The header first: it tells a file of another kind most clearly.
        CString headerText;
        // The text is kept because it is parsed twice further down, for the calibration and for
        // the plausibility counts.
        HRESULT hr = NvReadStudyHeaderText((base + ".eeg").c_str(), headerText);
        if (FAILED(hr))
            return Fail(base + ".eeg: " + NvRecordingErrorText(hr));

        // Notes are optional; a notes file that is there must be good.
        bool haveNotes = false;
        bool lightsOffFound = false;
        LONG lightsOff = 0;
        {
            // The manager ends with this block, so the note's time is copied out instead of
            // keeping the note pointer.
            CNoteManager manager;
            if (const std::string why = LoadStudyNotes(base, manager, &haveNotes); !why.empty())
                return Fail(why);
            if (const INote *pNote = LightsOffNote(manager)) {
                lightsOffFound = true;
                lightsOff = pNote->GetTime();
            }
        }

        // Declared before all the interface pointers below. Locals are destroyed in reverse order,
        // so those are released before this scope ends, on early returns and exceptions as well.
        const CComScope com;

        Ref<INvDataStore> store;
        std::string why;
        hr = CreateDataStore(store.Out(), &why);
        if (FAILED(hr))
            return Fail(why);

        hr = OpenStudyFiles(store.Get(), base);
        // A code that names no particular file leaves the extension empty, and the message then
        // shows the bare base name.
        if (FAILED(hr)) {
            // Name the file the store found wrong when it says which.
            const char *ext = hr == NV_E_BAD_ERD_FILE   ? ".erd"
                              : hr == NV_E_BAD_ETC_FILE ? ".etc"
                              : hr == NV_E_BAD_SNC_FILE ? ".snc"
                              : hr == NV_E_BAD_EEG_FILE ? ".eeg"
                                                        : "";
            return Fail(base + ext + ": " + HrText(hr));
        }

        Ref<INvStoreHeader> header;
        TIME_ZONE_INFORMATION zone = {};
        Check(store->raw_CreateDataClass(IID_INvStoreHeader, header.OutUnknown()), "store header");
        // The zone is used for all local times in the report, including those of the implausible
        // values.
        Check(header->raw_get_StudyTimeZoneInfo(&zone), "time zone");

        // Boxes.
        std::vector<std::pair<GUID, std::string>> boxes;
        {
            Ref<INvChannelBoxDir> boxDir;
            Check(store->raw_CreateDataClass(IID_INvChannelBoxDir, boxDir.OutUnknown()), "channel boxes");
            Ref<IEnumNvChannelBoxes> e;
            Check(boxDir->raw_EnumChannelBoxes(e.Out()), "channel boxes");
            for (;;) {
                // Declared inside the loop so that each box is released before the next is
                // fetched.
                Ref<INvChannelBox> box;
                ULONG fetched = 0;
                // Any answer other than S_OK with one item ends the loop; the timer, channel and
                // range loops below work the same way.
                if (e->raw_Next(1, box.Out(), &fetched) != S_OK || fetched != 1)
                    break;
                GUID type = {};
                CBstr name;
                Check(box->raw_get_BoxType(&type), "box type");
                Check(box->raw_get_Name(name.Out()), "box name");
                boxes.emplace_back(type, name.Utf8());
            }
        }

        // Channels, and for each rate the first wave channel's ranges.
        std::vector<ChannelInfo> channels;
        std::vector<TimerInfo> timers;
        Ref<INvChannelDirectory> dir;
        Check(store->raw_CreateDataClass(IID_INvChannelDirectory, dir.OutUnknown()), "channel directory");
        LONGLONG startMTime = 0;
        Check(dir->raw_get_StartMTime(&startMTime), "study start");
        Ref<INvChanTimerDir> timerDir;
        Check(store->raw_CreateDataClass(IID_INvChanTimerDir, timerDir.OutUnknown()), "channel timers");
        // Borrowed pointers, index for index in step with timers; converterRefs holds the
        // references that keep them valid. Entries must be added to all three together.
        std::vector<std::pair<double, INvLegacyChanTimeConverter *>> converters;
        std::vector<std::unique_ptr<Ref<INvLegacyChanTimeConverter>>> converterRefs;
        {
            Ref<IEnumNvChanTimers> e;
            Check(timerDir->raw_EnumChanTimers(e.Out()), "channel timers");
            for (;;) {
                Ref<INvChanTimer> timer;
                ULONG fetched = 0;
                if (e->raw_Next(1, timer.Out(), &fetched) != S_OK || fetched != 1)
                    break;
                TimerInfo info;
                Check(timer->raw_get_SamplingFreq(&info.rate), "timer rate");
                Check(timer->raw_get_StampCount(&info.stampCount), "timer stamp count");
                // Ref can be neither copied nor moved, so each one lives on the heap and the
                // vector moves the unique_ptr when it grows.
                auto conv = std::make_unique<Ref<INvLegacyChanTimeConverter>>();
                Check(timer->QueryInterface(IID_INvLegacyChanTimeConverter, conv->OutVoid()), "time converter");
                converters.emplace_back(info.rate, conv->Get());
                converterRefs.push_back(std::move(conv));
                timers.push_back(info);
            }
        }
        {
            Ref<IEnumNvChannels> e;
            Check(dir->raw_EnumAllChannels(e.Out()), "channels");
            for (;;) {
                Ref<INvChannel> channel;
                ULONG fetched = 0;
                if (e->raw_Next(1, channel.Out(), &fetched) != S_OK || fetched != 1)
                    break;
                ChannelInfo info;
                GUID type = {};
                Check(channel->raw_get_ChannelType(&type), "channel type");
                Ref<INvChannelDescription> desc;
                // The description is optional: a channel without one stays in the list with an
                // empty label.
                if (SUCCEEDED(channel->QueryInterface(IID_INvChannelDescription, desc.OutVoid())) && desc) {
                    CBstr label;
                    Check(desc->raw_get_Label(label.Out()), "channel label");
                    info.label = label.Utf8();
                    desc->raw_get_BoxIndex(&info.box);
                }
                if (type == NV_CHANNELTYPE_WAVE) {
                    info.wave = true;
                    Ref<INvWaveChannel> wave;
                    Check(channel->QueryInterface(IID_INvWaveChannel, wave.OutVoid()), "wave channel");
                    Check(wave->raw_get_WaveType(&info.waveType), "wave type");
                    Check(wave->raw_get_SamplingFreq(&info.rate), "sampling rate");
                    for (size_t t = 0; t < timers.size(); ++t) {
                        // Matches on exact equality of the two rates and skips timers already
                        // filled. With two wave channels at 200/s the first supplies the ranges;
                        // the second is read only if the first had none.
                        if (timers[t].rate != info.rate || !timers[t].ranges.empty())
                            continue;
                        Ref<IReadNvLegacyChannel> read;
                        Check(channel->QueryInterface(IID_IReadNvLegacyChannel, read.OutVoid()), "channel reader");
                        Ref<IEnumMTimeRanges> ranges;
                        Check(read->raw_EnumMTimeRanges(ranges.Out()), "recorded ranges");
                        MTimeRange r;
                        ULONG n = 0;
                        while (ranges->raw_Next(1, &r, &n) == S_OK && n == 1) {
                            LONG first = 0, last = 0;
                            // The converter at the same index belongs to this timer, so the stamps
                            // count in its rate. A range whose ends cannot be converted stops the
                            // command.
                            Check(converters[t].second->raw_MTimeToSamplestamp(r.start, &first), "range start");
                            Check(converters[t].second->raw_MTimeToSamplestamp(r.end, &last), "range end");
                            timers[t].ranges.push_back({r, {first, last}});
                        }
                    }
                } else if (type == NV_CHANNELTYPE_POINT) {
                    info.point = true;
                    Ref<INvPointChannel> point;
                    // A point channel that lacks this interface is still listed, with the defaults
                    // for rate and count.
                    if (SUCCEEDED(channel->QueryInterface(IID_INvPointChannel, point.OutVoid())) && point) {
                        point->raw_get_SamplingFreq(&info.rate);
                        point->raw_get_PointCount(&info.points);
                    }
                }
                channels.push_back(info);
            }
        }

        // Lights-off time through the first timer, as the study source does.
        std::string lightsOffText = haveNotes ? "none" : "none (no notes file)";
        if (lightsOffFound) {
            lightsOffText = "stamp " + std::to_string(lightsOff);
            LONGLONG t = 0;
            // The note stores a stamp, which needs a converter to become a time. Without any
            // timer, or when the conversion fails, the bare stamp is shown with a remark.
            if (!converters.empty() && SUCCEEDED(converters[0].second->raw_SamplestampToMTime(lightsOff, &t)))
                lightsOffText = FormatLocalTime(t, zone) + "  " + lightsOffText;
            else
                lightsOffText += " (outside the recording)";
        }

        // Calibration from the header: "Study" -> head of the list -> "Calibration".
        CKeyTree settings;
        const CKeyTree *calibration = nullptr;
        // Each step down the tree may find nothing or an item of another kind; the null tests then
        // leave calibration null, which prints as "none".
        if (settings.FromString(headerText, -1)) {
            CItemList *study = CItem::AsItemList(settings.GetAt("Study"), 0);
            CKeyTree *head = study != nullptr ? CItem::AsKeyTree(study->GetHead(), 0) : nullptr;
            calibration = head != nullptr ? CItem::AsKeyTree(head->GetAt("Calibration"), 0) : nullptr;
        }

        // Print.
        std::printf("Study:        %s\n", base.c_str());
        std::printf("Time zone:    %s\n", ZoneText(zone).c_str());
        for (size_t b = 0; b < boxes.size(); ++b)
            std::printf("Box %zu:        %s \"%s\"\n", b, NvGuidText(boxes[b].first).c_str(), boxes[b].second.c_str());
        size_t waves = 0;
        for (const ChannelInfo &c : channels)
            waves += c.wave ? 1 : 0;
        std::printf("Channels:     %zu (%zu wave, %zu other)\n", channels.size(), waves, channels.size() - waves);
        for (size_t i = 0; i < channels.size(); ++i) {
            const ChannelInfo &c = channels[i];
            if (c.wave)
                std::printf("  %2zu  %-16s wave   %-10s %s/s\n", i, c.label.c_str(), WaveTypeLabel(c.waveType).c_str(),
                            Number(c.rate).c_str());
            else if (c.point)
                std::printf("  %2zu  %-16s point  %-10s %s/s, %s\n", i, c.label.c_str(), "-",
                            Number(c.rate).c_str(), Counted(c.points, "point").c_str());
            else
                std::printf("  %2zu  %-16s other\n", i, c.label.c_str());
        }
        // A start time of 0 is taken to mean that nothing was recorded.
        if (startMTime == 0)
            std::printf("Recorded:     nothing\n");
        for (const TimerInfo &t : timers) {
            std::printf("Recorded:     %zu range%s, %s at %s/s (%s)\n", t.ranges.size(),
                        t.ranges.size() == 1 ? "" : "s", Counted(t.stampCount, "sample").c_str(), Number(t.rate).c_str(),
                        Duration(t.stampCount / t.rate).c_str());
            for (size_t r = 0; r < t.ranges.size(); ++r) {
                const auto &range = t.ranges[r];
                // Ranges are numbered from 1, while boxes and channels above are numbered from 0.
                // The casts make the LONG stamps match %d.
                std::printf("  range %zu:    %s to %s, stamps %d to %d\n", r + 1,
                            FormatLocalTime(range.first.start, zone).c_str(),
                            FormatLocalTime(range.first.end, zone).c_str(), (int)range.second.first,
                            (int)range.second.second);
            }
        }
        std::printf("Lights off:   %s\n", lightsOffText.c_str());
        if (calibration == nullptr) {
            std::printf("Calibration:  none\n");
        } else {
            std::printf("Calibration:  %d entr%s\n", calibration->GetCount(), calibration->GetCount() == 1 ? "y" : "ies");
            for (const auto &entry : calibration->Items()) {
                const CKeyTree *t = CItem::AsKeyTree(entry.second.get(), 0);
                // Gives the fallback when the key is absent. It dereferences t, so it may be
                // called only in the branch where t is not null.
                auto real = [&](const char *key, double fallback) {
                    const CItem *item = t->GetAt(key);
                    return item != nullptr ? item->AsReal(fallback) : fallback;
                };
                if (t != nullptr)
                    std::printf("  %-16s Gain %s, Offset %s, Unit \"%s\"\n", entry.first.c_str(),
                                Number(real("Gain", 1)).c_str(), Number(real("Offset", 0)).c_str(),
                                (const char *)CItem::AsCStr(t->GetAt("Unit"), ""));
                else
                    std::printf("  %-16s %s\n", entry.first.c_str(), (const char *)entry.second->ToString());
            }
            // What the summaries make of raw values under this calibration.
            std::printf("Conversion:\n");
            for (const std::string &line : NvDescribeCalibration(calibration))
                std::printf("  %s\n", line.c_str());
            // The recorder's position codes by name (the first entry of body
            // position with codes, as the conversion takes it).
            for (const auto &entry : calibration->Items()) {
                const CKeyTree *t = CItem::AsKeyTree(entry.second.get(), 0);
                GUID type = GUID_NULL;
                const CKeyTree *codes = t != nullptr ? CItem::AsKeyTree(t->GetAt("Codes"), 0) : nullptr;
                // The order of the tests matters: codes is non-null only when t is, so t->GetAt is
                // reached with a valid t, and type is compared only after it was parsed.
                if (codes == nullptr || !ParseGuid((const char *)CItem::AsCStr(t->GetAt("WaveType"), ""), &type) ||
                    !IsEqualGUID(type, g_positionType))
                    continue;
                std::string list;
                for (const auto &code : codes->Items()) {
                    // A missing or non-integer value falls back to -1. The range test keeps the
                    // index within names 0 to 5, so a code mapped to 6 prints "(not a position)".
                    const LONGLONG p = code.second ? code.second->AsInteger(-1) : -1;
                    list += (list.empty() ? "" : ", ") + code.first + " " +
                            (p >= 0 && p <= 5 ? g_positionNames[p] : "(not a position)");
                }
                std::printf("Position codes: %s; any other code unknown (entry \"%s\")\n", list.c_str(),
                            entry.first.c_str());
                // Stops at the first match, so codes in later position entries are not listed.
                break;
            }
        }
        // Values their quantity cannot have, as the import counted them.
        const CKeyTree *plausibility = nullptr;
        // Parsed separately and outside the calibration branch, so the counts are shown for a
        // study without calibration too. It owns what plausibility points to and must outlive the
        // loop below.
        CKeyTree headerTree;
        if (headerTree.FromString(headerText, -1)) {
            CItemList *study = CItem::AsItemList(headerTree.GetAt("Study"), 0);
            CKeyTree *head = study != nullptr ? CItem::AsKeyTree(study->GetHead(), 0) : nullptr;
            plausibility = head != nullptr ? CItem::AsKeyTree(head->GetAt("Plausibility"), 0) : nullptr;
        }
        if (plausibility != nullptr) {
            for (const auto &entry : plausibility->Items()) {
                const CKeyTree *t = CItem::AsKeyTree(entry.second.get(), 0);
                if (t == nullptr)
                    continue;
                auto get = [&](const char *key) { return t->GetAt(key); };
                // A missing count is read as 0, and entries without a positive count are left out
                // of the report.
                const long long seconds = get("Seconds") ? get("Seconds")->AsInteger(0) : 0;
                if (seconds <= 0)
                    continue;
                std::printf("Implausible:  %s\n",
                            ImplausibleText(entry.first, get("Low") ? get("Low")->AsReal(0) : 0,
                                            get("High") ? get("High")->AsReal(0) : 0,
                                            (const char *)CItem::AsCStr(get("Unit"), ""), seconds,
                                            get("First") ? get("First")->AsInteger(0) : 0,
                                            get("Last") ? get("Last")->AsInteger(0) : 0, zone)
                                .c_str());
            }
        }
        // Comes after the last use of the store; the interface pointers still held are released
        // when their scopes end.
        store->raw_CloseDataStore();
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("info", e.what());
    } catch (const CInfoError &e) {
        // This handler has to stand before the one for std::exception, which would also catch a
        // CInfoError and add the prefix.
        return Fail(e.what());
    } catch (const _com_error &e) {
        // _com_error does not derive from std::exception, so it needs its own handler or it would
        // leave the function.
        return Fail(HrText(e.Error()));
    } catch (const std::exception &e) {
        return Fail(std::string("info: ") + e.what());
    }
}

} // namespace nvstudy
