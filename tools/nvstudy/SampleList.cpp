// The sample list reader.
#include "SampleList.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace nvstudy {

namespace {

// The values serve as indexes into a line's values array and kColumns as its size, so a new column
// goes before kColumns.
enum Column { kId, kRecording, kHypnogram, kLightsOff, kLightsOn, kColumns };

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes off the "\r" that std::getline leaves on lines ending in CR LF. Tabs are kept, since they
// separate cells.
std::string Trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\r'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\r'))
        --b;
    return s.substr(a, b - a);
}

// Empty cells are kept so that later ones stay in their columns: "a", two tabs and "b" give "a",
// "" and "b". Even an empty line gives one cell, so cells[0] exists.
std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        cells.push_back(Trim(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos)
            return cells;
        start = tab + 1;
    }
}

// The column a header cell names, or -1.
int ColumnOf(const std::string &cell)
{
    static const struct {
        const char *name;
        Column column;
    } kNames[] = {{"id", kId},
                  {"recording", kRecording},
                  {"edf", kRecording},
                  {"study", kRecording},
                  {"hypnogram", kHypnogram},
                  {"events", kHypnogram},
                  {"scored_events", kHypnogram},
                  {"staging", kHypnogram},
                  {"lights_off", kLightsOff},
                  {"lights_on", kLightsOn}};
    // Folds the spellings together before the lookup: "Lights-Off" and "lights off" both become
    // "lights_off".
    std::string name = Lower(cell);
    std::replace(name.begin(), name.end(), '-', '_');
    std::replace(name.begin(), name.end(), ' ', '_');
    for (const auto &n : kNames)
        if (name == n.name)
            return n.column;
    return -1;
}

// An empty path stays empty, so a night without a hypnogram does not end up with the folder as its
// file. "n1.edf" in "/data" becomes "/data/n1.edf".
std::string Resolve(const std::string &path, const std::string &folder)
{
    if (path.empty() || path[0] == '/' || folder.empty())
        return path;
    return (folder.back() == '/' ? folder : folder + "/") + path;
}

} // namespace

std::string ParseSampleList(const std::string &text, const std::string &name, const std::string &folder,
                            std::vector<SampleNight> *pNights)
{
    std::vector<int> order = {kId, kRecording, kHypnogram, kLightsOff, kLightsOn};
    std::vector<SampleNight> nights;
    std::set<std::string> ids;
    std::istringstream in(text);
    bool first = true;
    size_t lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        // Skipped lines are counted too, so the number in a message is the one an editor shows.
        ++lineNumber;
        const std::string where = name + " line " + std::to_string(lineNumber) + ": ";
        // A UTF-8 byte order mark would otherwise be part of the first cell, and a header's "id"
        // would not be recognised.
        if (lineNumber == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (Trim(line).empty() || line[0] == '#')
            continue;
        std::vector<std::string> cells = Cells(line);
        // Only the first line that is neither blank nor a comment can be the header; further down,
        // "id" is an ordinary night's id.
        if (first) {
            first = false;
            if (Lower(cells[0]) == "id") {
                // order[c] is the column that cell c fills. The header id, lights_on, recording
                // gives 0, 4, 1, so each line's third cell is its recording.
                order.clear();
                std::set<int> seen;
                for (const std::string &cell : cells) {
                    const int column = ColumnOf(cell);
                    if (column < 0)
                        return where + "unknown column \"" + cell +
                               "\" (known: id, recording, hypnogram, lights_off, lights_on)";
                    // Columns are compared, not names, so "edf" beside "study" is also a repeat:
                    // both mean the recording.
                    if (!seen.insert(column).second)
                        return where + "the column \"" + cell + "\" is given twice";
                    order.push_back(column);
                }
                if (!seen.count(kRecording))
                    return where + "the header names no recording column";
                continue;
            }
        }
        // This also keeps order[c] below within range. A line with fewer cells is accepted, and
        // its remaining values stay empty.
        if (cells.size() > order.size())
            return where + std::to_string(cells.size()) + " cells where the list has " +
                   std::to_string(order.size()) + " columns";
        std::string values[kColumns];
        for (size_t c = 0; c < cells.size(); ++c)
            values[order[c]] = cells[c];
        SampleNight night;
        night.line = lineNumber;
        night.id = values[kId];
        night.recording = Resolve(values[kRecording], folder);
        night.hypnogram = Resolve(values[kHypnogram], folder);
        night.lightsOff = values[kLightsOff];
        night.lightsOn = values[kLightsOn];
        if (night.id.empty())
            return where + "no id";
        if (values[kRecording].empty())
            return where + "no recording for \"" + night.id + "\"";
        if (!ids.insert(night.id).second)
            return where + "the id \"" + night.id + "\" is given twice";
        nights.push_back(std::move(night));
    }
    // The caller's list is assigned only after every line has passed; on an error *pNights keeps
    // what it held.
    if (nights.empty())
        return name + ": the list names no night";
    *pNights = std::move(nights);
    return std::string();
}

} // namespace nvstudy
