// The transform allocates nothing: this program counts the C++
// allocations of its thread while the filter summarises an hour at 256
// records per second, calibration and all, called the way the transform
// base calls it.
#include "AverageFilter.h"
#include "CalibrationRef.h"

#include <Item.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

CFactoryTemplate g_Templates[1] = {};
int g_cTemplates = 0;

namespace {

thread_local long t_news = 0;

void *Counted(std::size_t n)
{
    ++t_news;
    return std::malloc(n ? n : 1);
}

} // namespace

void *operator new(std::size_t n)
{
    void *p = Counted(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n)
{
    void *p = Counted(n);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return Counted(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return Counted(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

TEST(AverageAlloc, TransformAllocatesNothing)
{
    CKeyTree calibration;
    ASSERT_TRUE(calibration.FromString(
        "{ \"S\" = { \"WaveType\" = \"8546FD95-A82C-41FE-BD52-136222C2AE00\", \"Gain\" = 0.5 },"
        "  \"P\" = { \"WaveType\" = \"0750C545-E965-42E4-A01E-E83074F4ABB9\", \"Codes\" = { \"0\" = 1 } } }",
        -1));
    const LONG rows = 3600 * 256;
    NvWaveFormat format = {};
    format.channelCount = 3;
    format.sampleCount = rows;
    format.samplingRate = 256.0;
    format.endStamp = rows - 1;
    format.calibration = CCalibrationRef::Register(&calibration);
    CMediaType mt;
    mt.SetType(&MEDIATYPE_NvWaveData);
    ASSERT_TRUE(mt.SetFormat(reinterpret_cast<BYTE *>(&format), sizeof format));

    HRESULT hr = S_OK;
    auto *pFilter = new CAverageFilter(nullptr, nullptr, &hr);
    pFilter->NonDelegatingAddRef();
    const GUID o2 = {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}};
    const GUID pulse = {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}};
    const GUID position = {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}};
    ASSERT_EQ(S_OK, pFilter->AddChannel(0, o2));
    ASSERT_EQ(S_OK, pFilter->AddChannel(1, pulse));
    ASSERT_EQ(S_OK, pFilter->AddChannel(2, position));
    ASSERT_EQ(S_OK, pFilter->SetMediaType(PINDIR_INPUT, &mt));
    std::vector<BYTE> in(NV_WAVE_SAMPLE_SIZE), out(NvSummarySampleSize(pFilter->ChannelCount()));
    CMediaSample inSample(NAME("in"), nullptr, &hr, in.data(), static_cast<LONG>(in.size()));
    CMediaSample outSample(NAME("out"), nullptr, &hr, out.data(), static_cast<LONG>(out.size()));
    ASSERT_EQ(S_OK, pFilter->StartStreaming());

    const long before = t_news;
    int emitted = 0;
    for (LONG first = 0; first < rows; first += NV_WAVE_MAX_RECORDS) {
        const int32_t n = NV_WAVE_MAX_RECORDS;
        std::memcpy(in.data(), &n, sizeof n);
        for (int32_t j = 0; j < n; ++j) {
            BYTE *rec = in.data() + offsetof(NvWaveSample, records) + j * NV_WAVE_RECORD_SIZE;
            const int32_t stamp = first + j;
            const double values[3] = {180.0 + stamp % 20, 60.0, static_cast<double>(stamp / 5000 % 2)};
            std::memcpy(rec + offsetof(NvWaveRecord, sampleStamp), &stamp, sizeof stamp);
            std::memcpy(rec + offsetof(NvWaveRecord, values), values, sizeof values);
        }
        if (pFilter->Transform(&inSample, &outSample) == S_OK)
            ++emitted;
    }
    EXPECT_EQ(0, t_news - before);
    EXPECT_EQ(120, emitted);
    EXPECT_EQ(90.0, NvSummaryRecordAt(out.data(), 0)->epochValue) << "the last epoch's minimum, converted";
    pFilter->NonDelegatingRelease();
    CCalibrationRef::Unregister(format.calibration);
}
