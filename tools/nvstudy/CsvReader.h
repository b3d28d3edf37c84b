// CCsvReader: reads a CSV of one column per channel, row by row. The first
// line names each column's wave type ("EEG", "DC", "O2", "PulseRate",
// "Position", "CO2" or a GUID), optionally followed by ':' and a channel
// label, each label once; every further line holds one decimal value per
// column. A byte order mark before the first line and blank lines are
// skipped; cells may have blanks around them. A bad line, or one longer than
// 4 MB, gives an error text with its line number and at most 40 bytes of
// the cell. One thread uses a reader.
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

    // The next row's values (one per column). False at the end of the file
    // (Error() empty) or on a bad row (Error() names its line).
    bool NextRow(std::vector<float> &row);

    const std::string &Error() const { return m_error; }
    int64_t LineNumber() const { return m_line; }

private:
    bool ReadLine(std::string &line);
    static std::vector<std::string> SplitCells(const std::string &line);

    std::FILE *m_pFile;
    std::vector<CsvColumn> m_columns;
    std::string m_error;
    int64_t m_line = 0;
    bool m_tooLong = false; // a line went past the length limit
};

// Parses one cell as a 32-bit float (the nearest float to its decimal
// value); hexadecimal forms are refused.
bool ParseFloatCell(const std::string &cell, float *pValue);

} // namespace nvstudy

#endif
