// nvstudy import-csv: a study from a CSV of channel columns.
#include "Args.h"
#include "Commands.h"
#include "CsvReader.h"
#include "StudyTime.h"
#include "WaveTypes.h"

#include <StudyWriter.h>
#include <Item.h>
#include <ValueCheck.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace nvstudy {

using namespace nvnight;

std::string StudySettingsText(const std::string &name, const std::string &origin, const CKeyTree *pCalibration);
void AddIdentityCalibration(CKeyTree &calibration, const std::string &label, const std::string &unit,
                            const GUID &waveType);
std::string WriterError(const CStudyWriter &writer, HRESULT hr, const std::string &what);
bool HasSummarisedChannel(const std::vector<GUID> &types);
std::string ImplausibleText(const std::string &channel, double low, double high, const std::string &unit,
                            long long seconds, LONGLONG first, LONGLONG last, const TIME_ZONE_INFORMATION &zone);
std::string NothingToAnalyseText(const std::string &how);
std::string ChannelList(const std::vector<std::string> &labels);

namespace {

const char kImportHelp[] =
    "usage: nvstudy import-csv CSV OUT --rate R [options]\n"
    "\n"
    "Makes the study OUT from CSV, one column per wave channel in the CSV's column\n"
    "order. The first line names each column's wave type: EEG, DC, O2 (or SpO2,\n"
    "SaO2), PulseRate (or HR, PR, Pulse), Position (or Pos), CO2 or a GUID,\n"
    "optionally followed by \":label\" (\"O2:SpO2\"); the label defaults to the\n"
    "header's own word (\"O2\" for O2, \"SpO2\" for SpO2). A column headed Time,\n"
    "Date or Timestamp is no channel; when its times lie on the grid of the rate,\n"
    "the first is the start and a jump is a gap (unless --start is given). Cells\n"
    "are separated by the header's separator: a tab, a semicolon (then \"97,5\"\n"
    "reads as 97.5) or a comma. Every further line is one sample of every\n"
    "channel, as decimal numbers stored as 32-bit floats (the nearest float; a\n"
    "float written with 9 significant digits comes back bit for bit). A blank\n"
    "cell is no value at that moment for that channel (it counts in no epoch\n"
    "figure); a line whose every cell is blank is a gap between recorded ranges;\n"
    "empty lines are skipped. The study gets a header calibration: identity\n"
    "(Gain 1, Offset 0) for every channel unless --calibration is given.\n"
    "\n"
    "Options:\n"
    "  --rate R              samples per second (required)\n"
    "  --start TIME          local start \"YYYY-MM-DD HH:MM[:SS]\" or ISO 8601\n"
    "                        \"YYYY-MM-DDTHH:MM[:SS][Z]\" (default: the time column's\n"
    "                        first time, else \"2026-01-15 22:30\")\n"
    "  --local-zone          give the study this machine's time zone (default UTC)\n"
    "  --calibration FILE    the calibration tree as key-tree text: entries keyed\n"
    "                        by a column's label (or naming their own \"WaveType\");\n"
    "                        \"Gain\" and \"Offset\", when given, must be numbers\n"
    "  --position-codes CODE=POSITION,...\n"
    "                        the recorder's body position codes, e.g.\n"
    "                        0=supine,1=left,2=right,3=prone; positions supine,\n"
    "                        left, right, prone, upright, unknown; any other code\n"
    "                        is unknown\n"
    "  --lights-off SECONDS  add a \"Lights Off\" note that many seconds in\n"
    "  --force               replace the study OUT when it exists\n";

// "2026-01-15T22:30", "2026-01-15 22:30:05.250", "15.01.2026 22:30:05",
// "22:30:05" (on defaultDate's day) as the MTime of that local time in zone;
// false when it is none of those.
bool ParseCellTime(std::string text, const TIME_ZONE_INFORMATION &zone, const std::string &defaultDate,
                   LONGLONG *pMTime, bool *pTimeOnly)
{
    for (char &c : text)
        if (c == 'T')
            c = ' ';
    double fraction = 0;
    const size_t dot = text.find_last_of(".,");
    if (dot != std::string::npos && dot > text.find_last_of(':') && text.find(':') != std::string::npos) {
        const std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        fraction = std::stod("0." + digits);
        text.erase(dot);
    }
    int d = 0, m = 0, y = 0;
    char rest[64];
    if (std::sscanf(text.c_str(), "%2d.%2d.%4d %63s", &d, &m, &y, rest) == 4 && text.find('.') == 2) {
        char iso[16];
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", y, m, d);
        text = iso + text.substr(text.find(' '));
    }
    *pTimeOnly = text.find(' ') == std::string::npos && text.find(':') != std::string::npos;
    if (*pTimeOnly)
        text = defaultDate + " " + text;
    LONGLONG t = 0;
    if (!ParseLocalTime(text, zone, &t))
        return false;
    *pMTime = t + std::llround(fraction * 1e7);
    return true;
}

// The sample slot of each row from its time column: the times lie on the
// grid first + k / rate (within a quarter of a sample), k rising from 0 at the
// first row; a row whose slot is beyond the next leaves a gap before it.
// Times of day go on to the next day past midnight.
class CRowClock {
public:
    CRowClock(double rate, const TIME_ZONE_INFORMATION &zone, const std::string &defaultDate)
        : m_tick(1e7 / rate), m_zone(zone), m_date(defaultDate)
    {
    }
    // False with *pWhy when the text is not a time, lies off the grid or
    // not after the previous row's.
    bool Slot(const std::string &text, int64_t line, int64_t *pSlot, std::string *pWhy)
    {
        LONGLONG t = 0;
        bool timeOnly = false;
        if (!ParseCellTime(text, m_zone, m_date, &t, &timeOnly)) {
            *pWhy = "line " + std::to_string(line) + " \"" + text + "\" is not a time";
            return false;
        }
        if (timeOnly && m_have)
            while (t < m_previous - 432000000000LL) // 12 hours back: past midnight
                t += 864000000000LL;
        if (!m_have) {
            m_first = t;
            m_have = true;
        }
        const double k = std::round(static_cast<double>(t - m_first) / m_tick);
        if (std::fabs(static_cast<double>(t - m_first) - k * m_tick) > m_tick / 4 || k <= static_cast<double>(m_last) ||
            k > 4e18) {
            *pWhy = "line " + std::to_string(line) + " \"" + text + "\" is not a sample period after the line before";
            return false;
        }
        m_previous = t;
        m_last = static_cast<int64_t>(k);
        *pSlot = m_last;
        return true;
    }
    bool Any() const { return m_have; }
    LONGLONG First() const { return m_first; }

private:
    double m_tick;
    TIME_ZONE_INFORMATION m_zone;
    std::string m_date;
    bool m_have = false;
    LONGLONG m_first = 0, m_previous = 0;
    int64_t m_last = -1;
};

// --start as given: the tool's "YYYY-MM-DD HH:MM[:SS]" or ISO 8601 with "T"
// and, for UTC, a final "Z".
bool ParseStart(std::string text, const TIME_ZONE_INFORMATION &zone, LONGLONG *pMTime)
{
    TIME_ZONE_INFORMATION use = zone;
    if (text.size() > 10 && text[10] == 'T')
        text[10] = ' ';
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z') && text.size() > 10 && text[10] == ' ') {
        text.pop_back();
        use = TIME_ZONE_INFORMATION{};
    }
    return ParseLocalTime(text, use, pMTime);
}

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

std::string FormatNumber(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

int RunImportCsv(const std::vector<std::string> &argv)
{
    try {
        CArgs args(argv, {"rate", "start", "calibration", "lights-off", "position-codes"}, {"local-zone", "force"});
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
        const std::string kDefaultStart = "2026-01-15 22:30";
        LONGLONG start = 0;
        const std::string startText = args.Get("start", kDefaultStart);
        if (!ParseStart(startText, zone, &start))
            throw CUsageError("--start \"" + startText +
                              "\" is not a time \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS][Z]\"");
        const double lightsOffSeconds = args.GetDouble("lights-off", -1, 0, 1e9);
        std::vector<std::pair<long, int>> positionCodes;
        if (args.Has("position-codes")) {
            const std::string why = ParsePositionCodes(args.Get("position-codes", ""), &positionCodes);
            if (!why.empty())
                throw CUsageError("--position-codes: " + why);
        }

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
        auto reader = std::make_unique<CCsvReader>(csv.get());
        if (!reader->ReadHeader())
            return Fail(csvPath + ": " + reader->Error());

        // A time column gives the start, and its times the place of every
        // row, when they lie on the grid of the rate: a first pass reads
        // them (a file that cannot be read twice keeps the default start).
        std::string timeNote;
        bool timed = false;
        const std::string defaultDate = kDefaultStart.substr(0, 10);
        if (!reader->TimeColumns().empty() && !args.Has("start")) {
            const std::string timeName = reader->TimeColumns().front();
            struct stat st {};
            const bool seekable = fstat(fileno(csv.get()), &st) == 0 && S_ISREG(st.st_mode);
            std::string why = seekable ? std::string() : "the file cannot be read twice";
            CRowClock clock(rate, zone, defaultDate);
            std::vector<float> row;
            bool gap = false;
            std::string time;
            int64_t slot = 0;
            while (why.empty() && reader->NextRow(row, &gap, &time))
                if (!gap && !clock.Slot(time, reader->LineNumber(), &slot, &why))
                    break;
            if (why.empty() && !reader->Error().empty())
                return Fail(csvPath + ": " + reader->Error());
            if (why.empty() && clock.Any()) {
                start = clock.First();
                timed = true;
                timeNote = "start " + FormatLocalTime(start, zone) + " from the column \"" + timeName + "\"";
            } else if (!why.empty()) {
                std::fprintf(stderr, "nvstudy: %s: the column \"%s\" is left out and gives no start (%s); the start "
                                     "is %s (--start sets it)\n",
                             csvPath.c_str(), timeName.c_str(), why.c_str(), FormatLocalTime(start, zone).c_str());
            }
            if (seekable) {
                std::rewind(csv.get());
                reader = std::make_unique<CCsvReader>(csv.get());
                if (!reader->ReadHeader())
                    return Fail(csvPath + ": " + reader->Error());
            }
        }
        CStudyWriter writer;
        writer.SetReplaceExisting(args.Has("force"));
        int box = writer.AddBox(g_nvstudyBoxType, "imported");
        std::vector<int> channels;
        std::vector<GUID> types;
        CKeyTree identity;
        std::vector<std::unique_ptr<CValueCheck>> checks;
        for (const CsvColumn &c : reader->Columns()) {
            channels.push_back(writer.AddWaveChannel(c.label, c.waveType, rate, box));
            if (channels.back() < 0)
                return Fail(WriterError(writer, E_INVALIDARG, csvPath + ": channel \"" + c.label + "\""));
            types.push_back(c.waveType);
            AddIdentityCalibration(identity, c.label, "", c.waveType);
            // An entry of the given calibration keyed by this column's label
            // is for this column's wave type, unless it names one itself.
            CKeyTree *entry = calibration ? CItem::AsKeyTree(calibration->GetAt(c.label.c_str()), 0) : nullptr;
            if (entry != nullptr && entry->GetAt("WaveType") == nullptr)
                entry->SetString("WaveType", NvGuidText(c.waveType));
            double low = 0, high = 0;
            const char *unit = nullptr;
            checks.push_back(NvPlausibleRange(c.waveType, &low, &high, &unit)
                                 ? std::make_unique<CValueCheck>(c.label, rate, low, high, unit)
                                 : nullptr);
        }
        if (calibration) {
            // An entry for a channel the CSV does not have (a typo such as
            // "Sp02") would silently calibrate nothing; one that names its
            // quantity with its own "WaveType" is kept as it is. Every entry
            // keyed by a column's label has one by now (see above).
            std::string labels;
            for (const CsvColumn &c : reader->Columns())
                labels += (labels.empty() ? "" : ", ") + c.label;
            for (const auto &entry : calibration->Items()) {
                const CKeyTree *tree = CItem::AsKeyTree(entry.second.get(), 0);
                if (tree != nullptr && tree->GetAt("WaveType") == nullptr)
                    return Fail(args.Get("calibration", "") + ": \"" + entry.first +
                                "\" names no channel of the CSV (its channels: " + labels + ")");
            }
        }
        // The recorder's position codes go into each position column's entry.
        CKeyTree *calibrationInUse = calibration ? calibration.get() : &identity;
        if (!positionCodes.empty()) {
            for (const CsvColumn &c : reader->Columns()) {
                if (!IsEqualGUID(c.waveType, g_positionType))
                    continue;
                CKeyTree *entry = CItem::AsKeyTree(calibrationInUse->GetAt(c.label.c_str()), 0);
                if (entry == nullptr)
                    AddIdentityCalibration(*calibrationInUse, c.label, "", c.waveType);
                entry = CItem::AsKeyTree(calibrationInUse->GetAt(c.label.c_str()), 0);
                if (entry->GetAt("Codes") != nullptr)
                    return Fail(args.Get("calibration", "") + ": \"" + c.label +
                                "\" has \"Codes\" already; give them there or by --position-codes, not both");
                CKeyTree *codes = entry->SetTree("Codes");
                for (const auto &code : positionCodes)
                    codes->SetInteger(std::to_string(code.first).c_str(), code.second);
            }
        }
        writer.SetTimeZone(zone);
        const std::string origin = "nvstudy import-csv " + csvPath;
        HRESULT hr = writer.SetSettingsText(StudySettingsText(out, origin, calibrationInUse));
        if (SUCCEEDED(hr))
            hr = writer.Begin(out);
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));

        // Rows, each in its sample slot: the next one, or the one its time
        // gives. A row of blank cells, or a time beyond the next slot, ends
        // the recorded range; the next row with a value starts a new one at
        // its own slot.
        const double tick = 1e7 / rate;
        const int64_t lightsOffSlot =
            lightsOffSeconds >= 0 ? static_cast<int64_t>(std::min(std::floor(lightsOffSeconds * rate), 4e18)) : -1;
        int64_t lightsOffStamp = -1;
        CRowClock clock(rate, zone, defaultDate);
        std::vector<float> row;
        bool gap = false, inRange = false;
        std::string time;
        int64_t next = 0, rows = 0, end = 0; // the next slot in order; rows written; after the last one's slot
        size_t ranges = 0;
        while (reader->NextRow(row, &gap, &time)) {
            int64_t slot = next;
            if (gap && !timed) {
                ++next; // a row of blanks holds its slot
            } else if (!gap && timed) {
                std::string why;
                if (!clock.Slot(time, reader->LineNumber(), &slot, &why))
                    return Fail(csvPath + ": " + why);
            }
            if (gap || slot != next) {
                if (inRange && FAILED(hr = writer.EndRange()))
                    return Fail(WriterError(writer, hr, out));
                inRange = false;
                if (gap)
                    continue;
            }
            if (lightsOffStamp < 0 && lightsOffSlot >= 0 && slot >= lightsOffSlot)
                lightsOffStamp = rows; // at this row, or in the gap before it
            next = end = slot + 1;
            const LONGLONG at = start + std::llround(static_cast<double>(slot) * tick);
            if (!inRange) {
                if (FAILED(hr = writer.BeginRange(at)))
                    return Fail(WriterError(writer, hr, out));
                for (auto &check : checks)
                    if (check)
                        check->BeginRange(at);
                inRange = true;
                ++ranges;
            }
            hr = writer.AppendRow(row.data(), row.size());
            if (FAILED(hr))
                return Fail(WriterError(writer, hr, out));
            for (size_t c = 0; c < checks.size(); ++c)
                if (checks[c])
                    checks[c]->Add(&row[c], 1);
            ++rows;
        }
        if (!reader->Error().empty())
            return Fail(csvPath + ": " + reader->Error()); // the writer removes the unfinished study
        if (rows == 0)
            return Fail(csvPath + ": no data rows after the header line");
        if (inRange && FAILED(hr = writer.EndRange()))
            return Fail(WriterError(writer, hr, out));
        if (lightsOffSlot >= 0) {
            // The stamp of that moment: slots of gaps hold no samples, so one
            // after the last row counts back by the slots without one.
            const int64_t stamp = lightsOffStamp >= 0 ? lightsOffStamp : lightsOffSlot - (end - rows);
            hr = writer.AddLightsOffNote(static_cast<LONG>(std::min<int64_t>(stamp, 2147483647)));
        }
        // Seconds of implausible values: said once written, kept for info.
        CKeyTree plausibility;
        std::vector<std::string> implausible;
        for (size_t c = 0; c < checks.size(); ++c) {
            if (!checks[c] || checks[c]->Seconds() == 0)
                continue;
            checks[c]->Store(plausibility);
            double low = 0, high = 0;
            const char *unit = nullptr;
            NvPlausibleRange(types[c], &low, &high, &unit);
            implausible.push_back(ImplausibleText(checks[c]->Label(), low, high, unit, checks[c]->Seconds(),
                                                  checks[c]->FirstMTime(), checks[c]->LastMTime(), zone));
        }
        if (SUCCEEDED(hr) && plausibility.GetCount() > 0) {
            CKeyTree settings;
            std::string text = StudySettingsText(out, origin, calibrationInUse);
            settings.FromString(text.c_str(), static_cast<int>(text.size()));
            CItemList *study = CItem::AsItemList(settings.GetAt("Study"), 0);
            CKeyTree *head = study != nullptr ? CItem::AsKeyTree(study->GetHead(), 0) : nullptr;
            if (head != nullptr)
                head->SetAt("Plausibility", plausibility.Duplicate());
            settings.ToText(text);
            hr = writer.SetSettingsText(text);
        }
        if (SUCCEEDED(hr))
            hr = writer.Finish();
        if (FAILED(hr))
            return Fail(WriterError(writer, hr, out));
        for (const std::string &line : implausible)
            std::fprintf(stderr, "nvstudy: %s\n", line.c_str());
        if (!HasSummarisedChannel(types))
            std::fprintf(stderr, "nvstudy: %s\n",
                         NothingToAnalyseText("head a column O2, PulseRate or Position (or SpO2, HR, Pos)").c_str());
        std::vector<std::string> labels;
        for (const CsvColumn &c : reader->Columns())
            labels.push_back(c.label);
        const std::string list = ChannelList(labels);
        std::printf("wrote %s: %zu channel%s (%s), %lld sample%s each at %s/s in %zu range%s%s%s\n", out.c_str(),
                    channels.size(), channels.size() == 1 ? "" : "s", list.c_str(), static_cast<long long>(rows),
                    rows == 1 ? "" : "s", FormatNumber(rate).c_str(), ranges, ranges == 1 ? "" : "s",
                    timeNote.empty() ? "" : ", ", timeNote.c_str());
        return 0;
    } catch (const CUsageError &e) {
        return UsageFail("import-csv", e.what());
    } catch (const std::exception &e) {
        return Fail(std::string("import-csv: ") + e.what());
    }
}

} // namespace nvstudy
