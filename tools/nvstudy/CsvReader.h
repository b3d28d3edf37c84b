// CCsvReader: reads a CSV of one column per channel, row by row. The first
// line names each column's wave type ("EEG", "DC", "O2", "PulseRate",
// "Position", "CO2", a common spelling such as "SpO2", "HR" or "Pos", or a
// GUID), optionally followed by ':' and a channel label, each label once;
// a column headed by a time or date word ("Time", "Date", "Timestamp") is a
// time column, no channel. Every further line holds one decimal value per
// channel column; a blank cell is no value (NaN), and a row whose every cell
// is blank is a gap. The separator is the header line's: a tab, else ';',
// else ','; with tab or ';' a decimal comma ("97,5") is read too. A byte
// order mark before the first line and empty lines are skipped; cells may
// have blanks around them. A bad line, or one longer than 4 MB, gives an
// error text with its line number and at most 40 bytes of the cell. One
// thread uses a reader.
#ifndef NVSTUDY_CSV_READER_H
#define NVSTUDY_CSV_READER_H

#include <guiddef.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nvstudy {

struct CsvColumn {
    GUID waveType;
    std::string label;
};

class CCsvReader {
public:
    // Does not own the stream.
    explicit CCsvReader(std::FILE *pFile) : m_pFile(pFile) {}

    // Reads the header line. False with Error() set when it is missing or bad.
    bool ReadHeader();
    const std::vector<CsvColumn> &Columns() const { return m_columns; }

    // The next row's values (one per channel column, NaN for a blank cell).
    // False at the end of the file (Error() empty) or on a bad row (Error()
    // names its line).
    bool NextRow(std::vector<float> &row);
    // The same, and whether the row is a gap (every cell blank) and the
    // text of its time columns joined by one blank ("" without any).
    bool NextRow(std::vector<float> &row, bool *pGap, std::string *pTime);

    // The time columns' header texts, in order; empty when there are none.
    const std::vector<std::string> &TimeColumns() const { return m_timeNames; }
    char Separator() const { return m_separator; }

    const std::string &Error() const { return m_error; }
    int64_t LineNumber() const { return m_line; }

private:
    bool ReadLine(std::string &line);
    std::vector<std::string> SplitCells(const std::string &line) const;

    std::FILE *m_pFile;
    char m_separator = ',';
    std::vector<CsvColumn> m_columns;
    std::vector<int> m_cellColumn;      // per cell: its channel column, or -1 for a time column
    std::vector<std::string> m_timeNames;
    std::string m_error;
    int64_t m_line = 0;
    bool m_tooLong = false; // a line went past the length limit
};

// Parses one cell as a 32-bit float (the nearest float to its decimal
// value); hexadecimal forms, infinities and NaN are refused (*pNotFinite,
// if given, tells the last two from the rest).
bool ParseFloatCell(const std::string &cell, float *pValue, bool *pNotFinite = nullptr);

// True for a header cell that names a time or date column.
bool IsTimeColumnName(const std::string &cell);

} // namespace nvstudy

#endif
