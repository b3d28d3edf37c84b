// Reading a CSV of channel columns.
#include "CsvReader.h"

#include "WaveTypes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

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

bool ParseFloatCell(const std::string &cell, float *pValue)
{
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

std::vector<std::string> CCsvReader::SplitCells(const std::string &line)
{
    std::vector<std::string> cells;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        cells.push_back(Trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return cells;
}

bool CCsvReader::ReadHeader()
{
    m_columns.clear();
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
            m_error = "CSV line " + std::to_string(m_line) + ": column " + std::to_string(i + 1) + " \"" +
                      Shown(cells[i]) + "\" is not a wave type (EEG, DC, O2, PulseRate, Position, CO2 or a GUID)";
            m_columns.clear();
            return false;
        }
        if (label.empty()) {
            label = WaveTypeLabel(column.waveType);
            int n = ++seen[label];
            if (n > 1)
                label.append(" ").append(std::to_string(n));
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
        m_columns.push_back(column);
    }
    return true;
}

bool CCsvReader::NextRow(std::vector<float> &row)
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
    if (cells.size() != m_columns.size()) {
        m_error = "CSV line " + std::to_string(m_line) + ": " + std::to_string(cells.size()) + " values, expected " +
                  std::to_string(m_columns.size());
        return false;
    }
    row.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!ParseFloatCell(cells[i], &row[i])) {
            m_error = "CSV line " + std::to_string(m_line) + ": column " + std::to_string(i + 1) + " \"" +
                      Shown(cells[i]) + "\" is not a number" +
                      (cells[i].find_first_of("xX") != std::string::npos ? " (only decimal numbers are read)" : "");
            return false;
        }
    }
    return true;
}

} // namespace nvstudy
