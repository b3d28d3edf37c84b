// Reading a CSV of channel columns.
#include "CsvReader.h"

#include "WaveTypes.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <strings.h>

namespace nvstudy {

namespace {

// A line longer than this is refused, so memory stays bounded whatever the file.
constexpr size_t kMaxLineBytes = 4u << 20;

// A cell as an error message shows it: at most 40 bytes.
std::string Shown(const std::string &cell)
{
    if (cell.size() <= 40)
        return cell;
    size_t cut = 40;
    while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    return cell.substr(0, cut) + "...";
}

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}
} // namespace

bool ParseFloatCell(const std::string &cell, float *pValue, bool *pNotFinite)
{
    if (pNotFinite)
        *pNotFinite = false;
    // Decimal only: strtof would also take hexadecimal ("0x10", "0x1p3").
    if (cell.empty() || cell.find_first_of("xX") != std::string::npos)
        return false;
    const char *begin = cell.c_str();
    char *end = nullptr;
    errno = 0;
    float v = std::strtof(begin, &end);
    if (end != begin + cell.size())
        return false;
    // Out of range: strtof gives ±HUGE_VALF or 0 with ERANGE; a value below
    // the smallest subnormal rounds to 0, which is kept.
    if (errno == ERANGE && std::isinf(v))
        return false;
    // "inf", "infinity" and "nan" are no measured values; a blank cell is
    // the one spelling of no value.
    if (!std::isfinite(v)) {
        if (pNotFinite)
            *pNotFinite = true;
        return false;
    }
    *pValue = v;
    return true;
}

bool CCsvReader::ReadLine(std::string &line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(m_pFile)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() >= kMaxLineBytes) {
            m_tooLong = true;
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        return false;
    ++m_line;
    // A byte order mark at the start of the file is no part of the first cell.
    if (m_line == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::vector<std::string> CCsvReader::SplitCells(const std::string &line) const
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        size_t end = line.find(m_separator, start);
        cells.push_back(Trim(line.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return cells;
}

bool IsTimeColumnName(const std::string &cell)
{
    std::string k;
    for (unsigned char c : cell)
        if (std::isalnum(c))
            k.push_back(static_cast<char>(std::tolower(c)));
    return k.rfind("time", 0) == 0 || k.rfind("date", 0) == 0 || k == "clock" || k == "zeit" || k == "uhrzeit" ||
           k == "datum" || k == "timestamp" || k == "hora" || k == "heure";
}

bool CCsvReader::ReadHeader()
{
    m_columns.clear();
    m_cellColumn.clear();
    m_timeNames.clear();
    m_error.clear();
    std::string line;
    do {
        if (!ReadLine(line)) {
            m_error = std::ferror(m_pFile)
                          ? "cannot read the CSV file (a folder, or a read error)"
                          : "the CSV file is empty: its first line must name the wave type of each column";
            return false;
        }
    } while (Trim(line).empty() && !m_tooLong);
    if (m_tooLong) {
        m_error = "CSV line " + std::to_string(m_line) + ": longer than " + std::to_string(kMaxLineBytes) + " bytes";
        return false;
    }
    m_separator = line.find('\t') != std::string::npos ? '\t' : line.find(';') != std::string::npos ? ';' : ',';
    std::map<std::string, int> seen;
    std::map<std::string, size_t> columnOfLabel;
    std::vector<std::string> cells = SplitCells(line);
    for (size_t i = 0; i < cells.size(); ++i) {
        std::string cell = cells[i];
        std::string label;
        size_t colon = cell.find(':');
        if (colon != std::string::npos) {
            label = Trim(cell.substr(colon + 1));
            cell = Trim(cell.substr(0, colon));
        }
        CsvColumn column;
        if (!ParseWaveType(cell, &column.waveType)) {
            // "SpO2 (%)", "Pulse [bpm]": the unit after the name says nothing more.
            const size_t unit = cell.find_first_of("([");
            const std::string name = unit == std::string::npos ? cell : Trim(cell.substr(0, unit));
            if (unit != std::string::npos && !name.empty() && ParseWaveType(name, &column.waveType)) {
                cell = name;
            } else if (colon == std::string::npos && IsTimeColumnName(cells[i])) {
                m_timeNames.push_back(cells[i]);
                m_cellColumn.push_back(-1);
                continue;
            } else {
                m_error = "CSV line " + std::to_string(m_line) + ": column " + std::to_string(i + 1) + " \"" +
                          Shown(cells[i]) + "\" is not a wave type (known: " + KnownWaveTypeNames() + ")";
                m_columns.clear();
                return false;
            }
        }
        if (label.empty()) {
            // A type's own name labels the column by the name ("O2", "O2 2");
            // another spelling ("SpO2", "HR") is the label itself.
            const std::string canonical = WaveTypeLabel(column.waveType);
            GUID guid;
            if (strcasecmp(canonical.c_str(), cell.c_str()) == 0 || ParseGuid(cell, &guid)) {
                label = canonical;
                int n = ++seen[label];
                if (n > 1)
                    label.append(" ").append(std::to_string(n));
            } else {
                label = cell;
            }
        }
        // Labels name the calibration entries, so each must be its own.
        auto dup = columnOfLabel.emplace(label, i + 1);
        if (!dup.second) {
            m_error = "CSV line " + std::to_string(m_line) + ": columns " + std::to_string(dup.first->second) +
                      " and " + std::to_string(i + 1) + " have the same label \"" + Shown(label) + "\"";
            m_columns.clear();
            return false;
        }
        column.label = label;
        m_cellColumn.push_back(static_cast<int>(m_columns.size()));
        m_columns.push_back(column);
    }
    if (m_columns.empty()) {
        m_error = "CSV line " + std::to_string(m_line) + ": no channel column, only time columns";
        return false;
    }
    return true;
}

bool CCsvReader::NextRow(std::vector<float> &row)
{
    bool gap = false;
    std::string time;
    return NextRow(row, &gap, &time);
}

bool CCsvReader::NextRow(std::vector<float> &row, bool *pGap, std::string *pTime)
{
    m_error.clear();
    std::string line;
    do {
        if (!ReadLine(line)) {
            if (std::ferror(m_pFile))
                m_error = "CSV line " + std::to_string(m_line + 1) + ": read error";
            return false;
        }
    } while (Trim(line).empty() && !m_tooLong);
    if (m_tooLong) {
        m_error = "CSV line " + std::to_string(m_line) + ": longer than " + std::to_string(kMaxLineBytes) + " bytes";
        return false;
    }
    std::vector<std::string> cells = SplitCells(line);
    if (cells.size() != m_cellColumn.size()) {
        m_error = "CSV line " + std::to_string(m_line) + ": " + std::to_string(cells.size()) + " values, expected " +
                  std::to_string(m_cellColumn.size());
        return false;
    }
    row.assign(m_columns.size(), std::nanf(""));
    pTime->clear();
    bool gap = true;
    for (size_t i = 0; i < cells.size(); ++i) {
        std::string &cell = cells[i];
        if (!cell.empty())
            gap = false;
        const int column = m_cellColumn[i];
        if (column < 0) {
            pTime->append(pTime->empty() ? "" : " ").append(cell);
            continue;
        }
        if (cell.empty())
            continue; // no value at this moment
        std::string number = cell;
        if (m_separator != ',' && number.find(',') != std::string::npos && number.find('.') == std::string::npos)
            number[number.find(',')] = '.'; // a decimal comma
        float v = 0;
        bool notFinite = false;
        if (!ParseFloatCell(number, &v, &notFinite)) {
            m_error = "CSV line " + std::to_string(m_line) + ": column " + std::to_string(i + 1) + " \"" +
                      Shown(cell) + "\" is not " + (notFinite ? "a finite number (a blank cell is no value)" : "a number") +
                      (cell.find_first_of("xX") != std::string::npos ? " (only decimal numbers are read)" : "");
            return false;
        }
        row[static_cast<size_t>(column)] = v;
    }
    *pGap = gap;
    return true;
}

} // namespace nvstudy
