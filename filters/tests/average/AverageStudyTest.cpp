// The whole road: a study imported from a CSV by nvstudy import-csv (with a
// calibration that is not identity), streamed by the registered source
// through the registered average filter, the host adding every channel the
// source offers. The expected summaries are worked out here from the CSV.
#include "AverageTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

using namespace avgtest;

namespace {

constexpr const char *kCalibration =
    "{ \"SpO2\" = { \"WaveType\" = \"8546FD95-A82C-41FE-BD52-136222C2AE00\", \"Gain\" = 1.0, \"Offset\" = 0.0 },\n"
    "  \"Pulse\" = { \"WaveType\" = \"8896FE86-6717-48CE-93F0-5BE77320FAC5\", \"Gain\" = 0.5, \"Offset\" = 10.0 },\n"
    "  \"Pos\" = { \"WaveType\" = \"0750C545-E965-42E4-A01E-E83074F4ABB9\",\n"
    "            \"Codes\" = { \"0\" = 3, \"1\" = 1, \"2\" = 2, \"3\" = 4, \"4\" = 5 } } }\n";

// The CSV's columns, read back from its text.
struct Columns {
    std::vector<double> spo2, eeg, pulse, position;
};

// 95 seconds of rows; saturation walks through values that include 0 and
// values above 100, the pulse column is raw (physical = raw / 2 + 10), the
// position column holds the recorder's codes.
std::string MakeCsv(int rate)
{
    std::ostringstream csv;
    csv << "O2:SpO2,EEG:EEG,PulseRate:Pulse,Position:Pos\n";
    const int rows = 95 * rate;
    for (int i = 0; i < rows; ++i) {
        const int k = (i * 37 + i / 7) % 131;
        const double spo2 = k == 5 ? 0.0 : 86.0 + k / 10.0; // up to 99.0, and 0
        const double spo2Cell = k == 130 ? 100.5 : spo2;
        char line[160];
        std::snprintf(line, sizeof line, "%.3f,%d,%d,%d\n", spo2Cell, (i * 13) % 50 - 25, 100 + (i * 11) % 41,
                      (i / (7 * rate) + i % 3) % 5);
        csv << line;
    }
    return csv.str();
}

Columns ReadCsv(const std::string &text)
{
    Columns c;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        float v[4];
        EXPECT_EQ(4, std::sscanf(line.c_str(), "%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3])) << line;
        c.spo2.push_back(v[0]);
        c.eeg.push_back(v[1]);
        c.pulse.push_back(v[2]);
        c.position.push_back(v[3]);
    }
    return c;
}

int16_t Hundredths(double v)
{
    return v > 0 && v <= 100 ? static_cast<int16_t>(std::trunc(v * 100 + 0.5)) : NV_NO_VALUE_SHORT;
}

// What one epoch of rows [first, last) gives.
struct Expected {
    double minOsat, maxOsat, avgOsat, minPulse, maxPulse, avgPulse, position;
    std::vector<int16_t> perSecond;
};

Expected Work(const Columns &c, size_t first, size_t last, int rate)
{
    static const double kPositionOfCode[5] = {3, 1, 2, 4, 5};
    Expected e = {1e300, -1e300, 0, 1e300, -1e300, 0, 0, std::vector<int16_t>(30, NV_NO_VALUE_SHORT)};
    double sumOsat = 0, sumPulse = 0;
    int counts[6] = {};
    for (size_t i = first; i < last; ++i) {
        const double pulse = c.pulse[i] * 0.5 + 10.0;
        e.minOsat = std::min(e.minOsat, c.spo2[i]);
        e.maxOsat = std::max(e.maxOsat, c.spo2[i]);
        sumOsat += c.spo2[i];
        e.minPulse = std::min(e.minPulse, pulse);
        e.maxPulse = std::max(e.maxPulse, pulse);
        sumPulse += pulse;
        ++counts[static_cast<int>(kPositionOfCode[static_cast<int>(c.position[i])])];
        e.perSecond[(i - first) / static_cast<size_t>(rate)] = Hundredths(c.spo2[i]); // the last of its second
    }
    e.avgOsat = sumOsat / static_cast<double>(last - first);
    e.avgPulse = sumPulse / static_cast<double>(last - first);
    int best = 0;
    for (int p = 1; p <= 5; ++p)
        if (counts[p] > best) {
            best = counts[p];
            e.position = p;
        }
    return e;
}

template <class T> T *Query(IUnknown *p, REFIID iid)
{
    T *out = nullptr;
    if (p)
        p->QueryInterface(iid, reinterpret_cast<void **>(&out));
    return out;
}

class AverageStudyTest : public srctest::SourceTest, public ::testing::WithParamInterface<int>
{
};

} // namespace

TEST_P(AverageStudyTest, EveryEpochOfAnImportedStudyIsSummarised)
{
    const int rate = GetParam();
    const std::string csvText = MakeCsv(rate);
    {
        std::ofstream(Path("night.csv")) << csvText;
        std::ofstream(Path("calibration.txt")) << kCalibration;
    }
    const std::string command = std::string("'") + NVSTUDY_EXE + "' import-csv '" + Path("night.csv") + "' '" +
                                Path("night") + "' --rate " + std::to_string(rate) + " --calibration '" +
                                Path("calibration.txt") + "' >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    const Columns columns = ReadCsv(csvText);
    const size_t rows = columns.spo2.size();
    ASSERT_EQ(static_cast<size_t>(95 * rate), rows);

    IBaseFilter *pSource = CreateSource();
    ASSERT_NE(nullptr, pSource);
    m_pSource = pSource;
    ASSERT_EQ(S_OK, Load(pSource, Path("night.eeg")));
    IBaseFilter *pAverage = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_NvAverageFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                     reinterpret_cast<void **>(&pAverage)));
    INvSummaryFilter *pSummary = Query<INvSummaryFilter>(pAverage, IID_INvSummaryFilter);
    INvFileSource *pFile = Query<INvFileSource>(pSource, IID_INvFileSource);
    ASSERT_TRUE(pSummary && pFile);

    // The host names every channel the source offers.
    LONG channels = 0;
    ASSERT_EQ(S_OK, pFile->get_ChannelCount(&channels));
    ASSERT_EQ(4, channels);
    for (LONG i = 0; i < channels; ++i) {
        BSTR label = nullptr;
        GUID type = GUID_NULL;
        ASSERT_EQ(S_OK, pFile->GetChannelInfo(i, &label, &type));
        SysFreeString(label);
        ASSERT_EQ(S_OK, pSummary->AddChannel(i, type));
    }

    Held<CSummaryCollector> collector;
    std::vector<Summary> out;
    {
        CAverageGraph graph(pSource, pAverage, collector.Get());
        ASSERT_EQ(S_OK, graph.ConnectInput());
        ASSERT_EQ(S_OK, graph.ConnectOutput());
        EXPECT_EQ(EC_COMPLETE, graph.Run().completion);
        out = collector->Samples();
    }
    pFile->Release();
    pSummary->Release();
    pAverage->Release();

    // Epochs of 30 s from stamp 0; the last row is the end stamp.
    const size_t perEpoch = static_cast<size_t>(30 * rate);
    const size_t epochs = (rows + perEpoch - 1) / perEpoch;
    ASSERT_EQ(epochs, out.size());
    for (size_t e = 0; e < epochs; ++e) {
        SCOPED_TRACE("epoch " + std::to_string(e + 1));
        const Summary &s = out[e];
        const Expected want = Work(columns, e * perEpoch, std::min(rows, (e + 1) * perEpoch), rate);
        ASSERT_EQ(9, s.Header().recordCount);
        EXPECT_EQ(static_cast<int32_t>(e + 1), s.Header().epochNumber);
        std::map<std::string, const NvSummaryRecord *> byName;
        for (int k = 0; k < 9; ++k)
            byName[s.Record(k).name] = &s.Record(k);
        ASSERT_EQ(9u, byName.size());
        EXPECT_EQ(want.minOsat, byName["Minimum OSat"]->epochValue);
        EXPECT_EQ(want.maxOsat, byName["Maximum OSat"]->epochValue);
        EXPECT_DOUBLE_EQ(want.avgOsat, byName["Average OSat"]->epochValue);
        EXPECT_EQ(want.minPulse, byName["Minimum Pulse Rate"]->epochValue);
        EXPECT_EQ(want.maxPulse, byName["Maximum Pulse Rate"]->epochValue);
        EXPECT_DOUBLE_EQ(want.avgPulse, byName["Average Pulse Rate"]->epochValue);
        EXPECT_EQ(want.position, byName["Body Position"]->epochValue);
        EXPECT_EQ(want.position,
                  byName["9E7DE986-55D6-4437-85EE-351D4C5C6EE2(Backup Body Position)"]->epochValue);
        const NvSummaryRecord *trace = byName["OSat"];
        ASSERT_EQ(30, trace->valueCount);
        for (int j = 0; j < 30; ++j)
            EXPECT_EQ(want.perSecond[static_cast<size_t>(j)], trace->perSecond[j]) << "second " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AverageStudyTest, ::testing::Values(1, 10));
