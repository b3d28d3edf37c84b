// nvstudy import-csv: a study from a CSV of channel columns.
#include "Args.h"
#include "Commands.h"
#include "CsvReader.h"
#include "StudyTime.h"
#include "WaveTypes.h"

#include <StudyWriter.h>
#include <Item.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace nvstudy {

using namespace nvnight;

std::string StudySettingsText(const std::string &name, const std::string &origin, const CKeyTree *pCalibration);
void AddIdentityCalibration(CKeyTree &calibration, const std::string &label, const std::string &unit,
                            const GUID &waveType);
std::string WriterError(const CStudyWriter &writer, HRESULT hr, const std::string &what);

namespace {

const char kImportHelp[] =
    "usage: nvstudy import-csv CSV OUT --rate R [options]\n"
    "\n"
    "Makes the study OUT from CSV, one column per wave channel in the CSV's column\n"
    "order. The first line names each column's wave type: EEG, DC, O2, PulseRate,\n"
    "Position, CO2 or a GUID, optionally followed by \":label\" (\"O2:SpO2\"); the\n"
    "label defaults to the type's name. Every further line is one sample of every\n"
    "channel, as decimal numbers stored as 32-bit floats (the nearest float; a float\n"
    "written with 9 significant digits comes back bit for bit). Blank lines are\n"
    "skipped. The study gets one recorded range and a header calibration: identity\n"
    "(Gain 1, Offset 0) for every channel unless --calibration is given.\n"
    "\n"
    "Options:\n"
    "  --rate R              samples per second (required)\n"
    "  --start TIME          local start \"YYYY-MM-DD HH:MM[:SS]\" (default\n"
    "                        \"2026-01-15 22:30\")\n"
    "  --local-zone          give the study this machine's time zone (default UTC)\n"
    "  --calibration FILE    the calibration tree as key-tree text: entries keyed\n"
    "                        by a column's label (or naming their own \"WaveType\");\n"
    "                        \"Gain\" and \"Offset\", when given, must be numbers\n"
    "  --lights-off SECONDS  add a \"Lights Off\" note that many seconds in\n"
    "  --force               replace the study OUT when it exists\n";

// The largest calibration file read.
constexpr size_t kMaxCalibrationBytes = 16u << 20;

// "" when every channel entry's "Gain" and "Offset" that are there are
// numbers, else the error (a text there would silently count as 1 or 0).
std::string CheckCalibrationValues(const CKeyTree &calibration)
{
    for (const auto &entry : calibration.Items()) {
        const CKeyTree *channel = CItem::AsKeyTree(entry.second.get(), 0);
        if (channel == nullptr)
            continue;
        for (const char *key : {"Gain", "Offset"}) {
            const CItem *item = channel->GetAt(key);
            if (item == nullptr || item->GetType() == NV_ITEM_REAL || item->GetType() == NV_ITEM_INTEGER)
                continue;
            std::string text;
            item->ToText(text);
            if (text.size() > 40)
                text = text.substr(0, 40) + "...";
            return "\"" + entry.first + "\": \"" + key + "\" is not a number (" + text + ")";
        }
    }
    return std::string();
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

int RunImportCsv(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"rate", "start", "calibration", "lights-off"}, {"local-zone", "force"});
        if (args.Has("help")) {
            std::fputs(kImportHelp, stdout);
            return 0;
        }
        if (args.Positional().size() != 2)
            throw CUsageError(args.Positional().size() < 2 ? "needs CSV and OUT" : "too many arguments");
        if (!args.Has("rate"))
            throw CUsageError("missing --rate");
        const std::string csvPath = args.Positional()[0];
        const std::string out = StudyBase(args.Positional()[1]);
        const double rate = args.GetDouble("rate", 0, 0.01, 10000000);
        TIME_ZONE_INFORMATION zone = {};
        if (args.Has("local-zone"))
            GetTimeZoneInformation(&zone);
        LONGLONG start = 0;
        const std::string startText = args.Get("start", "2026-01-15 22:30");
        if (!ParseLocalTime(startText, zone, &start))
            throw CUsageError("--start \"" + startText + "\" is not a time \"YYYY-MM-DD HH:MM[:SS]\"");
        const double lightsOffSeconds = args.GetDouble("lights-off", -1, 0, 1e9);

        // Neither input may be a file of the study that replaces it.
        for (const std::string &input : {csvPath, args.Get("calibration", "")}) {
            const std::string why = input.empty() ? std::string() : CheckNotAnOutput(input, out);
            if (!why.empty())
                return Fail(why);
        }

        std::unique_ptr<CKeyTree> calibration;
        if (args.Has("calibration")) {
            const std::string calPath = args.Get("calibration", "");
            std::string s;
            const std::string why = ReadRegularFile(calPath, s, kMaxCalibrationBytes);
            if (!why.empty())
                return Fail(why);
            calibration = std::make_unique<CKeyTree>();
            NvItemParseError error = {0, ""};
            if (!calibration->FromString(s.c_str(), static_cast<int>(s.size()), &error))
                return Fail(calPath + ": not a key tree at offset " + std::to_string(error.nOffset) + ": " +
                            error.pszMessage);
            const std::string bad = CheckCalibrationValues(*calibration);
            if (!bad.empty())
                return Fail(calPath + ": " + bad);
        }

        std::unique_ptr<std::FILE, FileCloser> csv(std::fopen(csvPath.c_str(), "rb"));
        if (!csv)
            return Fail(csvPath + ": " + FileErrorText(errno));
        CCsvReader reader(csv.get());
        if (!reader.ReadHeader())
            return Fail(csvPath + ": " + reader.Error());

        CStudyWriter writer;
        writer.SetReplaceExisting(args.Has("force"));
        int box = writer.AddBox(g_nvstudyBoxType, "imported");
        std::vector<int> channels;
        CKeyTree identity;
        for (const CsvColumn &c : reader.Columns()) {
            channels.push_back(writer.AddWaveChannel(c.label, c.waveType, rate, box));
            if (channels.back() < 0)
                return Fail(WriterError(writer, E_INVALIDARG, "channel \"" + c.label + "\""));
            AddIdentityCalibration(identity, c.label, "", c.waveType);
            // An entry of the given calibration keyed by this column's label
            // is for this column's wave type, unless it names one itself.
            CKeyTree *entry = calibration ? CItem::AsKeyTree(calibration->GetAt(c.label.c_str()), 0) : nullptr;
            if (entry != nullptr && entry->GetAt("WaveType") == nullptr)
                entry->SetString("WaveType", NvGuidText(c.waveType));
        }
        if (calibration) {
            // An entry for a channel the CSV does not have (a typo such as
            // "Sp02") would silently calibrate nothing; one that names its
            // quantity with its own "WaveType" is kept as it is. Every entry
            // keyed by a column's label has one by now (see above).
            std::string labels;
            for (const CsvColumn &c : reader.Columns())
                labels += (labels.empty() ? "" : ", ") + c.label;
            for (const auto &entry : calibration->Items()) {
                const CKeyTree *tree = CItem::AsKeyTree(entry.second.get(), 0);
                if (tree != nullptr && tree->GetAt("WaveType") == nullptr)
                    return Fail(args.Get("calibration", "") + ": \"" + entry.first +
                                "\" names no channel of the CSV (its channels: " + labels + ")");
            }
        }
        writer.SetTimeZone(zone);
        HRESULT hr = writer.SetSettingsText(
            StudySettingsText(out, "nvstudy import-csv " + csvPath, calibration ? calibration.get() : &identity));
        if (SUCCEEDED(hr) && lightsOffSeconds >= 0)
            hr = writer.AddLightsOffNote(static_cast<LONG>(std::min(std::floor(lightsOffSeconds * rate), 2147483647.0)));
        if (SUCCEEDED(hr))
            hr = writer.Begin(out);
        if (SUCCEEDED(hr))
            hr = writer.BeginRange(start);
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));

        std::vector<float> row;
        int64_t rows = 0;
        while (reader.NextRow(row)) {
            hr = writer.AppendRow(row.data(), row.size());
            if (FAILED(hr))
                return Fail(WriterError(writer, hr, out));
            ++rows;
        }
        if (!reader.Error().empty())
            return Fail(csvPath + ": " + reader.Error()); // the writer removes the unfinished study
        if (rows == 0)
            return Fail(csvPath + ": no data rows after the header line");
        hr = writer.EndRange();
        if (SUCCEEDED(hr))
            hr = writer.Finish();
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("import-csv", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("import-csv: ") + e.what());
    }
}

} // namespace nvstudy
