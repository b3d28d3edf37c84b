// The CSV reader: header types and labels, values to the nearest float, and
// a bad row reported with its line number.
#include "CsvReader.h"
#include "WaveTypes.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace nvstudy;

namespace {

struct Parsed {
    bool headerOk = false;
    std::vector<CsvColumn> columns;
    std::vector<std::vector<float>> rows;
    std::string error;
};

Parsed Parse(const std::string &text)
{
    Parsed p;
    std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (text.empty())
        f = std::fopen("/dev/null", "r");
    CCsvReader reader(f);
    p.headerOk = reader.ReadHeader();
    p.columns = reader.Columns();
    std::vector<float> row;
    if (p.headerOk)
        while (reader.NextRow(row))
            p.rows.push_back(row);
    p.error = reader.Error();
    std::fclose(f);
    return p;
}

uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

} // namespace

TEST(CsvReader, HeaderNamesTypesAndLabels)
{
    Parsed p = Parse("EEG, o2:SpO2 ,PulseRate,EEG,{C5FBD35B-4942-44EC-85D6-B9E10017E439}\r\n1,2,3,4,5\r\n");
    ASSERT_TRUE(p.headerOk) << p.error;
    ASSERT_EQ(p.columns.size(), 5u);
    EXPECT_EQ(p.columns[0].waveType, g_eegType);
    EXPECT_EQ(p.columns[0].label, "EEG");
    EXPECT_EQ(p.columns[1].waveType, g_o2Type);
    EXPECT_EQ(p.columns[1].label, "SpO2");
    EXPECT_EQ(p.columns[2].waveType, g_pulseRateType);
    EXPECT_EQ(p.columns[3].label, "EEG 2");
    EXPECT_EQ(p.columns[4].waveType, g_co2Type);
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0][4], 5.0f);
    EXPECT_TRUE(p.error.empty());
}

// The decimal text of a float (9 significant digits) gives that float back,
// bit for bit, whatever its size.
TEST(CsvReader, ValuesComeBackBitForBit)
{
    const float values[] = {0.0f, -0.0f, 96.4f, 0.1f, 1.17549435e-38f, 1.4e-45f, 3.40282347e38f, -123456.789f,
                            std::nextafter(1.0f, 2.0f)};
    std::string text = "O2\n";
    for (float v : values) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.9g\n", v);
        text += buf;
    }
    Parsed p = Parse(text);
    ASSERT_EQ(p.rows.size(), std::size(values)) << p.error;
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(Bits(p.rows[i][0]), Bits(values[i])) << i;
}

TEST(CsvReader, BadInputNamesTheLine)
{
    struct Case {
        const char *name;
        std::string text;
        bool headerOk;
        size_t goodRows;
        std::string error; // start of the error text
    } cases[] = {
        {"empty file", "", false, 0, "the CSV file is empty"},
        {"unknown type", "EEG,Temperature\n1,2\n", false, 0, "CSV line 1: column 2 \"Temperature\" is not a wave type"},
        {"bad GUID", "727D10C0-EB04-11D3-88BB-00105AA8939\n", false, 0, "CSV line 1: column 1"},
        {"too few values", "EEG,DC\n1,2\n3\n", true, 1, "CSV line 3: 1 values, expected 2"},
        {"too many values", "EEG,DC\n1,2,3\n", true, 0, "CSV line 2: 3 values, expected 2"},
        {"not a number", "EEG,DC\n1,2\n\n4,x5\n", true, 1, "CSV line 4: column 2 \"x5\" is not a number"},
        {"blank cell is no value, a letter is no number", "EEG,DC\n1,\n2, x\n", true, 1,
         "CSV line 3: column 2 \"x\" is not a number"},
        {"overflow", "EEG\n1e39\n", true, 0, "CSV line 2: column 1 \"1e39\" is not a number"},
        {"infinity", "EEG\n1\ninf\n", true, 1, "CSV line 3: column 1 \"inf\" is not a finite number (a blank cell is no value)"},
        {"minus infinity", "EEG,DC\n1,-Infinity\n", true, 0, "CSV line 2: column 2 \"-Infinity\" is not a finite number"},
        {"NaN", "EEG,DC\n1,2\n3,nan\n", true, 1, "CSV line 3: column 2 \"nan\" is not a finite number"},
        {"NaN with a payload", "EEG\nNAN(1)\n", true, 0, "CSV line 2: column 1 \"NAN(1)\" is not a finite number"},
        {"trailing text", "EEG\n1.5kg\n", true, 0, "CSV line 2: column 1 \"1.5kg\""},
        {"hexadecimal", "EEG\n1\n0x10\n", true, 1, "CSV line 3: column 1 \"0x10\" is not a number (only decimal"},
        {"hexadecimal float", "EEG\n0x1p3\n", true, 0, "CSV line 2: column 1 \"0x1p3\" is not a number"},
        {"same label twice", "EEG:A,DC:B,O2:A\n", false, 0, "CSV line 1: columns 1 and 3 have the same label \"A\""},
        {"label like a repeat's", "EEG,EEG:EEG 2,EEG\n", false, 0, "CSV line 1: columns 2 and 3 have the same label"},
        {"NUL in a cell", std::string("EEG\n1\0002\n", 9), true, 0, "CSV line 2: column 1 \"1"},
        {"huge cell", "EEG\n1" + std::string(5u << 20, '0') + "\n", true, 0, "CSV line 2: longer than 4194304 bytes"},
        {"huge bad cell", "EEG\n" + std::string(200, 'y') + "\n", true, 0,
         "CSV line 2: column 1 \"" + std::string(40, 'y') + "...\" is not a number"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(c.text);
        EXPECT_EQ(p.headerOk, c.headerOk);
        EXPECT_EQ(p.rows.size(), c.goodRows);
        EXPECT_EQ(p.error.rfind(c.error, 0), 0u) << p.error.substr(0, 200);
        EXPECT_LT(p.error.size(), 200u);
    }
}

// A byte order mark is no part of the first column's type.
TEST(CsvReader, SkipsAByteOrderMark)
{
    Parsed p = Parse("\xEF\xBB\xBFO2:SpO2,EEG\n1,2\n");
    ASSERT_TRUE(p.headerOk) << p.error;
    EXPECT_EQ(p.rows.size(), 1u);
}
