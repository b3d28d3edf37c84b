// CCsvReader: reads a CSV of one column per channel, row by row. The first
// line names each column's wave type ("EEG", "DC", "O2", "PulseRate",
// "Position", "CO2" or a GUID), optionally followed by ':' and a channel
// label; every further line holds one value per column. Blank lines are
// skipped; cells may have blanks around them. A bad line gives an error text
// with its line number. One thread uses a reader.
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
};

// Parses one cell as a 32-bit float (the nearest float to its decimal value).
bool ParseFloatCell(const std::string &cell, float *pValue);

} // namespace nvstudy

#endif
