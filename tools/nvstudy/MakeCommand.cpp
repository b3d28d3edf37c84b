// nvstudy make: a synthetic night, streamed through the study writer.
#include "Args.h"
#include "Commands.h"
#include "OutputFile.h"
#include "StoreAccess.h"
#include "StudyTime.h"
#include "SyntheticNight.h"
#include "WaveTypes.h"

#include <StudyWriter.h>
#include <Item.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nvstudy {

using namespace nvnight;

namespace {

// Makes a study out of generated values, in a fixed order. The options are checked first, before
// anything is written; then the writer is told of the box, channels, zone, settings and notes, and
// Begin opens the study. Points and sample blocks follow, Finish closes it, and the optional
// hypnogram file comes last. One HRESULT runs through the streaming part, so after a failure the
// remaining writer calls are skipped and a single check reports it. The settings, calibration and
// error helpers stand outside the unnamed namespace and can be linked from other sources.
const char kMakeHelp[] =
    "usage: nvstudy make OUT [options]\n"
    "\n"
    "Writes a synthetic night as the study OUT (OUT.eeg, OUT.erd, OUT.etc, OUT.snc,\n"
    "OUT.ent): an EEG and a DC channel, oxygen saturation (baseline near 96 % with\n"
    "desaturation dips and a few drop-outs to 0), pulse rate, body position (codes\n"
    "1 to 5, changing about every half hour), an end-tidal CO2 wave (a type the\n"
    "study source does not stream), a point channel marking each dip, a\n"
    "calibration tree and a \"Lights Off\" note a few minutes in. The same options\n"
    "always give the same files. Says in one line on stdout what it wrote.\n"
    "\n"
    "Options:\n"
    "  --hours H          recorded hours (default 8; fractions allowed)\n"
    "  --rate R           samples per second of every wave channel (default 256)\n"
    "  --seed N           seed of the values (default 1)\n"
    "  --gaps N           split the recording into N+1 ranges with 5-minute gaps\n"
    "                     between them (default 0)\n"
    "  --start TIME       local start \"YYYY-MM-DD HH:MM[:SS]\" (default\n"
    "                     \"2026-01-15 22:30\")\n"
    "  --local-zone       give the study this machine's time zone (default UTC)\n"
    "  --no-note          leave out the lights-off and lights-on notes\n"
    "  --no-calibration   leave the \"Calibration\" tree out of the study header\n"
    "  --force            replace the study OUT when it exists\n"
    "  --hypnogram FILE   also write the night's hypnogram to FILE as a text\n"
    "                     hypnogram (one stage per 30-s epoch: awake until some\n"
    "                     minutes after lights off, sleep cycles of about 90\n"
    "                     minutes, awake from lights on), for nvstudy stages\n";

// A gap exists in clock time only: it shifts the start of the next range, while sample stamps run
// on without a hole.
constexpr double kGapSeconds = 300;
// Samples per channel handed over at once. The buffers are reused, so memory does not grow with
// the length of the night.
constexpr size_t kBlock = 4096;

std::string Fmt(HRESULT hr, const std::string &what)
{
    return what + ": " + HrText(hr);
}

} // namespace

// The settings tree of a made or imported study.
std::string StudySettingsText(const std::string &name, const std::string &origin, const CKeyTree *pCalibration)
{
    CKeyTree settings;
    CKeyTree *head = settings.SetList("Study")->AddTree();
    head->SetString("Name", name);
    head->SetString("Origin", origin);
    // A duplicate goes into the settings, so the caller keeps its own tree. Null leaves the
    // calibration out.
    if (pCalibration != nullptr)
        head->SetAt("Calibration", pCalibration->Duplicate());
    std::string text;
    settings.ToText(text);
    return text;
}

// A calibration entry that leaves the channel's values as they are; its
// wave type tells the conversion which quantity the entry is for.
void AddIdentityCalibration(CKeyTree &calibration, const std::string &label, const std::string &unit,
                            const GUID &waveType)
{
    CKeyTree *t = calibration.SetTree(label.c_str());
    t->SetReal("Gain", 1.0);
    t->SetReal("Offset", 0.0);
    t->SetString("Unit", unit);
    t->SetString("WaveType", NvGuidText(waveType));
}

// Writer failures as one line: the writer's own message when it has one.
std::string WriterError(const CStudyWriter &writer, HRESULT hr, const std::string &what)
{
    // Tested before the general message, because only this failure has a remedy on the command
    // line worth adding.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
        return what + ": " + writer.LastError() + "; --force replaces it";
    if (!writer.LastError().empty())
        return what + ": " + writer.LastError();
    return Fmt(hr, what);
}

int RunMake(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"hours", "rate", "seed", "gaps", "start", "hypnogram"},
                   {"no-note", "no-calibration", "local-zone", "force"});
        // Help is answered before the positional count is checked, so it works without OUT.
        if (args.Has("help")) {
            std::fputs(kMakeHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 1)
            throw CUsageError(args.Positional().empty() ? "missing OUT" : "too many arguments");
        const std::string out = StudyBase(args.Positional()[0]);
        // The lower limit is 0.0036 s, which at 256 samples per second still rounds to one sample;
        // at lower rates it may round to none, and the range check below refuses that.
        const double hours = args.GetDouble("hours", 8, 1e-6, 24 * 14);
        const double rate = args.GetDouble("rate", 256, 0.01, 100000);
        const uint64_t seed = args.GetUnsigned("seed", 1);
        const int gaps = static_cast<int>(args.GetInteger("gaps", 0, 0, 1000));
        const std::string hypnogram = args.Get("hypnogram", "");
        // An empty name given on purpose must stop here, since further down an empty name means
        // that no hypnogram was asked for.
        if (args.Has("hypnogram") && hypnogram.empty())
            throw CUsageError("option --hypnogram needs a file");
        if (const std::string clash = args.Has("hypnogram") ? CheckNotAnOutput(hypnogram, out) : ""; !clash.empty())
            return Fail(clash);

        // All zero means a bias of 0 and no daylight rule, which is UTC. The zone has to be
        // settled before the start text is parsed, because that text is local time.
        TIME_ZONE_INFORMATION zone = {};
        if (args.Has("local-zone"))
            GetTimeZoneInformation(&zone);
        LONGLONG start = 0;
        const std::string startText = args.Get("start", "2026-01-15 22:30");
        if (!ParseLocalTime(startText, zone, &start))
            throw CUsageError("--start \"" + startText + "\" is not a time \"YYYY-MM-DD HH:MM[:SS]\"");

        // Rounded to the nearest sample and kept as a double until the limits are checked: 8 h at
        // 256/s gives 7372800.
        const double samples = std::floor(hours * 3600 * rate + 0.5);
        // With at least one sample per range, the integer split further down cannot produce an
        // empty range.
        if (samples < gaps + 1)
            throw CUsageError("the recording is too short for " + std::to_string(gaps + 1) + " ranges");
        // The casts to LONG below rely on this limit. A recording of 336 hours reaches it at about
        // 1775 samples per second.
        if (samples > 2147483647.0)
            throw CUsageError("the recording has more samples than a 32-bit sample stamp counts");
        const int64_t total = static_cast<int64_t>(samples);

        CSyntheticNight night(seed, rate, total);
        CStudyWriter writer;
        writer.SetReplaceExisting(args.Has("force"));
        int box = writer.AddBox(g_nvstudyBoxType, "nvstudy synthetic headbox");
        std::vector<int> channels;
        CKeyTree calibration;
        // Writer channels are added in the order of Channels(), because the streaming loop uses
        // one index both for the generator's channel and for this vector.
        for (const SynthChannel &c : CSyntheticNight::Channels()) {
            channels.push_back(writer.AddWaveChannel(c.label, c.waveType, rate, box));
            AddIdentityCalibration(calibration, c.label, c.unit, c.waveType);
        }
        int events = writer.AddPointChannel("Desaturation", rate, box);
        // The calls that add a box or channel return an id, not an HRESULT, so their failures are
        // gathered here and E_INVALIDARG serves as the code when the writer has no message.
        if (box < 0 || events < 0 || std::find(channels.begin(), channels.end(), -1) != channels.end())
            return Fail(WriterError(writer, E_INVALIDARG, "describing the study"));
        writer.SetTimeZone(zone);
        HRESULT hr = writer.SetSettingsText(
            StudySettingsText(out, "nvstudy make --seed " + std::to_string(seed),
                              args.Has("no-calibration") ? nullptr : &calibration));
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, "study settings"));

        // Notes: one without the lights key first, so a reader must filter.
        const double lightsOffSecond = std::min(300.0, hours * 3600 / 4);
        const LONG lightsOff = static_cast<LONG>(std::floor(lightsOffSecond * rate));
        // Mirrors lights off at the other end: for 7372800 samples and lights off at 76800 it is
        // 7295999. The max keeps it from falling before lights off.
        const LONG lightsOn = static_cast<LONG>(std::max<int64_t>(lightsOff, total - 1 - lightsOff));
        hr = writer.AddNote(0, "Recording started");
        if (SUCCEEDED(hr) && !args.Has("no-note")) {
            hr = writer.AddLightsOffNote(lightsOff);
            if (SUCCEEDED(hr)) {
                CKeyTree data;
                // This is the item IsLightsOnNote looks up as "Data.Lights_On/Off"; key and value
                // must match there exactly, or the note is judged by its text.
                data.SetTree("Data")->SetString("Lights_On/Off", "Lights On");
                std::string text;
                data.ToText(text);
                hr = writer.AddNote(lightsOn, "Lights On", text);
            }
        }
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, "notes"));

        hr = writer.Begin(out);
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));

        // Points at each dip's deepest second; stamps count recorded samples.
        for (const CSyntheticNight::Event &dip : night.Dips()) {
            // A dip starting at 100 s and lasting 30 s gets stamp 115 * 256 = 29440. One whose
            // middle lies past the last sample gets no point.
            int64_t stamp = static_cast<int64_t>((dip.start + dip.length / 2) * rate);
            if (stamp < total && SUCCEEDED(hr))
                hr = writer.AddPoint(events, static_cast<LONG>(stamp), static_cast<float>(dip.depth));
        }

        std::vector<std::vector<float>> buffers(channels.size(), std::vector<float>(kBlock));
        int64_t done = 0;
        for (int range = 0; range <= gaps && SUCCEEDED(hr); ++range) {
            // Each end is computed from the total, so rounding never adds up and the last range
            // ends exactly at total: 10 samples with 2 gaps end at 3, 6 and 10.
            const int64_t end = total * (range + 1) / (gaps + 1);
            // Recorded time so far plus the gaps before this range: with 8 hours and one gap the
            // second range starts at 14400 + 300 = 14700 s.
            const double seconds = static_cast<double>(done) / rate + range * kGapSeconds;
            hr = writer.BeginRange(start + static_cast<LONGLONG>(std::llround(seconds * kMTimePerSecond)));
            // Blocks begin anew at each range's first sample, so none crosses a gap; the last one
            // of a range may be shorter.
            for (int64_t first = done; first < end && SUCCEEDED(hr); first += kBlock) {
                size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, end - first));
                for (size_t c = 0; c < channels.size() && SUCCEEDED(hr); ++c) {
                    // Filled by the sample's index in the whole recording, so the gaps do not
                    // enter into what is asked of the generator.
                    night.Fill(static_cast<int>(c), first, n, buffers[c].data());
                    hr = writer.AppendValues(channels[c], buffers[c].data(), n);
                }
            }
            if (SUCCEEDED(hr))
                hr = writer.EndRange();
            done = end;
        }
        if (SUCCEEDED(hr))
            hr = writer.Finish();
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));
        // Written only after Finish succeeded. If this file fails, the command fails but the
        // finished study stays.
        if (!hypnogram.empty()) {
            // Clock time from the recording's start: the gaps count too.
            const double clockSeconds = static_cast<double>(total) / rate + gaps * kGapSeconds;
            // With 8 hours and 2 gaps the clock runs 28800 + 600 = 29400 s, so lights off is at
            // 300 s and lights on at 29100 s.
            const std::string why = WriteOutput(
                hypnogram,
                SyntheticHypnogramText(SyntheticHypnogram(seed, clockSeconds, lightsOffSecond, clockSeconds - lightsOffSecond),
                                       "the synthetic night of nvstudy make --seed " + std::to_string(seed)));
            if (!why.empty())
                return Fail(why);
        }
        // What was written, in one line; the length as info shows it.
        const long long ms = std::llround(static_cast<double>(total) / rate * 1000);
        char length[48];
        // Hours are not wrapped into days, so 336 hours print as 336:00:00.000.
        std::snprintf(length, sizeof length, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                      ms / 1000 % 60, ms % 1000);
        // The extra channel in the count is the point channel, which is not in the vector.
        std::printf("%s: a synthetic night of %s at %g/s in %s, %s (%s.eeg, .erd, .etc, .snc, .ent)\n",
                    PrintableText(out).c_str(), length, rate, Counted(gaps + 1, "range").c_str(),
                    Counted(static_cast<long long>(channels.size()) + 1, "channel").c_str(), PrintableText(out).c_str());
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("make", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("make: ") + e.what());
    }
}

} // namespace nvstudy
