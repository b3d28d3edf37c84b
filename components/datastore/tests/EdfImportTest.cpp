// EDF and EDF+ import: files written by EDFlib (an independent writer) and
// by the tests' own writer, imported through NvImportEdf and read back
// through the data store: values within one digital step of the physical
// values, recorded ranges from EDF+D record onsets, notes and lights off,
// labels, units and the start time; and a table of broken headers that
// each get one line naming the field and leave nothing behind.
#include "EdfImport.h"
#include "EdfTestFile.h"
#include "StoreTestSupport.h"

#include <EegFile.h>
#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

using namespace dstest;

namespace {

constexpr GUID kPulseType = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
constexpr GUID kPositionType = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
constexpr GUID kCo2Type = {0xC5FBD35B, 0x4942, 0x44EC, {0x85, 0xD6, 0xB9, 0xE1, 0x00, 0x17, 0xE4, 0x39}};

// 15 January 2026 22:30:00 UTC as MTime.
constexpr LONGLONG kStart = kJan2024 + (745 * 86400LL + 81000) * kSecond;

struct Channel {
    std::string label;
    GUID type;
    double rate;
    std::vector<float> values;
};

struct Note {
    LONG stamp;
    std::string text, data;
};

// A study read back: through the store, its notes file and its header.
struct Study {
    std::vector<Channel> channels;
    std::vector<MTimeRange> ranges;
    std::vector<Note> notes;
    std::string settings;
};

std::string Narrow(BSTR b)
{
    std::string s;
    for (UINT i = 0; b && i < SysStringLen(b); ++i)
        s.push_back((char)b[i]);
    return s;
}

uint32_t U32(const std::string &b, size_t at)
{
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8 |
           (uint32_t)(unsigned char)b[at + 2] << 16 | (uint32_t)(unsigned char)b[at + 3] << 24;
}

void ReadStudy(const std::string &base, Study *pStudy)
{
    INvDataStore *store = CreateStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(S_OK, OpenStudy(store, base));
    INvChannelDirectory *dir = nullptr;
    ASSERT_EQ(S_OK, store->raw_CreateDataClass(IID_INvChannelDirectory, reinterpret_cast<IUnknown **>(&dir)));
    std::vector<INvChannel *> all = AllChannels(dir);
    for (INvChannel *ch : all) {
        Channel c;
        auto *wave = Query<INvWaveChannel>(ch, IID_INvWaveChannel);
        auto *desc = Query<INvChannelDescription>(ch, IID_INvChannelDescription);
        auto *read = Query<IReadNvLegacyChannel>(ch, IID_IReadNvLegacyChannel);
        ASSERT_TRUE(wave && desc && read);
        wave->raw_get_WaveType(&c.type);
        wave->raw_get_SamplingFreq(&c.rate);
        BSTR label = nullptr;
        desc->raw_get_Label(&label);
        c.label = Narrow(label);
        SysFreeString(label);
        std::vector<StampedValue> buf(4096);
        LONG got = 0;
        while (SUCCEEDED(read->raw_ReadStampedValues((LONG)buf.size(), buf.data(), &got)) && got > 0)
            for (LONG i = 0; i < got; ++i)
                c.values.push_back(buf[i].value);
        if (pStudy->ranges.empty()) {
            IEnumMTimeRanges *ranges = nullptr;
            read->raw_EnumMTimeRanges(&ranges);
            MTimeRange r;
            while (ranges && ranges->raw_Next(1, &r, nullptr) == S_OK)
                pStudy->ranges.push_back(r);
            if (ranges)
                ranges->Release();
        }
        read->Release();
        desc->Release();
        wave->Release();
        pStudy->channels.push_back(c);
    }
    ReleaseAll(all);
    dir->Release();
    store->raw_CloseDataStore();
    store->Release();

    const std::string ent = ReadFile(base + ".ent");
    ASSERT_GE(ent.size(), 12u);
    size_t at = 12;
    for (uint32_t n = U32(ent, 8); n > 0; --n) {
        Note note;
        note.stamp = (LONG)U32(ent, at);
        uint32_t len = U32(ent, at + 8);
        note.text = ent.substr(at + 12, len);
        at += 12 + len;
        len = U32(ent, at);
        note.data = ent.substr(at + 4, len);
        at += 4 + len;
        pStudy->notes.push_back(note);
    }
    CString text;
    ASSERT_EQ(S_OK, NvReadStudyHeaderText((base + ".eeg").c_str(), text));
    pStudy->settings = (const char *)text;
}

// The files a folder holds.
std::vector<std::string> Files(const std::string &folder)
{
    std::vector<std::string> out;
    DIR *d = opendir(folder.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class EdfImport : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(S_OK, m_env.Registered()); }
    std::string File(const std::string &name) const { return m_env.Dir().File(name); }

    HRESULT Import(const std::string &edf, const NvEdfImportOptions &options = NvEdfImportOptions())
    {
        m_result = NvEdfImportResult();
        return NvImportEdf(edf, File("study"), options, &m_result);
    }

    CStoreEnvironment m_env;
    NvEdfImportResult m_result;
};

// ---- EDFlib's EDF+C files ----

struct EdflibSignal {
    const char *label, *dimension;
    double physMin, physMax;
    int digMin, digMax, perRecord;
    std::function<double(int64_t)> value; // physical value of sample n
};

// Writes an EDF+C file with EDFlib: records of `duration` (in 10 us units),
// the signals, annotations (onset and duration in 100 us units).
void WriteWithEdflib(const std::string &path, int records, int duration, const std::vector<EdflibSignal> &signals,
                     const std::vector<std::tuple<long long, long long, const char *>> &annotations)
{
    int h = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, (int)signals.size());
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, edf_set_datarecord_duration(h, duration));
    ASSERT_EQ(0, edf_set_startdatetime(h, 2026, 1, 15, 22, 30, 0));
    for (size_t s = 0; s < signals.size(); ++s) {
        const EdflibSignal &sig = signals[s];
        ASSERT_EQ(0, edf_set_samplefrequency(h, (int)s, sig.perRecord));
        ASSERT_EQ(0, edf_set_physical_maximum(h, (int)s, sig.physMax));
        ASSERT_EQ(0, edf_set_physical_minimum(h, (int)s, sig.physMin));
        ASSERT_EQ(0, edf_set_digital_maximum(h, (int)s, sig.digMax));
        ASSERT_EQ(0, edf_set_digital_minimum(h, (int)s, sig.digMin));
        ASSERT_EQ(0, edf_set_label(h, (int)s, sig.label));
        ASSERT_EQ(0, edf_set_physical_dimension(h, (int)s, sig.dimension));
    }
    std::vector<double> buf;
    for (int r = 0; r < records; ++r) {
        for (const EdflibSignal &sig : signals) {
            buf.resize(sig.perRecord);
            for (int i = 0; i < sig.perRecord; ++i)
                buf[i] = sig.value((int64_t)r * sig.perRecord + i);
            ASSERT_EQ(0, edfwrite_physical_samples(h, buf.data()));
        }
    }
    for (const auto &[onset, duration, text] : annotations)
        ASSERT_EQ(0, edfwrite_annotation_utf8(h, onset, duration, text));
    ASSERT_EQ(0, edfclose_file(h));
}

// The physical values of every signal as EDFlib reads them back.
std::vector<std::vector<double>> ReadWithEdflib(const std::string &path)
{
    std::vector<std::vector<double>> out;
    edf_hdr_struct hdr;
    if (edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0)
        return out;
    for (int s = 0; s < hdr.edfsignals; ++s) {
        std::vector<double> v((size_t)hdr.signalparam[s].smp_in_file);
        edfread_physical_samples(hdr.handle, s, (int)v.size(), v.data());
        out.push_back(v);
    }
    edfclose_file(hdr.handle);
    return out;
}

// Half a second per record (a fractional duration), three rates, a negative
// digital minimum, a signal EDFlib cannot name for us (unmapped), and
// annotations with lights off.
class EdflibNight : public EdfImport
{
protected:
    void SetUp() override
    {
        EdfImport::SetUp();
        m_edf = File("night.edf");
        m_signals = {
            {"EEG C3-A2", "uV", -500, 500, -32768, 32767, 128, [](int64_t n) { return 200 * std::sin(n * 0.05); }},
            {"SpO2", "%", 0, 100, 0, 1000, 1, [](int64_t n) { return 90 + (double)(n % 17) * 0.37; }},
            {"Pulse", "bpm", 0, 250, -2048, 2047, 2, [](int64_t n) { return 60 + (double)(n % 23); }},
            {"Resp belt", "uV", -100, 100, -32768, 32767, 8, [](int64_t n) { return (double)(n % 50) - 25; }},
        };
        WriteWithEdflib(m_edf, 60, 50000, m_signals,
                        {{100000, -1, "LIGHTS OFF"}, {255000, 30000, "Arousal"}, {150000, -1, "Lights off"}});
        m_physical = ReadWithEdflib(m_edf);
        ASSERT_EQ(m_physical.size(), m_signals.size());
    }
    double Step(size_t s) const
    {
        return (m_signals[s].physMax - m_signals[s].physMin) / (m_signals[s].digMax - m_signals[s].digMin);
    }

    std::string m_edf;
    std::vector<EdflibSignal> m_signals;
    std::vector<std::vector<double>> m_physical;
};

TEST_F(EdflibNight, ValuesLabelsUnitsNotesAndTimeComeThrough)
{
    ASSERT_EQ(S_OK, Import(m_edf)) << m_result.error;
    EXPECT_EQ(std::vector<std::string>{"Resp belt"}, m_result.unmapped);
    EXPECT_EQ(256.0, m_result.rate);
    Study study;
    ReadStudy(File("study"), &study);
    ASSERT_EQ(3u, study.channels.size());
    const GUID types[] = {kEegType, kO2Type, kPulseType};
    for (size_t c = 0; c < 3; ++c) {
        const Channel &ch = study.channels[c];
        EXPECT_EQ(m_signals[c].label, ch.label);
        EXPECT_EQ(0, std::memcmp(&types[c], &ch.type, sizeof(GUID))) << ch.label;
        EXPECT_EQ(256.0, ch.rate);
        // 30 s at 256 per second; slower signals held sample by sample.
        ASSERT_EQ(7680u, ch.values.size()) << ch.label;
        const int64_t per = 128 / m_signals[c].perRecord;
        for (size_t k = 0; k < ch.values.size(); ++k) {
            const double written = m_signals[c].value((int64_t)k / per);
            ASSERT_NEAR(written, ch.values[k], Step(c)) << ch.label << " sample " << k;
            ASSERT_NEAR(m_physical[c][k / per], ch.values[k], 1e-5 * std::fabs(ch.values[k]) + 1e-9)
                << ch.label << " sample " << k;
        }
    }
    ASSERT_EQ(1u, study.ranges.size());
    EXPECT_EQ(kStart, study.ranges[0].start);
    EXPECT_EQ(kStart + 7679 * kSecond / 256 + 1, study.ranges[0].end); // 29.99609375 s, rounded up

    // Notes in time order; the first lights-off spelling is the lights-off note.
    ASSERT_EQ(3u, study.notes.size());
    EXPECT_EQ(2560, study.notes[0].stamp);
    EXPECT_EQ("Lights Off", study.notes[0].text);
    EXPECT_NE(std::string::npos, study.notes[0].data.find("Lights_On/Off"));
    EXPECT_EQ(3840, study.notes[1].stamp);
    EXPECT_EQ("Lights off", study.notes[1].text);
    EXPECT_EQ("", study.notes[1].data);
    EXPECT_EQ(6528, study.notes[2].stamp); // 25.5 s
    EXPECT_EQ("Arousal", study.notes[2].text);
    EXPECT_NE(std::string::npos, study.notes[2].data.find("\"Duration\" = 3")) << study.notes[2].data;

    // Identity calibration with the units, and the EDF's own fields.
    for (const char *expected : {"\"EEG C3-A2\" = { \"Gain\" = 1", "\"Unit\" = \"uV\"", "\"Unit\" = \"%\"",
                                 "\"WaveType\" = \"8546FD95-A82C-41FE-BD52-136222C2AE00\"",
                                 "\"Unit\" = \"bpm\"", "\"Recording\" = \"Startdate 15-JAN-2026"})
        EXPECT_NE(std::string::npos, study.settings.find(expected)) << expected << "\n" << study.settings;
    EXPECT_EQ(std::string::npos, study.settings.find("Resp belt"));
}

TEST_F(EdflibNight, LowerRateAveragesAndOnlyKeepsTheTypesAsked)
{
    NvEdfImportOptions options;
    options.rate = 4;
    options.only = {kO2Type, kEegType};
    options.maps = {{" resp BELT ", kCo2Type}}; // mapped, then left out by --only
    ASSERT_EQ(S_OK, Import(m_edf, options)) << m_result.error;
    EXPECT_TRUE(m_result.unmapped.empty());
    Study study;
    ReadStudy(File("study"), &study);
    ASSERT_EQ(2u, study.channels.size());
    EXPECT_EQ("EEG C3-A2", study.channels[0].label);
    EXPECT_EQ("SpO2", study.channels[1].label);
    ASSERT_EQ(120u, study.channels[0].values.size());
    ASSERT_EQ(120u, study.channels[1].values.size());
    for (size_t k = 0; k < 120; ++k) {
        double sum = 0;
        for (size_t j = 64 * k; j < 64 * (k + 1); ++j)
            sum += m_physical[0][j];
        ASSERT_NEAR(sum / 64, study.channels[0].values[k], 1e-4) << k; // 64 samples per period
        ASSERT_NEAR(m_physical[1][k / 2], study.channels[1].values[k], 1e-4) << k; // 2/s held
    }
    // Stamps follow the study rate: 10 s at 4 per second.
    ASSERT_FALSE(study.notes.empty());
    EXPECT_EQ(40, study.notes[0].stamp);
}

// A rate that no signal's rate divides: 3 per second against 256 (averaged),
// 2 (held) and 4 (averaged), by the rule written out on the values.
TEST_F(EdflibNight, UnevenRateRatiosFollowTheRule)
{
    NvEdfImportOptions options;
    options.rate = 3;
    ASSERT_EQ(S_OK, Import(m_edf, options)) << m_result.error;
    Study study;
    ReadStudy(File("study"), &study);
    ASSERT_EQ(3u, study.channels.size());
    for (size_t c = 0; c < 3; ++c) {
        const double f = 2.0 * m_signals[c].perRecord;
        const std::vector<float> &got = study.channels[c].values;
        ASSERT_EQ(90u, got.size()) << c;
        for (size_t k = 0; k < got.size(); ++k) {
            double expected = 0;
            if (f < 3) {
                expected = m_physical[c][(size_t)std::floor(k * f / 3)];
            } else {
                double sum = 0;
                int n = 0;
                for (size_t j = 0; j < m_physical[c].size(); ++j)
                    if ((size_t)std::floor(j * 3 / f) == k) {
                        sum += m_physical[c][j];
                        ++n;
                    }
                expected = sum / n;
            }
            ASSERT_NEAR(expected, got[k], 1e-4) << study.channels[c].label << " sample " << k;
        }
    }
}

// ---- the tests' own files: EDF and EDF+D ----

edftest::Signal Sig(const char *label, const char *dimension, const char *pmin, const char *pmax, const char *dmin,
                    const char *dmax, int perRecord, const char *transducer = "")
{
    return edftest::Signal{label, transducer, dimension, pmin, pmax, dmin, dmax, perRecord};
}

double PhysicalOf(const edftest::Signal &s, size_t index, int64_t n)
{
    const double pmin = std::stod(s.physMin), pmax = std::stod(s.physMax);
    const int dmin = std::stoi(s.digMin), dmax = std::stoi(s.digMax);
    return pmin + (edftest::Digital(s, index, n) - dmin) * (pmax - pmin) / (dmax - dmin);
}

TEST_F(EdfImport, PlainEdfWithTransducerMappingAndFractionalRecords)
{
    edftest::File f;
    f.duration = "0.04"; // 25 records per second
    f.records = 50;
    f.signals = {Sig("Chan 1", "%", "0", "100", "-100", "900", 1, "Nonin pulse oximeter"),
                 Sig("Chan 2", "BPM", "20", "250", "-32768", "32767", 1),
                 Sig("Fpz-Cz", "uV", "-192", "192", "-2048", "2047", 4),
                 Sig("Chan 4", "\xB5V", "1", "-1", "-32768", "32767", 2, "capnograph")};
    const std::string edf = File("plain.edf");
    WriteFile(edf, f.Build());
    ASSERT_EQ(S_OK, Import(edf)) << m_result.error;
    EXPECT_EQ(100.0, m_result.rate);
    Study study;
    ReadStudy(File("study"), &study);
    ASSERT_EQ(4u, study.channels.size());
    const GUID types[] = {kO2Type, kPulseType, kEegType, kCo2Type};
    for (size_t c = 0; c < 4; ++c) {
        const Channel &ch = study.channels[c];
        EXPECT_EQ(0, std::memcmp(&types[c], &ch.type, sizeof(GUID))) << ch.label;
        ASSERT_EQ(200u, ch.values.size()) << ch.label;
        const int per = 4 / f.signals[c].samplesPerRecord;
        const double step = std::fabs(std::stod(f.signals[c].physMax) - std::stod(f.signals[c].physMin)) /
                            (std::stoi(f.signals[c].digMax) - std::stoi(f.signals[c].digMin));
        for (size_t k = 0; k < 200; ++k)
            ASSERT_NEAR(PhysicalOf(f.signals[c], c, (int64_t)k / per), ch.values[k], step / 2) << ch.label << k;
    }
    ASSERT_EQ(1u, study.ranges.size());
    EXPECT_EQ(kStart, study.ranges[0].start);
    EXPECT_TRUE(study.notes.empty());
    EXPECT_NE(std::string::npos, study.settings.find("\"Unit\" = \"\xC2\xB5V\"")) << study.settings; // Latin-1 µ
}

TEST_F(EdfImport, DiscontinuousRecordsBecomeRangesAndAnnotationsFindTheirStamps)
{
    edftest::File f;
    f.reserved = "EDF+D";
    f.startDate = "15.01.yy"; // after 2084: the year is in the recording field
    f.recording = "Startdate 15-JAN-2090 PSG-1 tech device";
    f.duration = "2";
    f.records = 5;
    f.signals = {Sig("SaO2", "%", "0", "100", "0", "100", 2), Sig("PosSensor", "", "0", "4", "0", "4", 1, "position")};
    // Records at 0.5, 2.5 and 4.5 s, then a gap, then 20 and 22 s.
    f.annotations = {edftest::TimeKeeping("+0.5") + edftest::Tal("+0", {"Recording starts"}),
                     edftest::TimeKeeping("+2.5"),
                     edftest::TimeKeeping("+4.5") + edftest::Tal("+10", {"in the gap"}),
                     edftest::TimeKeeping("+20") + edftest::Tal("+21.3", {"Lights_Out"}, "1.5"),
                     edftest::TimeKeeping("+22") + edftest::Tal("+99", {"after the end", "two texts"})};
    const std::string edf = File("gap.edf");
    WriteFile(edf, f.Build());
    ASSERT_EQ(S_OK, Import(edf)) << m_result.error;
    EXPECT_EQ(2u, m_result.ranges);
    EXPECT_TRUE(m_result.lightsOff);
    Study study;
    ReadStudy(File("study"), &study);
    ASSERT_EQ(2u, study.channels.size());
    EXPECT_EQ(1.0, study.channels[0].rate);
    ASSERT_EQ(10u, study.channels[0].values.size());
    for (size_t k = 0; k < 10; ++k) {
        EXPECT_NEAR(PhysicalOf(f.signals[0], 0, (int64_t)k), study.channels[0].values[k], 0.5);
        EXPECT_NEAR(PhysicalOf(f.signals[1], 1, (int64_t)k / 2), study.channels[1].values[k], 0.5);
    }
    // 2090-01-15 22:30:00 UTC.
    const LONGLONG start = kStart + (LONGLONG)(64 * 365 + 16) * 86400 * kSecond;
    ASSERT_EQ(2u, study.ranges.size());
    EXPECT_EQ(start + kSecond / 2, study.ranges[0].start);
    EXPECT_EQ(start + kSecond / 2 + 5 * kSecond, study.ranges[0].end);
    EXPECT_EQ(start + 20 * kSecond, study.ranges[1].start);
    EXPECT_EQ(start + 23 * kSecond, study.ranges[1].end);

    ASSERT_EQ(5u, study.notes.size());
    const std::vector<std::pair<LONG, std::string>> expected = {
        {0, "Recording starts"}, {6, "in the gap"}, {7, "Lights Off"}, {9, "after the end"}, {9, "two texts"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, study.notes[i].stamp) << i;
        EXPECT_EQ(expected[i].second, study.notes[i].text) << i;
    }

    // A study rate at which the 4-second piece has no sample: refused, no study.
    NvEdfImportOptions slow;
    slow.rate = 0.2;
    EXPECT_EQ(E_INVALIDARG, NvImportEdf(edf, File("slow"), slow, &m_result));
    EXPECT_NE(std::string::npos, m_result.error.find("the recorded piece at 20 s of 4 s is shorter than one sample"))
        << m_result.error;
    EXPECT_NE(0, access(File("slow.erd").c_str(), F_OK));
}

// The ".erd" holds each channel's values in blocks of CStudyWriter::kBlockValues
// (half an hour of a slower channel), each written as it fills: record by
// record, channel by channel, as the values come. Over ranges, over signals
// held to the study rate, with so many values a record that a channel's
// values are handed over within it, and at 1/s, the blocks stand in that
// order and every value is where it belongs.
TEST_F(EdfImport, BlocksOfTheValuesFileComeRecordByRecord)
{
    struct Case {
        const char *what;
        edftest::File file;
        double rate;       // the study rate asked, 0 for the signals' highest
        size_t perRecord;  // values of a channel per record at the study rate
        // Fewer values than the import hands over at once: each channel's
        // go to the writer at the end, one channel after the other.
        bool handedAtEnd = false;
    };
    Case cases[3];
    cases[0].what = "three rates over two ranges";
    cases[0].file.reserved = "EDF+D";
    cases[0].file.records = 2200;
    cases[0].file.signals = {Sig("SpO2", "%", "0", "100", "0", "100", 1), Sig("Pulse", "bpm", "20", "250", "0", "230", 3),
                             Sig("C3-A2", "uV", "-192", "192", "-2048", "2047", 64)};
    for (int r = 0; r < cases[0].file.records; ++r) // a gap of 100 s after record 1500
        cases[0].file.annotations.push_back(edftest::TimeKeeping("+" + std::to_string(r < 1500 ? r : r + 100)));
    cases[0].rate = 0;
    cases[0].perRecord = 64;
    cases[1].what = "a channel's record is more than a block";
    cases[1].file.records = 3;
    cases[1].file.signals = {Sig("SpO2", "%", "0", "100", "0", "100", 1), Sig("Pulse", "bpm", "20", "250", "0", "230", 1)};
    cases[1].rate = 100000;
    cases[1].perRecord = 100000;
    cases[2].what = "two channels at 1/s, in blocks of half an hour";
    cases[2].file.records = 4000;
    cases[2].file.signals = {Sig("SpO2", "%", "0", "100", "0", "100", 1), Sig("Pulse", "bpm", "20", "250", "0", "230", 1)};
    cases[2].rate = 0;
    cases[2].perRecord = 1;
    cases[2].handedAtEnd = true;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string edf = File("blocks.edf");
        WriteFile(edf, c.file.Build());
        NvEdfImportOptions options;
        options.rate = c.rate;
        options.replaceExisting = true;
        ASSERT_EQ(S_OK, Import(edf, options)) << m_result.error;
        const size_t channels = c.file.signals.size();
        const size_t total = c.perRecord * (size_t)c.file.records;

        // The index: full blocks by the record of their last value (or all
        // at the end), then channel; the last, partial, blocks at the end,
        // channel by channel.
        const std::string erd = ReadFile(File("study.erd"));
        ASSERT_GE(erd.size(), 32u);
        const size_t indexAt = U32(erd, 16), entries = U32(erd, 24);
        const size_t block = CStudyWriter::BlockValuesFor(static_cast<double>(c.perRecord));
        if (c.perRecord == 1) {
            EXPECT_EQ(1800u, block);
        }
        std::vector<std::tuple<size_t, size_t, size_t>> expected; // record, channel, first value
        for (size_t ch = 0; ch < channels; ++ch)
            for (size_t first = 0; first < total; first += block)
                expected.emplace_back(first + block > total ? SIZE_MAX
                                      : c.handedAtEnd       ? SIZE_MAX - 1
                                                            : (first + block - 1) / c.perRecord,
                                      ch, first);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(expected.size(), entries);
        for (size_t e = 0; e < entries; ++e) {
            const size_t at = indexAt + 24 * e;
            EXPECT_EQ(std::get<1>(expected[e]), U32(erd, at)) << e;
            EXPECT_EQ(std::get<2>(expected[e]), U32(erd, at + 8)) << e;
        }

        Study study;
        ReadStudy(File("study"), &study);
        ASSERT_EQ(channels, study.channels.size());
        for (size_t ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(study.channels[ch].label);
            const edftest::Signal &sig = c.file.signals[ch];
            ASSERT_EQ(total, study.channels[ch].values.size());
            const double step = std::fabs(std::stod(sig.physMax) - std::stod(sig.physMin)) /
                                (std::stoi(sig.digMax) - std::stoi(sig.digMin));
            for (size_t k = 0; k < total; k += 97) {
                // Value k holds input floor(k B / A), B / A the signal's samples per study sample.
                const int64_t n = (int64_t)(k * (size_t)sig.samplesPerRecord / c.perRecord);
                ASSERT_NEAR(PhysicalOf(sig, ch, n), study.channels[ch].values[k], step / 2) << k;
            }
        }
    }
}

// Every broken file: one line naming the field, NV_E_BAD_EDF_FILE, nothing written.
TEST_F(EdfImport, BrokenHeadersNameTheFieldAndWriteNothing)
{
    edftest::File good;
    good.signals = {Sig("SpO2", "%", "0", "100", "0", "1000", 2), Sig("Pulse", "bpm", "0", "250", "-2048", "2047", 1)};
    edftest::File plus = good;
    plus.reserved = "EDF+C";
    plus.annotations = {edftest::TimeKeeping("+0"), edftest::TimeKeeping("+1"), edftest::TimeKeeping("+2"),
                        edftest::TimeKeeping("+3")};
    const std::string goodBytes = good.Build(), plusBytes = plus.Build();

    struct Case {
        const char *what;
        std::function<std::string()> bytes;
        const char *message;
    };
    auto patched = [](const std::string &bytes, size_t at, const std::string &text) {
        return [=]() {
            std::string b = bytes;
            b.replace(at, text.size(), text);
            return b;
        };
    };
    auto pad = [](const std::string &t, size_t w) { return edftest::File::Field(t, w); };
    auto built = [](edftest::File f) { return [=]() { return f.Build(); }; };
    edftest::File d = plus;
    d.reserved = "EDF+D";
    d.annotations[2] = edftest::TimeKeeping("+1.5");
    edftest::File notContinuous = plus;
    notContinuous.annotations[3] = edftest::TimeKeeping("+3.5");
    edftest::File noTimeKeeping = plus;
    noTimeKeeping.annotations[1] = edftest::Tal("+1", {"event"});
    edftest::File badTal = plus;
    badTal.annotations[2] = "+2\x14\x14" "ab";
    badTal.annotationSamples = 3;
    edftest::File recordingDate = plus;
    recordingDate.recording = "Startdate 16-JAN-2026 X X X";
    edftest::File zeroDuration = good;
    zeroDuration.duration = "0";
    const std::vector<Case> cases = {
        {"not EDF at all", [] { return std::string("time,value\n0,1\n"); }, "header: the file has 15 bytes, an EDF header needs 256"},
        {"a text file", [] { return std::string(300, 'x').replace(0, 11, "time,value\n"); },
         "version: \"time,val\" is not \"0\" (not an EDF file)"},
        {"a short header", [&] { return goodBytes.substr(0, 600); }, "number of signals: 2 signals need a header of 768"},
        {"version", patched(goodBytes, 0, "1"), "version: \"1\" is not \"0\""},
        {"BDF", patched(goodBytes, 0, "\xFF" "BIOSEMI"), "version: a BDF file"},
        {"control byte", patched(goodBytes, 100, "\t"), "recording: byte 100 is a control character"},
        {"beyond ASCII", patched(goodBytes, 236, "\xE4"), "number of data records: byte 236 is not printable ASCII"},
        {"start date", patched(goodBytes, 168, "31.02.26"), "start date: \"31.02.26\" is not a date"},
        {"start time", patched(goodBytes, 176, "24.00.00"), "start time: \"24.00.00\" is not a time"},
        {"header size", patched(goodBytes, 184, pad("512", 8)), "number of bytes in header: \"512\" is not 768"},
        {"reserved", patched(goodBytes, 192, "EDF+X"), "reserved: \"EDF+X\" is neither"},
        {"EDF+ without annotations", patched(goodBytes, 192, "EDF+C"), "without an \"EDF Annotations\" signal"},
        {"record count", patched(goodBytes, 236, pad("x", 8)), "number of data records: \"x\" is not a count"},
        {"unknown record count", patched(goodBytes, 236, pad("-1", 8)), "number of data records: \"-1\""},
        {"truncated data", [&] { return goodBytes.substr(0, goodBytes.size() - 1); }, "(the file is truncated)"},
        {"bytes left over", [&] { return goodBytes + "xx"; }, "leave 2 bytes over at the end"},
        {"duration zero", built(zeroDuration), "duration of a data record: \"0\" is not a positive number"},
        {"duration comma", patched(goodBytes, 244, pad("0,5", 8)), "duration of a data record: \"0,5\""},
        {"signal count", patched(goodBytes, 252, "0   "), "number of signals: \"0\""},
        {"physical minimum", patched(goodBytes, good.FieldOffset("physMin", 1), pad("1.2.3", 8)),
         "signal 2 (Pulse) physical minimum: \"1.2.3\" is not a number"},
        {"physical range", patched(goodBytes, good.FieldOffset("physMax", 0), pad("0", 8)),
         "signal 1 (SpO2) physical maximum: equal to the physical minimum"},
        {"digital minimum", patched(goodBytes, good.FieldOffset("digMin", 1), pad("-40000", 8)),
         "signal 2 (Pulse) digital minimum: \"-40000\" is not a whole number"},
        {"digital range", patched(goodBytes, good.FieldOffset("digMax", 0), pad("0", 8)),
         "signal 1 (SpO2) digital maximum: 0 is not above the digital minimum 0"},
        {"samples per record", patched(goodBytes, good.FieldOffset("samples", 1), pad("0", 8)),
         "signal 2 (Pulse) number of samples in each data record: \"0\""},
        {"samples per record beyond the reader", patched(goodBytes, good.FieldOffset("samples", 1), pad("40000000", 8)),
         "signal 2 (Pulse) number of samples in each data record: 40000000 samples make a data record of more than 64 MB"},
        {"physical maximum beyond a float", patched(goodBytes, good.FieldOffset("physMax", 0), pad("1e308", 8)),
         "signal 1 (SpO2): physical values up to 1e+308 lie beyond what a study value can hold"},
        {"physical minimum beyond a float", patched(goodBytes, good.FieldOffset("physMin", 1), pad("-1e308", 8)),
         "signal 2 (Pulse): physical values up to -1e+308 lie beyond what a study value can hold"},
        {"recording date", built(recordingDate), "recording: start date \"16-JAN-2026\" does not agree"},
        {"EDF+D overlap", built(d), "record 3: onset 1.5 s lies before the previous record's end 2 s"},
        {"EDF+C gap", built(notContinuous), "record 4: onset 3.5 s is not the previous record's end 3 s"},
        {"no time-keeping", built(noTimeKeeping), "record 2: annotations: the record does not start with its time"},
        {"unended annotations", built(badTal), "record 3: annotations: an annotation list does not end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string edf = File("bad.edf");
        WriteFile(edf, c.bytes());
        EXPECT_EQ(NV_E_BAD_EDF_FILE, Import(edf));
        EXPECT_EQ(0u, m_result.error.find(edf + ": ")) << m_result.error;
        EXPECT_NE(std::string::npos, m_result.error.find(c.message)) << m_result.error;
        EXPECT_EQ(std::string::npos, m_result.error.find('\n'));
        std::vector<std::string> files = Files(m_env.Dir().Path());
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const std::string &n) { return n.compare(0, 5, "hive-") == 0; }),
                    files.end());
        EXPECT_EQ(std::vector<std::string>{"bad.edf"}, files);
    }
    // The good ones import; a second import over the study is refused
    // unless it is to replace it.
    WriteFile(File("good.edf"), goodBytes);
    EXPECT_EQ(S_OK, Import(File("good.edf"))) << m_result.error;
    WriteFile(File("plus.edf"), plusBytes);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), Import(File("plus.edf")));
    EXPECT_NE(std::string::npos, m_result.error.find("a study of this name exists")) << m_result.error;
    NvEdfImportOptions replace;
    replace.replaceExisting = true;
    EXPECT_EQ(S_OK, Import(File("plus.edf"), replace)) << m_result.error;
}

// Runs body in a child process whose address space may grow by at most
// extraBytes beyond what it has at the fork; the child's exit code, or -1
// when it died. Under the address sanitizer (which reserves far more address
// space than it uses) no such limit can be set; the tests then run the body
// without one.
int InChildWithMemoryLimit(size_t extraBytes, const std::function<int()> &body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        long pages = 0;
        if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        if (pages <= 0)
            _exit(90);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + extraBytes;
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(91);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool UnderAddressSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// A signal with long records beside many one-sample ones expands each of
// those to the study rate; that costs the disk, not memory: the values go to
// the writer in bounded pieces. A study that would grow beyond the bound is
// refused before anything is written, with the figure.
TEST_F(EdfImport, ExpansionToTheStudyRateIsBoundedInMemoryAndSize)
{
    edftest::File f;
    f.records = 1;
    f.signals = {Sig("EEG Fpz-Cz", "uV", "-100", "100", "-32768", "32767", 1000000)};
    for (int i = 0; i < 24; ++i)
        f.signals.push_back(Sig(("SpO2 " + std::to_string(i)).c_str(), "%", "0", "100", "0", "1000", 1));
    const std::string wide = File("wide.edf");
    WriteFile(wide, f.Build());
    // 25 channels of 10^6 values: 100 MB in the study, 4 MB of it per
    // one-sample signal had it been expanded in memory at once.
    auto import = [&] {
        NvEdfImportResult result;
        const HRESULT hr = NvImportEdf(wide, File("wide"), NvEdfImportOptions(), &result);
        return hr == S_OK ? 0 : hr == E_OUTOFMEMORY ? 2 : 3;
    };
    // (The address sanitizer reserves more address space than any limit.)
    const int code = UnderAddressSanitizer() ? import() : InChildWithMemoryLimit(64u << 20, import);
    EXPECT_EQ(0, code) << "2: out of memory, 3: another failure";
    struct stat st;
    ASSERT_EQ(0, ::stat((File("wide") + ".erd").c_str(), &st));
    EXPECT_GE(st.st_size, 100000000);
    std::remove((File("wide") + ".erd").c_str());

    // 65 channels of 5 * 10^6 values would be 1.3 GB from a 10 MB file.
    f.signals[0].samplesPerRecord = 5000000;
    for (int i = 24; i < 64; ++i)
        f.signals.push_back(Sig(("SpO2 " + std::to_string(i)).c_str(), "%", "0", "100", "0", "1000", 1));
    const std::string wider = File("wider.edf");
    WriteFile(wider, f.Build());
    EXPECT_EQ(E_INVALIDARG, Import(wider));
    EXPECT_NE(std::string::npos,
              m_result.error.find("the study would hold 1.3 GB (65 channels at 5000000 per second for 1 s), more than "
                                  "1.07 GB, the limit for this file; give a lower --rate or --only"))
        << m_result.error;
    EXPECT_FALSE(std::filesystem::exists(File("study.erd")));
    // The same file at a rate the study can hold imports.
    NvEdfImportOptions slow;
    slow.rate = 1000;
    EXPECT_EQ(S_OK, Import(wider, slow)) << m_result.error;
}

// Annotations are kept until the end (their stamps need every range): their
// number and text are bounded, so a file of millions of them is refused,
// within a small memory limit, naming the record where the bound was passed.
TEST_F(EdfImport, AnnotationsAreBoundedInNumberAndText)
{
    edftest::File f;
    f.reserved = "EDF+C";
    f.records = 101;
    f.signals = {Sig("SpO2", "%", "0", "100", "0", "1000", 1)};
    f.annotationSamples = 21000; // 5000 annotations of 8 bytes
    for (int r = 0; r < f.records; ++r) {
        std::string onset(1, '+');
        onset += std::to_string(r);
        std::string a = edftest::TimeKeeping(onset);
        for (int i = 0; i < 5000; ++i)
            a += edftest::Tal(onset, {"a"});
        f.annotations.push_back(a);
    }
    const std::string many = File("many.edf");
    WriteFile(many, f.Build());
    std::string error;
    auto import = [&] {
        NvEdfImportResult result;
        const HRESULT hr = NvImportEdf(many, File("many"), NvEdfImportOptions(), &result);
        if (hr == E_OUTOFMEMORY)
            return 2;
        return hr == NV_E_BAD_EDF_FILE &&
                       result.error == many + ": record 101: more than 500000 annotations, more than a study's "
                                              "notes may hold"
                   ? 0
                   : 3;
    };
    const int code = UnderAddressSanitizer() ? import() : InChildWithMemoryLimit(96u << 20, import);
    EXPECT_EQ(0, code) << "2: out of memory, 3: imported or another message";
    if (code == 3) {
        Import(many);
        ADD_FAILURE() << m_result.error;
    }
    EXPECT_FALSE(std::filesystem::exists(File("many.erd")));
    // One record fewer is within the bound.
    f.records = 100;
    f.annotations.pop_back();
    WriteFile(many, f.Build());
    EXPECT_EQ(S_OK, Import(many)) << m_result.error;
    EXPECT_EQ(500000u, m_result.notes);

    // And in text: 17 annotations of 1 MB each pass 16 MB.
    edftest::File big;
    big.reserved = "EDF+C";
    big.records = 17;
    big.signals = {Sig("SpO2", "%", "0", "100", "0", "1000", 1)};
    big.annotationSamples = (1 << 19) + 16;
    for (int r = 0; r < big.records; ++r)
        big.annotations.push_back(edftest::TimeKeeping("+" + std::to_string(r)) +
                                  edftest::Tal("+" + std::to_string(r), {std::string(1u << 20, 'x')}));
    WriteFile(many, big.Build());
    NvEdfImportOptions replace;
    replace.replaceExisting = true;
    EXPECT_EQ(NV_E_BAD_EDF_FILE, Import(many, replace));
    EXPECT_EQ(many + ": record 17: more than 16 MB of annotation text, more than a study's notes may hold",
              m_result.error);
}

TEST(EdfTables, LabelsAndLightsOffSpellings)
{
    struct Row {
        const char *label, *transducer, *dimension;
        const GUID *type; // null: left out
        const char *why;  // left out because the unit contradicts the label: part of the reason
    };
    const Row rows[] = {
        {"SpO2", "", "%", &kO2Type, ""},
        {"SaO2 Nonin", "", "%SpO2", &kO2Type, ""},
        {"OSAT", "", "percent", &kO2Type, ""},
        {"Sat", "", "Percent sat", &kO2Type, ""},
        {"SpO2", "", "", nullptr, "percentage unit, the signal has none"},
        {"SaO2 X9", "", "uV", nullptr, "percentage unit"},
        {"Pulse", "", "bpm", &kPulseType, ""},
        {"HR", "", "/min", &kPulseType, ""},
        {"Heart Rate", "", "1/MIN", &kPulseType, ""},
        {"PR", "", "beats / min", &kPulseType, ""},
        {"pulse", "", "uV", nullptr, "rate unit"}, // a pulse waveform, not a rate
        {"HR", "", "", nullptr, "rate unit"},
        {"Pleth", "pulse oximeter", "", nullptr, ""},
        {"Position", "", "", &kPositionType, ""},
        {"Body", "", "code", &kPositionType, ""},
        {"Pos", "", "a.u.", &kPositionType, ""},
        {"Position", "", "deg", nullptr, "code"},
        {"Position", "", "%", nullptr, "code"},
        {"EtCO2", "", "mmHg", &kCo2Type, ""},
        {"TcCO2", "", "", &kCo2Type, ""},
        {"EEG Fpz-Cz", "", "uV", &kEegType, ""},
        {"C3-M2", "", "uV", &kEegType, ""},
        {"O2-A1", "", "uV", &kEegType, ""},
        {"Fz", "", "", &kEegType, ""},
        {"EOG left", "", "uV", nullptr, ""},
        {"ECG", "", "mV", nullptr, ""},
        {"EMG chin", "", "uV", nullptr, ""},
        {"Flow", "", "", nullptr, ""},
        {"ch 7", "", "beats/min", &kPulseType, ""},
        {"ch 7", "", "/min", &kPulseType, ""},
        {"ch 8", "", "%", nullptr, ""},
        {"ch 9", "body position sensor", "", &kPositionType, ""},
        {"ch 9", "body position sensor", "mV", nullptr, ""},
        {"Eegish", "", "", nullptr, ""},
    };
    for (const Row &r : rows) {
        GUID type = GUID_NULL;
        std::string why = "unset";
        bool mapped = NvEdfWaveTypeOf(r.label, r.transducer, r.dimension, &type, &why);
        EXPECT_EQ(r.type != nullptr, mapped) << r.label << " in \"" << r.dimension << "\"";
        if (r.type && mapped) {
            EXPECT_EQ(0, std::memcmp(r.type, &type, sizeof(GUID))) << r.label;
        }
        if (*r.why == '\0')
            EXPECT_EQ("", why) << r.label << " in \"" << r.dimension << "\"";
        else
            EXPECT_NE(std::string::npos, why.find(r.why)) << r.label << " in \"" << r.dimension << "\": " << why;
    }
    for (const char *yes : {"Lights off", "LIGHTS OFF", "lights_out", "Lightsoff", "Light Off", "  lights-out. "})
        EXPECT_TRUE(NvIsLightsOffText(yes)) << yes;
    for (const char *no : {"Lights on", "lights off?? no: lights on", "Light", ""})
        EXPECT_FALSE(NvIsLightsOffText(no)) << no;
}

} // namespace
