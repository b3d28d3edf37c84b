// nvstudy import-edf: a study from an EDF or EDF+ recording, through
// NvImportEdf.
#include "Args.h"
#include "Commands.h"
#include "Staging.h"
#include "WaveTypes.h"

#include <EdfImport.h>

#include <cstdio>

namespace nvstudy {

namespace {

const char kImportEdfHelp[] =
    "usage: nvstudy import-edf FILE.edf OUT [--map LABEL=TYPE ...] [--rate R] [--only TYPE,...] [--force]\n"
    "\n"
    "Makes the study OUT from an EDF, EDF+C or EDF+D file. Signals get wave types\n"
    "from their labels (and transducer and physical dimension) by the table in\n"
    "docs/edf-import.md; signals without one are left out and listed on stderr.\n"
    "The study holds physical values (the EDF's own scaling) with an identity\n"
    "calibration and each signal's label and unit, one recorded range per run of\n"
    "contiguous data records, the EDF+ annotations as notes (a lights-off one as\n"
    "the study's lights-off note) and the recording's start date and time (the\n"
    "study's time zone is UTC).\n"
    "\n"
    "Options:\n"
    "  --map LABEL=TYPE   give the signal LABEL (any case) the wave type TYPE: EEG,\n"
    "                     DC, O2, PulseRate, Position, CO2 or a GUID; repeatable\n"
    "  --rate R           study rate in samples per second (default: the highest\n"
    "                     rate of the signals kept); slower signals are held,\n"
    "                     faster ones averaged over each sample period\n"
    "  --only TYPE,...    keep only signals of these wave types\n"
    "  --force            replace the study OUT when it exists\n";

} // namespace

int RunImportEdf(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"rate", "only", "map"}, {"force"});
        NvEdfImportOptions options;
        for (const std::string &value : args.GetAll("map")) {
            size_t eq = value.rfind('=');
            GUID type;
            if (eq == std::string::npos || eq == 0 || !ParseWaveType(value.substr(eq + 1), &type))
                throw CUsageError("--map \"" + value + "\" is not LABEL=TYPE with a known type or a GUID");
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
        options.rate = args.GetDouble("rate", 0, 0.01, 10000000);
        const std::string only = args.Get("only", "");
        for (size_t start = 0; args.Has("only") && start <= only.size();) {
            size_t comma = only.find(',', start);
            std::string name = only.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            GUID type;
            if (!ParseWaveType(name, &type))
                throw CUsageError("--only: \"" + name + "\" is not a known wave type or a GUID");
            options.only.push_back(type);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        const std::string why = CheckNotAnOutput(edfPath, out);
        if (!why.empty())
            return Fail(why);
        options.replaceExisting = args.Has("force");
        options.name = out;
        options.origin = "nvstudy import-edf " + edfPath;

        NvEdfImportResult result;
        HRESULT hr = NvImportEdf(edfPath, out, options, &result);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
            return Fail(result.error + "; --force replaces it");
        if (FAILED(hr))
            return Fail(result.error);
        for (const std::string &label : result.unusedMaps)
            std::fprintf(stderr, "nvstudy: --map \"%s\": the file has no signal with that label\n", label.c_str());
        if (!result.unmapped.empty()) {
            std::string list;
            for (const std::string &label : result.unmapped)
                list += (list.empty() ? "\"" : ", \"") + label + "\"";
            std::fprintf(stderr, "nvstudy: left out, no wave type (--map LABEL=TYPE): %s\n", list.c_str());
        }
        if (const size_t stages = CountStageNotes(out); stages > 0)
            std::printf("%s: its annotations carry %zu sleep stages; nvstudy analyze stages the epoch file from them\n",
                        edfPath.c_str(), stages);
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("import-edf", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("import-edf: ") + e.what());
    }
}

} // namespace nvstudy
