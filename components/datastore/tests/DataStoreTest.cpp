// The data store through its COM interfaces, on studies written with
// CStudyWriter: directory, boxes, time zone, timers, ranges with a gap,
// reading values bit for bit, point channels, closing, registration.
#include "StoreTestSupport.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

using namespace dstest;

namespace {

// A night with a gap: range 0 of 350 s, a gap of 60 s, range 1 of 5 s.
// Channels: 0 "C3-A2" EEG 200 Hz, 1 "Odd" of an unknown wave type 200 Hz,
// 2 "SpO2" 10 Hz (second box), 3 "Events" points at 200 Hz.
constexpr LONG kRange0At200 = 70000; // more than one 65536-value block
constexpr LONG kRange1At200 = 1000;
constexpr LONG kTotal200 = kRange0At200 + kRange1At200;
constexpr LONG kRange0At10 = 3500;
constexpr LONG kRange1At10 = 50;
constexpr LONGLONG kRange1Start = kJan2024 + 410 * kSecond;

// Channel 0: arbitrary bit patterns, NaN payloads and infinities included.
uint32_t EegBits(LONG stamp)
{
    uint32_t x = (uint32_t)stamp * 2654435761u;
    return x ^ (x >> 13) ^ 0x5bd1e995u;
}
float OddValue(LONG stamp) { return (float)stamp * 0.25f - 100.0f; }
float SpO2Value(LONG stamp) { return 90.0f + (float)(stamp % 10); }

TIME_ZONE_INFORMATION StudyZone()
{
    TIME_ZONE_INFORMATION z{};
    z.Bias = 300;
    const char16_t name[] = u"Eastern Standard Time";
    std::memcpy(z.StandardName, name, sizeof name);
    z.StandardDate.wMonth = 11;
    z.StandardDate.wDay = 1;
    z.StandardDate.wHour = 2;
    z.DaylightBias = -60;
    z.DaylightDate.wMonth = 3;
    z.DaylightDate.wDay = 2;
    return z;
}

HRESULT WriteNight(const std::string &base)
{
    CStudyWriter w;
    int boxA = w.AddBox(kBoxTypeA, "Headbox A");
    int boxB = w.AddBox(kBoxTypeB, "Oximeter");
    w.AddWaveChannel("C3-A2", kEegType, 200.0, boxA);
    w.AddWaveChannel("Odd", kOddType, 200.0, boxA);
    w.AddWaveChannel("SpO2 \xc3\xa9", kO2Type, 10.0, boxB);
    int events = w.AddPointChannel("Events", 200.0, boxB);
    w.SetTimeZone(StudyZone());
    EXPECT_EQ(S_OK, w.SetCalibrationText("{ \"Gain\" = 1.5 }"));
    EXPECT_EQ(S_OK, w.AddLightsOffNote(1000));
    HRESULT hr = w.Begin(base + ".eeg");
    const LONGLONG starts[2] = {kJan2024, kRange1Start};
    const LONG counts200[2] = {kRange0At200, kRange1At200};
    const LONG counts10[2] = {kRange0At10, kRange1At10};
    LONG first200 = 0, first10 = 0;
    for (int r = 0; r < 2 && SUCCEEDED(hr); ++r) {
        hr = w.BeginRange(starts[r]);
        std::vector<float> eeg, odd, spo2;
        for (LONG s = first200; s < first200 + counts200[r]; ++s) {
            eeg.push_back(FromBits(EegBits(s)));
            odd.push_back(OddValue(s));
        }
        for (LONG s = first10; s < first10 + counts10[r]; ++s)
            spo2.push_back(SpO2Value(s));
        // Uneven pieces, so blocks and appends do not line up.
        for (size_t at = 0; at < eeg.size() && SUCCEEDED(hr); at += 777) {
            size_t n = std::min<size_t>(777, eeg.size() - at);
            hr = w.AppendValues(0, eeg.data() + at, n);
            if (SUCCEEDED(hr))
                hr = w.AppendValues(1, odd.data() + at, n);
        }
        if (SUCCEEDED(hr))
            hr = w.AppendValues(2, spo2.data(), spo2.size());
        if (SUCCEEDED(hr))
            hr = w.EndRange();
        first200 += counts200[r];
        first10 += counts10[r];
    }
    // Out of order and with a repeated stamp; stored in stamp order.
    const std::pair<LONG, float> points[] = {{5, 1.0f}, {70500, 2.0f}, {100, 3.0f}, {100, 4.0f}};
    for (auto &p : points)
        if (SUCCEEDED(hr))
            hr = w.AddPoint(events, p.first, p.second);
    if (SUCCEEDED(hr))
        hr = w.Finish();
    EXPECT_EQ(S_OK, hr) << w.LastError();
    return hr;
}

class NightStudy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, m_env.Registered());
        m_base = m_env.Dir().File("night");
        ASSERT_EQ(S_OK, WriteNight(m_base));
        m_pStore = CreateStore();
        ASSERT_NE(nullptr, m_pStore);
        ASSERT_EQ(S_OK, OpenStudy(m_pStore, m_base));
        IUnknown *p = nullptr;
        ASSERT_EQ(S_OK, m_pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));
        m_pDir = Query<INvChannelDirectory>(p, IID_INvChannelDirectory);
        p->Release();
        ASSERT_NE(nullptr, m_pDir);
        m_channels = AllChannels(m_pDir);
        ASSERT_EQ(4u, m_channels.size());
    }
    void TearDown() override
    {
        ReleaseAll(m_channels);
        if (m_pDir)
            m_pDir->Release();
        if (m_pStore)
            m_pStore->Release();
    }
    IReadNvLegacyChannel *Reader(size_t channel)
    {
        return Query<IReadNvLegacyChannel>(m_channels[channel], IID_IReadNvLegacyChannel);
    }
    INvLegacyChanTimeConverter *Converter(size_t timer, double *pRate = nullptr, LONG *pCount = nullptr)
    {
        IUnknown *p = nullptr;
        EXPECT_EQ(S_OK, m_pStore->raw_CreateDataClass(IID_INvChanTimerDir, &p));
        INvChanTimerDir *pDir = Query<INvChanTimerDir>(p, IID_INvChanTimerDir);
        p->Release();
        IEnumNvChanTimers *pEnum = nullptr;
        EXPECT_EQ(S_OK, pDir->raw_EnumChanTimers(&pEnum));
        pDir->Release();
        INvChanTimer *pTimer = nullptr;
        EXPECT_EQ(S_OK, pEnum->raw_Skip((ULONG)timer));
        EXPECT_EQ(S_OK, pEnum->raw_Next(1, &pTimer, nullptr));
        pEnum->Release();
        if (pRate)
            pTimer->raw_get_SamplingFreq(pRate);
        if (pCount)
            pTimer->raw_get_StampCount(pCount);
        INvLegacyChanTimeConverter *pConv = Query<INvLegacyChanTimeConverter>(pTimer, IID_INvLegacyChanTimeConverter);
        pTimer->Release();
        return pConv;
    }

    CStoreEnvironment m_env;
    std::string m_base;
    INvDataStore *m_pStore = nullptr;
    INvChannelDirectory *m_pDir = nullptr;
    std::vector<INvChannel *> m_channels;
};

TEST_F(NightStudy, DirectoryDescribesChannelsBoxesAndZone)
{
    struct Expected {
        GUID channelType;
        GUID waveType;
        double rate;
        const char16_t *label;
        LONG box;
    };
    const Expected expected[4] = {{NV_CHANNELTYPE_WAVE, kEegType, 200.0, u"C3-A2", 0},
                                  {NV_CHANNELTYPE_WAVE, kOddType, 200.0, u"Odd", 0},
                                  {NV_CHANNELTYPE_WAVE, kO2Type, 10.0, u"SpO2 \u00e9", 1},
                                  {NV_CHANNELTYPE_POINT, GUID_NULL, 200.0, u"Events", 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        GUID type{};
        ASSERT_EQ(S_OK, m_channels[i]->raw_get_ChannelType(&type));
        EXPECT_EQ(expected[i].channelType, type);
        INvWaveChannel *pWave = Query<INvWaveChannel>(m_channels[i], IID_INvWaveChannel);
        INvPointChannel *pPoint = Query<INvPointChannel>(m_channels[i], IID_INvPointChannel);
        double rate = 0;
        if (type == NV_CHANNELTYPE_WAVE) {
            ASSERT_NE(nullptr, pWave);
            EXPECT_EQ(nullptr, pPoint);
            GUID wave{};
            EXPECT_EQ(S_OK, pWave->raw_get_WaveType(&wave));
            EXPECT_EQ(expected[i].waveType, wave);
            EXPECT_EQ(S_OK, pWave->raw_get_SamplingFreq(&rate));
            pWave->Release();
        } else {
            EXPECT_EQ(nullptr, pWave);
            ASSERT_NE(nullptr, pPoint);
            EXPECT_EQ(S_OK, pPoint->raw_get_SamplingFreq(&rate));
            pPoint->Release();
        }
        EXPECT_EQ(expected[i].rate, rate);

        INvChannelDescription *pDesc = Query<INvChannelDescription>(m_channels[i], IID_INvChannelDescription);
        ASSERT_NE(nullptr, pDesc);
        LONG index = -1, box = -1;
        EXPECT_EQ(S_OK, pDesc->raw_get_ChannelIndex(&index));
        EXPECT_EQ(S_OK, pDesc->raw_get_BoxIndex(&box));
        EXPECT_EQ((LONG)i, index);
        EXPECT_EQ(expected[i].box, box);
        BSTR label = nullptr;
        EXPECT_EQ(S_OK, pDesc->raw_get_Label(&label));
        ASSERT_NE(nullptr, label);
        EXPECT_EQ(std::u16string(expected[i].label), std::u16string(label, SysStringLen(label)));
        SysFreeString(label);
        pDesc->Release();
    }

    IUnknown *p = nullptr;
    ASSERT_EQ(S_OK, m_pStore->raw_CreateDataClass(IID_INvChannelBoxDir, &p));
    INvChannelBoxDir *pBoxes = Query<INvChannelBoxDir>(p, IID_INvChannelBoxDir);
    p->Release();
    IEnumNvChannelBoxes *pEnum = nullptr;
    ASSERT_EQ(S_OK, pBoxes->raw_EnumChannelBoxes(&pEnum));
    INvChannelBox *boxes[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(S_FALSE, pEnum->raw_Next(3, boxes, &fetched));
    ASSERT_EQ(2u, fetched);
    GUID boxType{};
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, boxes[0]->raw_get_BoxType(&boxType));
    EXPECT_EQ(kBoxTypeA, boxType);
    EXPECT_EQ(S_OK, boxes[1]->raw_get_BoxType(&boxType));
    EXPECT_EQ(kBoxTypeB, boxType);
    EXPECT_EQ(S_OK, boxes[1]->raw_get_Name(&name));
    EXPECT_EQ(u"Oximeter", std::u16string(name));
    SysFreeString(name);
    for (ULONG i = 0; i < fetched; ++i)
        boxes[i]->Release();
    // A clone holds its own references: it outlives the original and
    // continues from the original's position.
    ASSERT_EQ(S_OK, pEnum->raw_Reset());
    ASSERT_EQ(S_OK, pEnum->raw_Next(1, boxes, nullptr));
    boxes[0]->Release();
    IEnumNvChannelBoxes *pClone = nullptr;
    ASSERT_EQ(S_OK, pEnum->raw_Clone(&pClone));
    pEnum->Release();
    ASSERT_EQ(S_OK, pClone->raw_Next(1, boxes, nullptr));
    EXPECT_EQ(S_OK, boxes[0]->raw_get_BoxType(&boxType));
    EXPECT_EQ(kBoxTypeB, boxType);
    boxes[0]->Release();
    pClone->Release();
    pBoxes->Release();

    ASSERT_EQ(S_OK, m_pStore->raw_CreateDataClass(IID_INvStoreHeader, &p));
    INvStoreHeader *pHeader = Query<INvStoreHeader>(p, IID_INvStoreHeader);
    p->Release();
    TIME_ZONE_INFORMATION zone{}, want = StudyZone();
    EXPECT_EQ(S_OK, pHeader->raw_get_StudyTimeZoneInfo(&zone));
    EXPECT_EQ(0, std::memcmp(&want, &zone, sizeof zone));
    pHeader->Release();

    LONGLONG start = 0;
    EXPECT_EQ(S_OK, m_pDir->raw_get_StartMTime(&start));
    EXPECT_EQ(kJan2024, start);

    EXPECT_EQ(E_NOINTERFACE, m_pStore->raw_CreateDataClass(IID_INvChannel, &p));
    EXPECT_EQ(nullptr, p);
}

TEST_F(NightStudy, TimersConvertAcrossTheGap)
{
    double rate = 0;
    LONG count = 0;
    INvLegacyChanTimeConverter *pConv = Converter(0, &rate, &count);
    ASSERT_NE(nullptr, pConv);
    EXPECT_EQ(200.0, rate);
    EXPECT_EQ(kTotal200, count);

    // Every stamp goes to an MTime and back to itself; MTimes only grow.
    LONGLONG previous = 0;
    for (LONG s = 0; s < kTotal200; ++s) {
        LONGLONG t = 0;
        LONG back = -1;
        ASSERT_EQ(S_OK, pConv->raw_SamplestampToMTime(s, &t)) << s;
        ASSERT_GT(t, previous) << s;
        ASSERT_EQ(S_OK, pConv->raw_MTimeToSamplestamp(t, &back)) << s;
        ASSERT_EQ(s, back);
        previous = t;
    }

    const LONGLONG lastOfRange0 = kJan2024 + (kRange0At200 - 1) * 50000LL;
    struct Case {
        const char *what;
        LONGLONG time;
        LONG stamp;
        HRESULT hr;
    };
    const Case cases[] = {
        {"start", kJan2024, 0, S_OK},
        {"between two samples", kJan2024 + 50000 + 49999, 1, S_OK},
        {"before the recording", kJan2024 - 1, 0, S_FALSE},
        {"MTime 0", 0, 0, S_FALSE},
        {"last sample of range 0", lastOfRange0, kRange0At200 - 1, S_OK},
        {"just after it, in the gap", lastOfRange0 + 1, kRange0At200, S_FALSE},
        {"just before range 1", kRange1Start - 1, kRange0At200, S_FALSE},
        {"start of range 1", kRange1Start, kRange0At200, S_OK},
        {"after the recording", LLONG_MAX, kTotal200 - 1, S_FALSE},
        {"before 1601", LLONG_MIN, 0, S_FALSE},
    };
    for (const Case &c : cases) {
        LONG stamp = -1;
        EXPECT_EQ(c.hr, pConv->raw_MTimeToSamplestamp(c.time, &stamp)) << c.what;
        EXPECT_EQ(c.stamp, stamp) << c.what;
    }

    // CTime: seconds since 1970, the gap showing as a jump of 60 s.
    LONGLONG ctime = 0;
    EXPECT_EQ(S_OK, pConv->raw_SamplestampToCTime(0, &ctime));
    EXPECT_EQ(1704067200LL, ctime);
    EXPECT_EQ(S_OK, pConv->raw_SamplestampToCTime(kRange0At200 - 1, &ctime));
    EXPECT_EQ(1704067200LL + 349, ctime);
    EXPECT_EQ(S_OK, pConv->raw_SamplestampToCTime(kRange0At200, &ctime));
    EXPECT_EQ(1704067200LL + 410, ctime);
    for (LONG bad : {-1, kTotal200, INT_MAX, INT_MIN})
        EXPECT_EQ(E_INVALIDARG, pConv->raw_SamplestampToCTime(bad, &ctime)) << bad;
    EXPECT_EQ(E_POINTER, pConv->raw_MTimeToSamplestamp(0, nullptr));
    pConv->Release();

    // The second timer is the 10 Hz one.
    pConv = Converter(1, &rate, &count);
    ASSERT_NE(nullptr, pConv);
    EXPECT_EQ(10.0, rate);
    EXPECT_EQ(kRange0At10 + kRange1At10, count);
    LONG stamp = -1;
    EXPECT_EQ(S_OK, pConv->raw_MTimeToSamplestamp(kRange1Start + kSecond, &stamp));
    EXPECT_EQ(kRange0At10 + 10, stamp);
    pConv->Release();
}

TEST_F(NightStudy, RangesComeInOrderPerTimer)
{
    struct Expected {
        size_t channel;
        MTimeRange ranges[2];
    };
    const Expected expected[] = {
        {0, {{kJan2024, kJan2024 + (kRange0At200 - 1) * 50000LL}, {kRange1Start, kRange1Start + 999 * 50000LL}}},
        {2, {{kJan2024, kJan2024 + (kRange0At10 - 1) * 1000000LL}, {kRange1Start, kRange1Start + 49 * 1000000LL}}},
        {3, {{kJan2024, kJan2024 + (kRange0At200 - 1) * 50000LL}, {kRange1Start, kRange1Start + 999 * 50000LL}}},
    };
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.channel);
        IReadNvLegacyChannel *pRead = Reader(e.channel);
        IEnumMTimeRanges *pEnum = nullptr;
        ASSERT_EQ(S_OK, pRead->raw_EnumMTimeRanges(&pEnum));
        MTimeRange got[3] = {};
        ULONG fetched = 0;
        EXPECT_EQ(S_FALSE, pEnum->raw_Next(3, got, &fetched));
        ASSERT_EQ(2u, fetched);
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(e.ranges[r].start, got[r].start) << r;
            EXPECT_EQ(e.ranges[r].end, got[r].end) << r;
        }
        // Exhausted; Reset starts over; a clone keeps its own place.
        EXPECT_EQ(S_FALSE, pEnum->raw_Next(1, got, &fetched));
        EXPECT_EQ(0u, fetched);
        EXPECT_EQ(S_OK, pEnum->raw_Reset());
        EXPECT_EQ(S_OK, pEnum->raw_Skip(1));
        IEnumMTimeRanges *pClone = nullptr;
        ASSERT_EQ(S_OK, pEnum->raw_Clone(&pClone));
        EXPECT_EQ(S_OK, pClone->raw_Next(1, got, nullptr));
        EXPECT_EQ(e.ranges[1].start, got[0].start);
        EXPECT_EQ(E_POINTER, pClone->raw_Next(2, got, nullptr));
        pClone->Release();
        pEnum->Release();
        pRead->Release();
    }
}

TEST_F(NightStudy, ReadsEveryValueBitForBitAcrossGapAndBlocks)
{
    IReadNvLegacyChannel *pEeg = Reader(0), *pOdd = Reader(1);
    ASSERT_NE(nullptr, pEeg);
    const LONG play = 1234;
    ASSERT_EQ(S_OK, pEeg->raw_SeekToReadStamp(play));
    ASSERT_EQ(S_OK, pOdd->raw_SeekToReadStamp(play));
    std::vector<StampedValue> eeg(1000), odd(1000);
    LONG expect = play;
    for (;;) {
        LONG readEeg = -1, readOdd = -1;
        HRESULT hr = pEeg->raw_ReadStampedValues(1000, eeg.data(), &readEeg);
        ASSERT_EQ(hr, pOdd->raw_ReadStampedValues(1000, odd.data(), &readOdd));
        ASSERT_EQ(readEeg, readOdd);
        ASSERT_EQ(readEeg == 1000 ? S_OK : S_FALSE, hr);
        for (LONG i = 0; i < readEeg; ++i, ++expect) {
            ASSERT_EQ(expect, eeg[i].stamp);
            ASSERT_EQ(expect, odd[i].stamp) << "channels of one rate share stamps";
            ASSERT_EQ(EegBits(expect), Bits(eeg[i].value)) << expect;
            ASSERT_EQ(Bits(OddValue(expect)), Bits(odd[i].value)) << expect;
            static const BYTE zeros[12] = {};
            ASSERT_EQ(0, std::memcmp(zeros, eeg[i].reserved, 12));
            ASSERT_EQ(0, std::memcmp(zeros, eeg[i].padding, 4));
        }
        if (readEeg < 1000)
            break;
    }
    EXPECT_EQ(kTotal200, expect);
    LONG read = -1;
    EXPECT_EQ(S_FALSE, pEeg->raw_ReadStampedValues(1000, eeg.data(), &read));
    EXPECT_EQ(0, read);

    // Seeking: the ends are allowed, outside is refused and changes nothing.
    EXPECT_EQ(S_OK, pEeg->raw_SeekToReadStamp(65535)); // last value of the first block
    EXPECT_EQ(E_INVALIDARG, pEeg->raw_SeekToReadStamp(-1));
    EXPECT_EQ(E_INVALIDARG, pEeg->raw_SeekToReadStamp(kTotal200 + 1));
    EXPECT_EQ(S_OK, pEeg->raw_ReadStampedValues(3, eeg.data(), &read));
    ASSERT_EQ(3, read);
    for (LONG i = 0; i < 3; ++i) {
        EXPECT_EQ(65535 + i, eeg[i].stamp);
        EXPECT_EQ(EegBits(65535 + i), Bits(eeg[i].value));
    }
    EXPECT_EQ(S_OK, pEeg->raw_SeekToReadStamp(kTotal200));
    EXPECT_EQ(S_FALSE, pEeg->raw_ReadStampedValues(1, eeg.data(), nullptr));

    // Bad arguments.
    EXPECT_EQ(S_OK, pEeg->raw_SeekToReadStamp(0));
    EXPECT_EQ(S_OK, pEeg->raw_ReadStampedValues(0, nullptr, &read));
    EXPECT_EQ(0, read);
    EXPECT_EQ(E_POINTER, pEeg->raw_ReadStampedValues(1, nullptr, &read));
    EXPECT_EQ(E_INVALIDARG, pEeg->raw_ReadStampedValues(-1, eeg.data(), &read));

    // The slow channel has stamps of its own timer.
    IReadNvLegacyChannel *pSpO2 = Reader(2);
    ASSERT_EQ(S_OK, pSpO2->raw_SeekToReadStamp(kRange0At10 - 2));
    ASSERT_EQ(S_FALSE, pSpO2->raw_ReadStampedValues(1000, eeg.data(), &read));
    ASSERT_EQ(kRange1At10 + 2, read);
    for (LONG i = 0; i < read; ++i) {
        EXPECT_EQ(kRange0At10 - 2 + i, eeg[i].stamp);
        EXPECT_EQ(SpO2Value(kRange0At10 - 2 + i), eeg[i].value);
    }
    pSpO2->Release();
    pOdd->Release();
    pEeg->Release();
}

// Every value of channel 0 from stamp first on, read piece values at a
// time into a buffer dirtied before each read: the stamps in order, the
// bits as written, the rest zero.
void ExpectEveryEegValue(IReadNvLegacyChannel *pEeg, LONG first, LONG piece)
{
    SCOPED_TRACE(piece);
    std::vector<StampedValue> got((size_t)piece);
    LONG expect = first;
    for (;;) {
        LONG read = -1;
        std::memset(got.data(), 0xA5, got.size() * sizeof(StampedValue)); // every byte must be written
        const HRESULT hr = pEeg->raw_ReadStampedValues(piece, got.data(), &read);
        ASSERT_EQ(read == piece ? S_OK : S_FALSE, hr);
        for (LONG i = 0; i < read; ++i, ++expect) {
            ASSERT_EQ(expect, got[(size_t)i].stamp);
            ASSERT_EQ(EegBits(expect), Bits(got[(size_t)i].value)) << expect;
            static const BYTE zeros[12] = {};
            ASSERT_EQ(0, std::memcmp(zeros, got[(size_t)i].reserved, 12));
            ASSERT_EQ(0, std::memcmp(zeros, got[(size_t)i].padding, 4));
        }
        if (read < piece)
            break;
    }
    EXPECT_EQ(kTotal200, expect);
}

// Read without a seek first, read after one, and in pieces of any size,
// odd and even, short and long, across blocks: the same values.
TEST_F(NightStudy, ReadsTheSameValuesInPiecesOfAnySize)
{
    IReadNvLegacyChannel *pEeg = Reader(0);
    ASSERT_NE(nullptr, pEeg);
    ExpectEveryEegValue(pEeg, 0, 1000); // never sought: from the start
    struct Case {
        LONG first;
        LONG piece;
    };
    for (const Case &c : {Case{0, 1}, Case{3, 7}, Case{100, 8191}, Case{0, 8192}, Case{65000, 8193},
                          Case{kRange0At200 - 1, 2}}) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(S_OK, pEeg->raw_SeekToReadStamp(c.first));
        ExpectEveryEegValue(pEeg, c.first, c.piece);
    }
    pEeg->Release();
}

TEST_F(NightStudy, PointChannelAnswersBothPointInterfaces)
{
    IReadNvLegacyChannel *pRead = Reader(3);
    ASSERT_NE(nullptr, pRead);
    IReadNvPointChannel *pPoints = Query<IReadNvPointChannel>(pRead, IID_IReadNvPointChannel);
    INvPointChannel *pPoint = Query<INvPointChannel>(m_channels[3], IID_INvPointChannel);
    ASSERT_NE(nullptr, pPoints);
    ASSERT_NE(nullptr, pPoint);
    LONG count = 0;
    EXPECT_EQ(S_OK, pPoint->raw_get_PointCount(&count));
    EXPECT_EQ(4, count);

    const std::pair<LONG, float> sorted[] = {{5, 1.0f}, {100, 3.0f}, {100, 4.0f}, {70500, 2.0f}};
    for (LONG i = 0; i < 4; ++i) {
        StampedValue v{};
        EXPECT_EQ(S_OK, pPoints->raw_GetPoint(i, &v));
        EXPECT_EQ(sorted[i].first, v.stamp);
        EXPECT_EQ(sorted[i].second, v.value);
    }
    StampedValue v{};
    EXPECT_EQ(E_INVALIDARG, pPoints->raw_GetPoint(4, &v));
    LONG index = -1;
    EXPECT_EQ(S_OK, pPoints->raw_FindPoint(100, &index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(S_OK, pPoints->raw_FindPoint(70501, &index));
    EXPECT_EQ(4, index);

    // Reading from a stamp gives the points at or after it.
    StampedValue out[8] = {};
    LONG read = 0;
    ASSERT_EQ(S_OK, pRead->raw_SeekToReadStamp(6));
    EXPECT_EQ(S_FALSE, pRead->raw_ReadStampedValues(8, out, &read));
    ASSERT_EQ(3, read);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sorted[i + 1].first, out[i].stamp);
        EXPECT_EQ(sorted[i + 1].second, out[i].value);
    }

    // Wave channels have neither point interface.
    IReadNvLegacyChannel *pWave = Reader(0);
    EXPECT_EQ(nullptr, Query<IReadNvPointChannel>(pWave, IID_IReadNvPointChannel));
    EXPECT_EQ(nullptr, Query<INvPointChannel>(m_channels[0], IID_INvPointChannel));
    pWave->Release();
    pPoint->Release();
    pPoints->Release();
    pRead->Release();
}

TEST_F(NightStudy, ClosingEndsTheStudyForEveryObject)
{
    IReadNvLegacyChannel *pRead = Reader(0);
    EXPECT_EQ(NV_E_STORE_ALREADY_OPEN, OpenStudy(m_pStore, m_base));
    EXPECT_EQ(S_OK, m_pStore->raw_CloseDataStore());
    EXPECT_EQ(S_FALSE, m_pStore->raw_CloseDataStore());

    StampedValue v[4];
    LONG read = -1;
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, pRead->raw_ReadStampedValues(4, v, &read));
    EXPECT_EQ(0, read);
    GUID type{};
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, m_channels[0]->raw_get_ChannelType(&type));
    LONGLONG start = -1;
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, m_pDir->raw_get_StartMTime(&start));
    IUnknown *p = nullptr;
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, m_pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));

    // The same store opens a study again; old objects stay closed.
    ASSERT_EQ(S_OK, OpenStudy(m_pStore, m_base));
    EXPECT_EQ(NV_E_STORE_NOT_OPEN, pRead->raw_ReadStampedValues(4, v, &read));
    EXPECT_EQ(S_OK, m_pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));
    p->Release();
    pRead->Release();
}

// The wrappers the reader calls: results pass through, failures raise.
TEST_F(NightStudy, WrappersRaiseComErrorsOnFailureOnly)
{
    INvDataStorePtr store(m_pStore);
    IUnknown *p = nullptr;
    EXPECT_EQ(S_OK, store->CreateDataClass(IID_INvChanTimerDir, &p));
    INvChanTimerDirPtr timers(p);
    p->Release();
    IEnumNvChanTimers *pEnum = nullptr;
    timers->EnumChanTimers(&pEnum);
    IEnumNvChanTimersPtr timerEnum(pEnum, false);
    INvChanTimer *pTimer = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(S_OK, timerEnum->Next(1, &pTimer, &fetched));
    INvLegacyChanTimeConverterPtr converter(pTimer);
    pTimer->Release();
    ASSERT_TRUE(converter);
    LONG stamp = -1;
    EXPECT_EQ(S_FALSE, converter->MTimeToSamplestamp(0, &stamp)) << "S_FALSE does not raise";
    EXPECT_EQ(S_OK, timerEnum->Skip(1));
    EXPECT_EQ(S_FALSE, timerEnum->Next(1, &pTimer, &fetched));
    EXPECT_EQ(0u, fetched);

    IReadNvLegacyChannelPtr channel(m_channels[0]);
    try {
        channel->SeekToReadStamp(-5);
        ADD_FAILURE() << "no _com_error";
    } catch (const _com_error &e) {
        EXPECT_EQ(E_INVALIDARG, e.Error());
    }
    try {
        store->CreateDataClass(IID_IUnknown, &p);
        ADD_FAILURE() << "no _com_error";
    } catch (const _com_error &e) {
        EXPECT_EQ(E_NOINTERFACE, e.Error());
    }
}

// ---- studies without data ----

TEST(EmptyStudy, NothingRecordedReadsAsEmpty)
{
    CStoreEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    struct Case {
        const char *what;
        bool withChannel;
    };
    for (Case c : {Case{"no channel", false}, Case{"a channel, no range", true}}) {
        SCOPED_TRACE(c.what);
        std::string base = env.Dir().File(c.withChannel ? "one" : "none");
        CStudyWriter w;
        int box = w.AddBox(kBoxTypeA, "A");
        if (c.withChannel)
            w.AddWaveChannel("C3", kEegType, 256.0, box);
        ASSERT_EQ(S_OK, w.Begin(base));
        ASSERT_EQ(S_OK, w.Finish()) << w.LastError();

        INvDataStore *pStore = CreateStore();
        ASSERT_EQ(S_OK, OpenStudy(pStore, base));
        IUnknown *p = nullptr;
        ASSERT_EQ(S_OK, pStore->raw_CreateDataClass(IID_INvChannelDirectory, &p));
        INvChannelDirectory *pDir = Query<INvChannelDirectory>(p, IID_INvChannelDirectory);
        p->Release();
        LONGLONG start = -1;
        EXPECT_EQ(S_FALSE, pDir->raw_get_StartMTime(&start));
        EXPECT_EQ(0, start);
        std::vector<INvChannel *> channels = AllChannels(pDir);
        ASSERT_EQ(c.withChannel ? 1u : 0u, channels.size());
        if (c.withChannel) {
            IReadNvLegacyChannel *pRead = Query<IReadNvLegacyChannel>(channels[0], IID_IReadNvLegacyChannel);
            StampedValue v[2];
            LONG read = -1;
            EXPECT_EQ(S_OK, pRead->raw_SeekToReadStamp(0));
            EXPECT_EQ(S_FALSE, pRead->raw_ReadStampedValues(2, v, &read));
            EXPECT_EQ(0, read);
            IEnumMTimeRanges *pRanges = nullptr;
            ASSERT_EQ(S_OK, pRead->raw_EnumMTimeRanges(&pRanges));
            MTimeRange r;
            EXPECT_EQ(S_FALSE, pRanges->raw_Next(1, &r, nullptr));
            pRanges->Release();
            pRead->Release();

            ASSERT_EQ(S_OK, pStore->raw_CreateDataClass(IID_INvChanTimerDir, &p));
            INvChanTimerDir *pTimers = Query<INvChanTimerDir>(p, IID_INvChanTimerDir);
            p->Release();
            IEnumNvChanTimers *pEnum = nullptr;
            ASSERT_EQ(S_OK, pTimers->raw_EnumChanTimers(&pEnum));
            INvChanTimer *pTimer = nullptr;
            ASSERT_EQ(S_OK, pEnum->raw_Next(1, &pTimer, nullptr));
            INvLegacyChanTimeConverter *pConv =
                Query<INvLegacyChanTimeConverter>(pTimer, IID_INvLegacyChanTimeConverter);
            LONG stamp = -1;
            EXPECT_EQ(S_FALSE, pConv->raw_MTimeToSamplestamp(kJan2024, &stamp));
            EXPECT_EQ(0, stamp);
            LONGLONG ctime = 0;
            EXPECT_EQ(E_INVALIDARG, pConv->raw_SamplestampToCTime(0, &ctime));
            pConv->Release();
            pTimer->Release();
            pEnum->Release();
            pTimers->Release();
        }
        ReleaseAll(channels);
        pDir->Release();
        pStore->Release();
    }
}

// CTime is the MTime's second, whatever order the stamps are asked in:
// forwards (the reader's way), backwards and at random, for rates whose
// period is not a whole number of 100-ns units, for slow ones whose every
// sample has a second of its own (some a whole number of seconds apart,
// some near a second), across a gap, before and after 1970.
TEST(TimeConverter, CTimeIsTheMTimesSecondInAnyOrder)
{
    CStoreEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    constexpr LONGLONG k1970 = 116444736000000000LL;
    for (double rate : {200.0, 3.0, 1.0 / 3.0, 199.99, 512.5, 0.7, 1.0, 0.5, 0.25, 0.99999, 0.9999, 0.01,
                        std::nextafter(1.0, 0.0)}) {
        SCOPED_TRACE(rate);
        const std::string base = env.Dir().File("rate");
        const LONG count0 = std::max<LONG>(5, (LONG)(rate * 20));
        const LONG count1 = std::max<LONG>(3, (LONG)(rate * 4));
        CStudyWriter w;
        w.SetReplaceExisting(true); // one study name for every rate
        const int box = w.AddBox(kBoxTypeA, "A");
        w.AddWaveChannel("C3", kEegType, rate, box);
        std::vector<float> values((size_t)std::max(count0, count1), 1.0f);
        const LONGLONG start0 = k1970 - 35000001; // 3.5 s before 1970, off the 100-ns grid of the rate
        const LONGLONG start1 = start0 + (LONGLONG)std::ceil(count0 * 1e7 / rate) + 73000001;
        ASSERT_EQ(S_OK, w.Begin(base));
        ASSERT_EQ(S_OK, w.BeginRange(start0));
        ASSERT_EQ(S_OK, w.AppendValues(0, values.data(), (size_t)count0));
        ASSERT_EQ(S_OK, w.EndRange());
        ASSERT_EQ(S_OK, w.BeginRange(start1));
        ASSERT_EQ(S_OK, w.AppendValues(0, values.data(), (size_t)count1));
        ASSERT_EQ(S_OK, w.EndRange());
        ASSERT_EQ(S_OK, w.Finish()) << w.LastError();

        INvDataStore *pStore = CreateStore();
        ASSERT_EQ(S_OK, OpenStudy(pStore, base));
        IUnknown *p = nullptr;
        ASSERT_EQ(S_OK, pStore->raw_CreateDataClass(IID_INvChanTimerDir, &p));
        INvChanTimerDir *pTimers = Query<INvChanTimerDir>(p, IID_INvChanTimerDir);
        p->Release();
        IEnumNvChanTimers *pEnum = nullptr;
        ASSERT_EQ(S_OK, pTimers->raw_EnumChanTimers(&pEnum));
        INvChanTimer *pTimer = nullptr;
        ASSERT_EQ(S_OK, pEnum->raw_Next(1, &pTimer, nullptr));
        INvLegacyChanTimeConverter *pConv = Query<INvLegacyChanTimeConverter>(pTimer, IID_INvLegacyChanTimeConverter);
        ASSERT_NE(nullptr, pConv);

        const LONG total = count0 + count1;
        std::vector<LONGLONG> expected((size_t)total);
        for (LONG s = 0; s < total; ++s) {
            LONGLONG mtime = 0;
            ASSERT_EQ(S_OK, pConv->raw_SamplestampToMTime(s, &mtime));
            const LONGLONG units = mtime - k1970;
            expected[(size_t)s] = units / 10000000 - (units % 10000000 < 0 ? 1 : 0);
        }
        EXPECT_LT(expected[0], 0);
        EXPECT_GT(expected[(size_t)total - 1], 0);
        std::vector<LONG> order;
        for (LONG s = 0; s < total; ++s)
            order.push_back(s);
        for (LONG s = total; s-- > 0;)
            order.push_back(s);
        uint32_t x = 12345;
        for (LONG i = 0; i < total; ++i) {
            x = x * 1103515245u + 12345u;
            order.push_back((LONG)((x >> 8) % (uint32_t)total));
        }
        for (LONG s : order) {
            LONGLONG ctime = 0;
            ASSERT_EQ(S_OK, pConv->raw_SamplestampToCTime(s, &ctime)) << s;
            ASSERT_EQ(expected[(size_t)s], ctime) << s;
        }
        // Two threads on one converter, one forwards and one backwards.
        std::atomic<int> wrong{0};
        auto walk = [&](bool forwards) {
            for (LONG i = 0; i < total; ++i) {
                const LONG s = forwards ? i : total - 1 - i;
                LONGLONG ctime = 0;
                if (pConv->raw_SamplestampToCTime(s, &ctime) != S_OK || ctime != expected[(size_t)s])
                    ++wrong;
            }
        };
        std::thread other(walk, false);
        walk(true);
        other.join();
        EXPECT_EQ(0, wrong.load());
        LONGLONG ctime = 7;
        EXPECT_EQ(E_INVALIDARG, pConv->raw_SamplestampToCTime(total, &ctime));
        EXPECT_EQ(0, ctime);
        pConv->Release();
        pTimer->Release();
        pEnum->Release();
        pTimers->Release();
        pStore->Release();
    }
}

// ---- registration ----

std::string QueryString(const std::string &key, const char *value)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "<no key>";
    char buf[4096];
    DWORD size = sizeof buf, type = 0;
    LSTATUS st = RegQueryValueExA(h, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS || type != REG_SZ || size == 0)
        return "<no value>";
    return std::string(buf, size - 1);
}

TEST(Registration, RegistersItselfAndUnregisters)
{
    CStoreEnvironment env;
    ASSERT_EQ(S_OK, env.Registered());
    const std::string key = "CLSID\\{A065282A-DE47-11D3-A8E5-00105AA89390}";
    char resolved[4096];
    ASSERT_NE(nullptr, realpath(NV_DATASTORE_MODULE, resolved));
    EXPECT_EQ("Norvane Study Data Store", QueryString(key, nullptr));
    EXPECT_EQ(resolved, QueryString(key + "\\InprocServer32", nullptr));
    EXPECT_EQ("Both", QueryString(key + "\\InprocServer32", "ThreadingModel"));

    INvDataStore *pStore = CreateStore();
    ASSERT_NE(nullptr, pStore);
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(env.Module(), "DllCanUnloadNow"));
    EXPECT_EQ(S_FALSE, canUnload());
    pStore->Release();
    EXPECT_EQ(S_OK, canUnload());

    auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(env.Module(), "DllUnregisterServer"));
    ASSERT_NE(nullptr, unreg);
    EXPECT_EQ(S_OK, unreg());
    EXPECT_EQ("<no key>", QueryString(key, nullptr));
    EXPECT_EQ(S_OK, unreg()) << "unregistering twice is fine";
    void *pv = nullptr;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_NvDataStore, nullptr, 7, IID_IUnknown, &pv));
}

} // namespace
