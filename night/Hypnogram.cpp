// Hypnograms in three formats, and their stages onto an epoch grid.
#include "Hypnogram.h"

#include <EdfReader.h>

#include "BesideLibrary.h"
#include "ScoredEventsXml.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace nvnight {

namespace {

constexpr int64_t kTicks = kHypnogramTicksPerSecond;
// A stage annotation without a duration and without a stage after it.
constexpr int64_t kLastStageTicks = 30 * kTicks;
// Text and XML hypnograms are small; a larger file is not one.
constexpr size_t kMaxHypnogramBytes = 64u << 20;

std::string Lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lower case, '_' and '-' as spaces, runs of spaces as one, none at the ends.
std::string Normalised(const std::string &text)
{
    std::string out;
    for (char c : Lower(text)) {
        if (c == '_' || c == '-' || std::isspace(static_cast<unsigned char>(c)))
            c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' '))
            continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool TakePrefix(std::string &s, const char *prefix)
{
    const size_t n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0)
        return false;
    s.erase(0, n);
    return true;
}

bool TakeSuffix(std::string &s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    if (s.size() <= n || s.compare(s.size() - n, n, suffix) != 0)
        return false;
    s.resize(s.size() - n);
    return true;
}

// A stage's own word (after "sleep stage", "stage" and "sleep" are gone).
bool StageWord(const std::string &w, bool digits, uint8_t *pCode)
{
    static const struct {
        const char *word;
        uint8_t code;
    } kWords[] = {
        {"w", kStageWake},        {"wake", kStageWake},       {"awake", kStageWake},     {"s0", kStageWake},
        {"n1", kStageN1},         {"s1", kStageN1},           {"n2", kStageN2},          {"s2", kStageN2},
        {"n3", kStageN3},         {"s3", kStageN3},           {"n4", kStageN4},          {"s4", kStageN4},
        {"r", kStageRem},         {"rem", kStageRem},         {"mt", kStageMovement},    {"movement", kStageMovement},
        {"movement time", kStageMovement}, {"?", kStageUnscorable}, {"unscored", kStageUnscorable},
        {"unscorable", kStageUnscorable},  {"artefact", kStageUnscorable}, {"artifact", kStageUnscorable},
    };
    for (const auto &w2 : kWords)
        if (w == w2.word) {
            *pCode = w2.code;
            return true;
        }
    if (digits && w.size() == 1 && w[0] >= '0' && w[0] <= '5') {
        *pCode = static_cast<uint8_t>(w[0] - '0');
        return true;
    }
    return false;
}

int64_t SecondsToTicks(double seconds) { return static_cast<int64_t>(std::llround(seconds * static_cast<double>(kTicks))); }

// A decimal number of seconds; false when it is none or out of reach.
bool ParseSeconds(const std::string &text, int64_t *pTicks)
{
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (end == begin || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) || std::fabs(v) > 1e9)
        return false;
    *pTicks = SecondsToTicks(v);
    return true;
}

std::string Trimmed(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// Unknown stage names, one line each: where the name first stood and how
// often it came. Past the first ten names, one line counts the rest.
class CUnknownNames
{
public:
    void Add(const std::string &name, const std::string &where)
    {
        ++m_names.emplace(name, Seen{where, 0, m_names.size()}).first->second.count;
    }
    void Report(const std::string &source, std::vector<std::string> &notes) const
    {
        constexpr size_t kListed = 10;
        std::vector<std::pair<size_t, std::string>> lines;
        for (const auto &[name, seen] : m_names) {
            if (seen.order >= kListed)
                continue;
            std::string line = source + ": \"" + ShownName(name) + "\" is not a stage this reader knows (" + seen.where;
            if (seen.count > 1)
                line += " and " + std::to_string(seen.count - 1) + " more time" + (seen.count > 2 ? "s" : "");
            lines.emplace_back(seen.order, line + "); left unscored");
        }
        std::sort(lines.begin(), lines.end());
        for (auto &l : lines)
            notes.push_back(std::move(l.second));
        if (m_names.size() > kListed)
            notes.push_back(source + ": " + std::to_string(m_names.size() - kListed) +
                            " more names that are no stages; left unscored");
    }

private:
    struct Seen {
        std::string where;
        size_t count;
        size_t order;
    };
    std::map<std::string, Seen> m_names;
};

// Appends a stage after checking it against the one before.
std::string AddStage(const std::string &source, std::vector<HypnogramStage> &stages, int64_t &lastStart,
                     int64_t &lastEnd, bool &any, HypnogramStage s, bool keep)
{
    if (any && s.start < lastStart)
        return source + ": the stage at " + HypnogramTimeText(s.start) + " comes after the stage at " +
               HypnogramTimeText(lastStart) + "; stages must be in time order";
    if (any && s.start < lastEnd)
        return source + ": the stage at " + HypnogramTimeText(s.start) +
               " begins before the stage before it ends at " + HypnogramTimeText(lastEnd);
    any = true;
    lastStart = s.start;
    lastEnd = s.start + s.duration;
    if (keep)
        stages.push_back(s);
    return std::string();
}

void ClearHypnogram(Hypnogram *pOut, const char *format)
{
    *pOut = Hypnogram();
    pOut->format = format;
}

using ReadScoredEventsFn = void (*)(const std::string *, ScoredEventsRead *);

// The XML reader's entry in libnvnightxml.so, from the folder of this
// library, loaded the first time a scored-events file is read.
detail::CBesideEntry g_xmlReader("libnvnightxml.so", "NvNightReadScoredEvents", "the XML reader", "reading entry");

// The cause of a failed open in the tools' words.
std::string OpenErrorText(int error)
{
    return error == ENOENT ? std::string("file not found") : std::string(std::strerror(error));
}

// "" for a regular file (its size in *pSize), else the error line: a FIFO,
// a device or a folder is refused without opening it.
std::string CheckRegularFile(const std::string &path, unsigned long long *pSize)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return path + ": " + OpenErrorText(errno);
    if (!S_ISREG(st.st_mode))
        return path + ": not a regular file";
    *pSize = static_cast<unsigned long long>(st.st_size);
    return std::string();
}

} // namespace

const char *StageSymbol(int code)
{
    static const char *const kNames[kStageCodes] = {"W", "N1", "N2", "N3", "N4", "R", "MT", "?", "-"};
    return code >= 0 && code < kStageCodes ? kNames[code] : "";
}

StageText RecogniseStage(const std::string &text, bool bare, uint8_t *pCode)
{
    std::string w = Normalised(text);
    // "Sleep stage 2" and "Stage 2 sleep" are written as stages; "REM sleep"
    // and "SLEEP-S0" are stages when the word is one ("Sleep apnea" is not).
    bool staged = TakePrefix(w, "sleep stage ") || TakePrefix(w, "stage ");
    if (!staged)
        TakePrefix(w, "sleep ");
    TakeSuffix(w, " sleep");
    staged = staged || bare;
    if (StageWord(w, staged, pCode))
        return StageText::stage;
    return staged ? StageText::unknown : StageText::none;
}

std::string StagesFromAnnotations(const std::string &source, const std::vector<StageAnnotation> &annotations,
                                  Hypnogram *pOut)
{
    // The stages and the unknown ones, which count for "until the next".
    struct Item {
        StageAnnotation a;
        bool known;
        uint8_t code;
    };
    std::vector<Item> items;
    CUnknownNames unknown;
    for (const StageAnnotation &a : annotations) {
        uint8_t code = kStageNotStaged;
        const StageText kind = RecogniseStage(a.text, false, &code);
        if (kind == StageText::none)
            continue;
        if (kind == StageText::unknown)
            unknown.Add(a.text, "at " + HypnogramTimeText(a.onset));
        items.push_back(Item{a, kind == StageText::stage, code});
    }
    int64_t lastStart = 0, lastEnd = 0;
    bool any = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const StageAnnotation &a = items[i].a;
        int64_t duration = a.duration;
        if (duration <= 0)
            duration = i + 1 < items.size() && items[i + 1].a.onset > a.onset ? items[i + 1].a.onset - a.onset
                                                                               : kLastStageTicks;
        const std::string why = AddStage(source, pOut->stages, lastStart, lastEnd, any,
                                         HypnogramStage{a.onset, duration, items[i].code}, items[i].known);
        if (!why.empty())
            return why;
    }
    unknown.Report(source, pOut->notes);
    return std::string();
}

std::string ParseTextHypnogram(const std::string &name, const std::string &text, double epochSeconds,
                               Hypnogram *pOut)
{
    ClearHypnogram(pOut, "text");
    if (!(epochSeconds > 0) || epochSeconds > 86400) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", epochSeconds);
        return name + ": an epoch of " + text + " s is not a length from above 0 to 86400 s";
    }
    const int64_t epoch = SecondsToTicks(epochSeconds);
    CUnknownNames unknown;
    size_t at = 0, line = 0;
    int64_t epochs = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string token = Trimmed(text.substr(at, end - at));
        at = end + 1;
        ++line;
        // Blank lines and "#" comments are not epochs.
        if (token.empty() || token[0] == '#')
            continue;
        uint8_t code = kStageNotStaged;
        const int64_t start = epochs * epoch;
        ++epochs;
        if (RecogniseStage(token, true, &code) != StageText::stage) {
            unknown.Add(token, "line " + std::to_string(line));
            continue;
        }
        pOut->stages.push_back(HypnogramStage{start, epoch, code});
    }
    unknown.Report(name, pOut->notes);
    if (pOut->stages.empty())
        return name + (epochs == 0 ? ": no stages (one stage per line: W, N1, N2, N3, N4, R, 0 to 5 or ?)"
                                   : ": none of its lines is a stage this reader knows");
    return std::string();
}

std::string ParseScoredEventsXml(const std::string &name, const std::string &bytes, Hypnogram *pOut)
{
    ClearHypnogram(pOut, "xml");
    std::string why;
    const auto read = reinterpret_cast<ReadScoredEventsFn>(g_xmlReader.Get(&why));
    if (read == nullptr)
        return name + ": " + why;
    ScoredEventsRead doc;
    read(&bytes, &doc);
    if (doc.outcome == ScoredEventsRead::outOfMemory)
        return name + ": out of memory";
    if (doc.outcome == ScoredEventsRead::notXml) {
        const std::string cause = doc.hasErrorText ? Trimmed(doc.errorText) : "not well-formed";
        return name + ": not an XML document" +
               (doc.errorLine > 0 ? " (line " + std::to_string(doc.errorLine) + ": " : " (") + cause + ")";
    }
    if (doc.outcome == ScoredEventsRead::documentType)
        return name + ": a document type declaration (<!DOCTYPE ...>) is not read in a scored-events file";
    CUnknownNames unknown;
    int64_t lastStart = 0, lastEnd = 0;
    bool any = false, sawStages = false;
    for (const ScoredEventText &event : doc.events) {
        if (Normalised(Trimmed(event.type)).compare(0, 6, "stages") != 0)
            continue;
        sawStages = true;
        const std::string where = "line " + std::to_string(event.line);
        const std::string conceptText = Trimmed(event.eventConcept);
        const bool hasStart = event.hasStart, hasDuration = event.hasDuration;
        const std::string startText = Trimmed(event.start), durationText = Trimmed(event.duration);
        int64_t start = 0, duration = 0;
        if (!hasStart || !ParseSeconds(startText, &start))
            return name + ": " + where + ": a stage without a Start in seconds";
        if (!hasDuration || !ParseSeconds(durationText, &duration) || duration <= 0)
            return name + ": " + where + ": the stage at " + HypnogramTimeText(start) +
                   " has no Duration of more than 0 s";
        // "Stage 2 sleep|2": the number after the bar, else the name.
        uint8_t code = kStageNotStaged;
        const size_t bar = conceptText.rfind('|');
        const std::string number = bar == std::string::npos ? std::string() : Trimmed(conceptText.substr(bar + 1));
        bool known = false;
        if (number == "6") {
            code = kStageMovement, known = true;
        } else if (number == "9") {
            code = kStageUnscorable, known = true;
        } else if (number.size() == 1 && number[0] >= '0' && number[0] <= '5') {
            code = static_cast<uint8_t>(number[0] - '0'), known = true;
        } else {
            known = RecogniseStage(conceptText.substr(0, bar), true, &code) == StageText::stage;
        }
        if (!known)
            unknown.Add(conceptText, where);
        const std::string why =
            AddStage(name, pOut->stages, lastStart, lastEnd, any, HypnogramStage{start, duration, code}, known);
        if (!why.empty())
            return why;
    }
    unknown.Report(name, pOut->notes);
    if (!sawStages)
        return name + ": no ScoredEvent of EventType \"Stages|Stages\"";
    if (pOut->stages.empty())
        return name + ": none of its stages is one this reader knows";
    return std::string();
}

std::string ReadEdfHypnogram(const std::string &path, Hypnogram *pOut)
{
    ClearHypnogram(pOut, "edf");
    nvedf::CEdfReader reader;
    if (!reader.Open(path))
        return path + ": " + reader.Error();
    const nvedf::EdfHeader &h = reader.Header();
    if (!h.plus)
        return path + ": a plain EDF file carries no annotations; stages come in an EDF+ file";
    std::vector<nvedf::EdfAnnotation> read;
    int64_t onset = 0;
    while (reader.NextRecord(&onset, read)) {
    }
    if (!reader.Error().empty())
        return path + ": " + reader.Error();
    // EDF+ lets an annotation stand in any data record: time order first.
    std::stable_sort(read.begin(), read.end(),
                     [](const nvedf::EdfAnnotation &x, const nvedf::EdfAnnotation &y) { return x.onset < y.onset; });
    std::vector<StageAnnotation> annotations;
    annotations.reserve(read.size());
    for (nvedf::EdfAnnotation &a : read)
        annotations.push_back(StageAnnotation{a.onset, a.duration, std::move(a.text)});
    const std::string why = StagesFromAnnotations(path, annotations, pOut);
    if (!why.empty())
        return why;
    if (pOut->stages.empty())
        return path + ": no sleep stage among its " + std::to_string(annotations.size()) + " annotations";
    pOut->hasClock = true;
    pOut->year = h.year, pOut->month = h.month, pOut->day = h.day;
    pOut->hour = h.hour, pOut->minute = h.minute, pOut->second = h.second;
    return std::string();
}

std::string RecogniseHypnogramFormat(const std::string &head)
{
    if (head.size() >= 8 && head.compare(0, 8, "0       ") == 0)
        return "edf";
    size_t i = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
        ++i;
    return i < head.size() && head[i] == '<' ? "xml" : "text";
}

std::string ReadHypnogram(const std::string &path, const std::string &format, double textEpochSeconds,
                          Hypnogram *pOut)
{
    *pOut = Hypnogram();
    if (!format.empty() && format != "edf" && format != "xml" && format != "text")
        return path + ": \"" + format + "\" is not a hypnogram format (edf, xml or text)";
    unsigned long long size = 0;
    const std::string why = CheckRegularFile(path, &size);
    if (!why.empty())
        return why;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + ": " + OpenErrorText(errno);
    // An EDF+ recording may be large; the EDF reader reads it a block at a time.
    std::string bytes(8, '\0');
    in.read(bytes.data(), 8);
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (format == "edf" || (format.empty() && RecogniseHypnogramFormat(bytes) == "edf"))
        return ReadEdfHypnogram(path, pOut);
    if (size > kMaxHypnogramBytes)
        return path + ": " + std::to_string(size >> 20) + " MB is more than a text or XML hypnogram holds";
    bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return path + ": cannot be read";
    const std::string kind = format.empty() ? RecogniseHypnogramFormat(bytes.substr(0, 256)) : format;
    if (kind == "xml")
        return ParseScoredEventsXml(path, bytes, pOut);
    return ParseTextHypnogram(path, bytes, textEpochSeconds, pOut);
}

std::vector<uint8_t> PlaceStages(const std::vector<HypnogramStage> &stages, int64_t offset, const StageGrid &grid)
{
    std::vector<uint8_t> out(grid.starts.size(), kStageNotStaged);
    if (grid.length <= 0)
        return out;
    for (size_t e = 0; e < grid.starts.size(); ++e) {
        const int64_t a = grid.starts[e], b = a + grid.length;
        // The first stage that ends after the epoch begins (stages are in
        // time order and do not overlap, so their ends are too).
        auto it = std::lower_bound(stages.begin(), stages.end(), a, [offset](const HypnogramStage &s, int64_t t) {
            return s.start + offset + s.duration <= t;
        });
        int64_t cover[kStageCodes] = {};
        int order[kStageCodes];
        std::fill(std::begin(order), std::end(order), -1);
        int next = 0;
        int64_t covered = 0;
        for (; it != stages.end() && it->start + offset < b; ++it) {
            const int64_t from = std::max(a, it->start + offset), to = std::min(b, it->start + offset + it->duration);
            if (to <= from || it->code >= kStageCodes)
                continue;
            cover[it->code] += to - from;
            covered += to - from;
            if (order[it->code] < 0)
                order[it->code] = next++;
        }
        int best = -1;
        for (int c = 0; c < kStageCodes; ++c) {
            if (order[c] < 0)
                continue;
            if (best < 0 || cover[c] > cover[best] || (cover[c] == cover[best] && order[c] < order[best]))
                best = c;
        }
        if (best >= 0 && cover[best] >= grid.length - covered)
            out[e] = static_cast<uint8_t>(best);
    }
    return out;
}

std::string ShownName(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size() && i < 60; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return name.size() > 60 ? out + "..." : out;
}

std::string HypnogramTimeText(int64_t ticks)
{
    std::string sign;
    uint64_t t = static_cast<uint64_t>(ticks);
    if (ticks < 0) {
        sign = "-";
        t = 0 - t;
    }
    const uint64_t seconds = t / static_cast<uint64_t>(kTicks);
    const uint64_t rest = t % static_cast<uint64_t>(kTicks);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%02llu:%02llu:%02llu", sign.c_str(), static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    std::string out = buf;
    if (rest != 0) {
        std::snprintf(buf, sizeof buf, ".%07llu", static_cast<unsigned long long>(rest));
        std::string frac = buf;
        while (frac.back() == '0')
            frac.pop_back();
        out += frac;
    }
    return out;
}

} // namespace nvnight
