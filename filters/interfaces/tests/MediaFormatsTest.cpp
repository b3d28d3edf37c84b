// The layouts are fixed by static assertions in the header; this checks that
// records written through the structures land at the byte offsets a reader
// of the raw buffer expects, including the 4-byte-aligned doubles of wave
// records inside a sample.
#include "NvMediaFormats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

template <class T> T ReadAt(const std::vector<BYTE> &buf, size_t offset)
{
    T v;
    std::memcpy(&v, buf.data() + offset, sizeof v);
    return v;
}

TEST(MediaFormats, WaveSampleRecordsLandAtTheirOffsets)
{
    std::vector<BYTE> buf(NV_WAVE_SAMPLE_SIZE);
    auto *sample = reinterpret_cast<NvWaveSample *>(buf.data());
    sample->recordCount = 2;
    for (int j = 0; j < 2; ++j) {
        sample->records[j].sampleStamp = 100 + j;
        sample->records[j].timeZone.Bias = -60;
        for (int k = 0; k < 3; ++k)
            sample->records[j].values[k] = j * 10 + k + 0.5;
    }
    sample->records[99].values[263] = -1.25;

    EXPECT_EQ(2, ReadAt<int32_t>(buf, 0));
    EXPECT_EQ(101, ReadAt<int32_t>(buf, 4 + 2288));
    EXPECT_EQ(-60, ReadAt<int32_t>(buf, 4 + 4));
    EXPECT_EQ(12.5, ReadAt<double>(buf, 4 + 2288 + 176 + 2 * 8));
    EXPECT_EQ(-1.25, ReadAt<double>(buf, 4 + 99 * 2288 + 176 + 263 * 8));
    EXPECT_EQ(228804u - 8, 4 + 99 * 2288 + 176 + 263 * 8);
}

TEST(MediaFormats, SummarySampleRecordsLandAtTheirOffsets)
{
    std::vector<BYTE> buf(NvSummarySampleSize(2));
    ASSERT_EQ(8u + 2 * 896, buf.size());
    auto *head = reinterpret_cast<NvSummaryHeader *>(buf.data());
    head->recordCount = 2;
    head->epochNumber = 7;
    NvSummaryRecord *r1 = NvSummaryRecordAt(buf.data(), 1);
    r1->elementKind = 7;
    std::strcpy(r1->name, "OSat");
    r1->epochValue = NV_NO_VALUE;
    r1->perSecond[299] = NV_NO_VALUE_SHORT;
    r1->backup = 1;

    const size_t base = 8 + 896;
    EXPECT_EQ(7, ReadAt<int32_t>(buf, 4));
    EXPECT_EQ(7, ReadAt<int32_t>(buf, base + 0));
    EXPECT_EQ(0, std::memcmp(buf.data() + base + 12, "OSat", 5));
    EXPECT_EQ(1.7976931348623157e308, ReadAt<double>(buf, base + 280));
    EXPECT_EQ(uint16_t(0x8000), ReadAt<uint16_t>(buf, base + 292 + 299 * 2));
    EXPECT_EQ(1, buf[base + 892]);
}

} // namespace
