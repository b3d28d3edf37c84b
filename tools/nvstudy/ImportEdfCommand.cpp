// nvstudy import-edf: a study from an EDF or EDF+ recording, through
// NvImportEdf.
#include "Args.h"
#include "Commands.h"
#include "StudyTime.h"
#include "Staging.h"
#include "WaveTypes.h"

#include <EdfImport.h>

#include <cstdio>
#include <cstring>

namespace nvstudy {

using namespace nvnight;

namespace {

// Turns the import-edf command line into NvEdfImportOptions, has NvImportEdf write the study, and
// reports the outcome. RunImportEdf settles the options and paths before the import runs, so a bad
// argument ends the command with nothing imported. After a successful import, remarks about
// signals and values go to stderr and the summary goes to stdout. The helpers that build message
// texts sit outside the unnamed namespace, so other source files can declare and call them, as the
// info command does with ImplausibleText.
const char kImportEdfHelp[] =
    "usage: nvstudy import-edf FILE.edf OUT [--map LABEL=TYPE ...] [--rate R] [--only TYPE,...]\n"
    "                          [--position-codes CODE=POSITION,...] [--force]\n"
    "\n"
    "Makes the study OUT from an EDF, EDF+C or EDF+D file. Signals get wave types\n"
    "from their labels and physical dimensions (or transducers) by the table in\n"
    "docs/edf-import.md; signals without one, and those whose unit contradicts\n"
    "their label (\"SaO2\" in uV), are left out and listed on stderr.\n"
    "The study holds physical values (the EDF's own scaling) with an identity\n"
    "calibration and each signal's label and unit, one recorded range per run of\n"
    "contiguous data records, the EDF+ annotations as notes (a lights-off one as\n"
    "the study's lights-off note) and the recording's start date and time (the\n"
    "study's time zone is UTC).\n"
    "\n"
    "Options:\n"
    "  --map LABEL=TYPE   give the signal LABEL (any case; a shell-style pattern\n"
    "                     such as 'Fc*' matches several) the wave type TYPE: EEG,\n"
    "                     DC, O2 (SpO2, SaO2), PulseRate (HR, PR, Pulse),\n"
    "                     Position, CO2 or a GUID; repeatable\n"
    "  --rate R           study rate in samples per second (default: the highest\n"
    "                     rate of the signals kept); slower signals are held,\n"
    "                     faster ones averaged over each sample period\n"
    "  --only TYPE,...    keep only signals of these wave types\n"
    "  --position-codes CODE=POSITION,...\n"
    "                     the recorder's body position codes, e.g.\n"
    "                     0=supine,1=left,2=right,3=prone; positions supine, left,\n"
    "                     right, prone, upright, unknown; any other code is unknown\n"
    "  --force            replace the study OUT when it exists\n";

} // namespace

// One channel of any of the three types is enough. An empty list, or one holding other types
// alone, gives false, and RunImportEdf then prints the hint from NothingToAnalyseText.
bool HasSummarisedChannel(const std::vector<GUID> &types)
{
    for (const GUID &t : types)
        if (IsEqualGUID(t, g_o2Type) || IsEqualGUID(t, g_pulseRateType) || IsEqualGUID(t, g_positionType))
            return true;
    return false;
}

// Both stamps are shown in the zone passed in, so the caller decides whose clock the reader sees.
// The info command declares this function by hand, so a change of signature here must be repeated
// there or the link fails.
std::string ImplausibleText(const std::string &channel, double low, double high, const std::string &unit,
                            long long seconds, LONGLONG first, LONGLONG last, const TIME_ZONE_INFORMATION &zone)
{
    char range[96];
    // %g drops trailing zeros: 0, 100 and "%" give "0 to 100 %". A very long unit is cut at the
    // buffer's end.
    std::snprintf(range, sizeof range, "%g to %g %s", low, high, unit.c_str());
    return "\"" + channel + "\": " + std::to_string(seconds) + " s of values outside " + range + ", from " +
           FormatLocalTime(first, zone) + " to " + FormatLocalTime(last, zone);
}

std::string ChannelList(const std::vector<std::string> &labels)
{
    // A line for people: the first few labels, then how many more.
    constexpr size_t kShown = 8;
    std::string list;
    for (size_t i = 0; i < labels.size() && i < kShown; ++i)
        list += (i ? ", " : "") + labels[i];
    // With 10 labels the line shows eight and ends in ", ... 2 more"; with exactly eight nothing
    // is added.
    if (labels.size() > kShown)
        list += ", ... " + std::to_string(labels.size() - kShown) + " more";
    return list;
}

// The caller supplies the remedy as the tail after the semicolon, because what the user can do
// about it depends on the command.
std::string NothingToAnalyseText(const std::string &how)
{
    return "the study has no saturation, pulse-rate or position channel, so analyze has nothing to summarise; " + how;
}

// Returns 0 once the study is written, even when remarks were printed; otherwise the result of
// Fail or UsageFail. Exceptions derived from std::exception are turned into messages here.
int RunImportEdf(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"rate", "only", "map", "position-codes"}, {"force"});
        NvEdfImportOptions options;
        for (const std::string &value : args.GetAll("map")) {
            // The last '=' splits the value, so a label may itself contain one: "A=B=EEG" maps the
            // label "A=B" to EEG.
            size_t eq = value.rfind('=');
            GUID type;
            // The tests run left to right, so substr sees eq + 1 only when an '=' was found after
            // a non-empty label. The message follows the same split: without a label it lists the
            // known types, otherwise it explains the type that was not recognised.
            if (eq == std::string::npos || eq == 0 || !ParseWaveType(value.substr(eq + 1), &type))
                throw CUsageError("--map \"" + value + "\" is not LABEL=TYPE" +
                                  (eq == std::string::npos || eq == 0 ? std::string(" (known: ") +
                                                                            KnownWaveTypeNames() + ")"
                                                                      : ": " + UnknownWaveTypeText(value.substr(eq + 1))));
            options.maps.emplace_back(value.substr(0, eq), type);
        }
        if (args.Has("help")) {
            std::fputs(kImportEdfHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 2)
            throw CUsageError(args.Positional().size() < 2 ? "needs FILE.edf and OUT" : "too many arguments");
        const std::string edfPath = args.Positional()[0];
        const std::string out = StudyBase(args.Positional()[1]);
        // The default 0 lies below the lower bound of 0.01, so it stands for a rate that was not
        // given; the help text promises the highest rate of the kept signals then.
        options.rate = args.GetDouble("rate", 0, 0.01, 10000000);
        const std::string only = args.Get("only", "");
        // Splits at commas. For "EEG,O2" the first pass takes "EEG" and moves start to 4; the
        // second finds no comma, takes "O2" and stops. Because the test is <= and not <, an empty
        // value and the empty name after a trailing comma also reach ParseWaveType instead of
        // being dropped silently.
        for (size_t start = 0; args.Has("only") && start <= only.size();) {
            size_t comma = only.find(',', start);
            std::string name = only.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            GUID type;
            if (!ParseWaveType(name, &type))
                throw CUsageError("--only: " + UnknownWaveTypeText(name));
            options.only.push_back(type);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        // This must come before the import, which writes to OUT and with --force may replace what
        // is there. A non-empty text is the reason for refusing.
        const std::string why = CheckNotAnOutput(edfPath, out);
        if (!why.empty())
            return Fail(why);
        if (args.Has("position-codes")) {
            // This text describes a malformed option, so it becomes a usage error, unlike the path
            // clash above, which goes to Fail.
            const std::string why = ParsePositionCodes(args.Get("position-codes", ""), &options.positionCodes);
            if (!why.empty())
                throw CUsageError("--position-codes: " + why);
        }
        options.replaceExisting = args.Has("force");
        options.name = out;
        options.origin = "nvstudy import-edf " + edfPath;

        NvEdfImportResult result;
        HRESULT hr = NvImportEdf(edfPath, out, options, &result);
        // This code is a failure too, so it has to be tested before the general FAILED check, or
        // the hint about --force would be lost.
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
            return Fail(result.error + "; --force replaces it");
        if (FAILED(hr))
            return Fail(result.error);
        // From here on the study exists; the remarks below inform the user and do not change the
        // exit code.
        for (const std::string &label : result.unusedMaps)
            std::fprintf(stderr, "nvstudy: --map \"%s\": the file has no signal with that label\n", label.c_str());
        for (const std::string &line : result.mapNotes)
            std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
        for (const std::string &line : result.contradicted)
            std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
        if (!result.unmapped.empty()) {
            std::string list;
            // The separator carries the opening quote, so C3 and C4 become "C3", "C4" with the
            // quotes included.
            for (const std::string &label : result.unmapped)
                list += (list.empty() ? "\"" : ", \"") + label + "\"";
            std::fprintf(stderr, "nvstudy: left out, no wave type (--map LABEL=TYPE): %s\n", list.c_str());
        }
        // A zeroed structure has no bias and no daylight rule, which is UTC, the zone that
        // imported studies get.
        const TIME_ZONE_INFORMATION utc = {};
        for (const NvEdfImplausible &v : result.implausible)
            std::fprintf(stderr, "nvstudy: %s\n",
                         ImplausibleText(v.channel, v.low, v.high, v.unit, v.seconds, v.first, v.last, utc).c_str());
        // Looks at the types of the imported channels, so a signal left out by --only or for want
        // of a type does not count.
        if (!HasSummarisedChannel(result.types))
            std::fprintf(stderr, "nvstudy: %s\n", NothingToAnalyseText("--map LABEL=O2 (or PulseRate, Position) types a signal").c_str());
        const std::string list = ChannelList(result.channels);
        std::printf("wrote %s: %zu channel%s (%s), %lld sample%s each at %g/s in %zu range%s, %zu note%s\n",
                    out.c_str(), result.channels.size(), result.channels.size() == 1 ? "" : "s", list.c_str(),
                    result.samples, result.samples == 1 ? "" : "s", result.rate, result.ranges,
                    result.ranges == 1 ? "" : "s", result.notes, result.notes == 1 ? "" : "s");
        // The stages are counted from the study at OUT, so this has to follow the import.
        if (const size_t stages = CountStageNotes(out); stages > 0)
            std::printf("%s: its annotations carry %zu sleep stages; nvstudy analyze stages the epoch file from them\n",
                        edfPath.c_str(), stages);
        return 0;
    } catch (const CUsageError &e) {
        // Wrong arguments are reported through UsageFail under the command's name; other
        // exceptions go to Fail with the command as a prefix.
        return UsageFail("import-edf", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("import-edf: ") + e.what());
    }
}

} // namespace nvstudy
