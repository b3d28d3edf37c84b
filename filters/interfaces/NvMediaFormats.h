/* Byte layouts of the media that flow between the filters, in native
 * (little-endian) order: the wave data format block, wave records and wave
 * data samples (source -> average filter), and the summary format block,
 * channel records and summary samples (average filter -> writer). Every size
 * and offset is fixed; the static assertions below hold them. Plain data,
 * no ownership; the filters' streaming thread reads and writes them.
 *
 * A wave data sample puts its records at offset 4, so the doubles of a
 * record sit on 4-byte boundaries there: records and samples are packed to
 * 4 bytes, and their members must be accessed through these structures (or
 * memcpy), never through a double* taken from them. */
#ifndef NV_FILTERS_NVMEDIAFORMATS_H
#define NV_FILTERS_NVMEDIAFORMATS_H

#include <windef.h>
#include <stddef.h>
#include <stdint.h>
#include <float.h>

/* The no-value marker for epochs (the largest finite double) and for
 * per-second values. */
inline constexpr double NV_NO_VALUE = DBL_MAX;
inline constexpr int16_t NV_NO_VALUE_SHORT = INT16_MIN; /* 0x8000 */

/* ---- wave data ---- */

inline constexpr int NV_WAVE_MAX_CHANNELS = 264;
inline constexpr int NV_WAVE_MAX_RECORDS = 100;

/* Format block of the wave data type (40 bytes). calibration is a 32-bit
 * reference to the study's calibration tree (see CCalibrationRef); 0 and
 * 0xFFFFFFFF mean none. */
struct NvWaveFormat {
    int32_t channelCount;
    int32_t sampleCount;
    int32_t reserved1;
    int32_t reserved2;
    double samplingRate;
    int32_t startStamp;
    int32_t endStamp;
    int32_t zeroStamp;
    uint32_t calibration;
};

#pragma pack(push, 4)
/* One row of the recording: the stamp, the study's time zone and one value
 * per wave channel (only the first channelCount are written). */
struct NvWaveRecord {
    int32_t sampleStamp;
    TIME_ZONE_INFORMATION timeZone;
    double values[NV_WAVE_MAX_CHANNELS];
};

/* The buffer of one wave data sample: the record count (0 to 100) and the
 * records. */
struct NvWaveSample {
    int32_t recordCount;
    NvWaveRecord records[NV_WAVE_MAX_RECORDS];
};
#pragma pack(pop)

static_assert(sizeof(NvWaveFormat) == 40);
static_assert(offsetof(NvWaveFormat, channelCount) == 0);
static_assert(offsetof(NvWaveFormat, sampleCount) == 4);
static_assert(offsetof(NvWaveFormat, reserved1) == 8);
static_assert(offsetof(NvWaveFormat, reserved2) == 12);
static_assert(offsetof(NvWaveFormat, samplingRate) == 16);
static_assert(offsetof(NvWaveFormat, startStamp) == 24);
static_assert(offsetof(NvWaveFormat, endStamp) == 28);
static_assert(offsetof(NvWaveFormat, zeroStamp) == 32);
static_assert(offsetof(NvWaveFormat, calibration) == 36);
static_assert(sizeof(NvWaveFormat::calibration) == 4);

static_assert(sizeof(NvWaveRecord) == 2288);
static_assert(offsetof(NvWaveRecord, sampleStamp) == 0);
static_assert(offsetof(NvWaveRecord, timeZone) == 4);
static_assert(offsetof(NvWaveRecord, values) == 176);

static_assert(sizeof(NvWaveSample) == 228804);
static_assert(offsetof(NvWaveSample, recordCount) == 0);
static_assert(offsetof(NvWaveSample, records) == 4);

inline constexpr size_t NV_WAVE_RECORD_SIZE = sizeof(NvWaveRecord);
inline constexpr size_t NV_WAVE_SAMPLE_SIZE = sizeof(NvWaveSample);

/* ---- summary data ---- */

inline constexpr int NV_SUMMARY_NAME_SIZE = 256;
inline constexpr int NV_SUMMARY_MAX_SECONDS = 300;

/* Format block of the summary data type (48 bytes). */
struct NvSummaryFormat {
    int32_t recordCount;
    int32_t epochLength;
    int32_t sampleCount;
    int32_t waveChannelCount;
    int32_t samplesPerEpoch;
    int32_t reserved1;
    double samplingRate;
    int32_t startStamp;
    int32_t endStamp;
    int32_t zeroStamp;
    int32_t reserved2;
};

/* One summary channel's values for one epoch (896 bytes). */
struct NvSummaryRecord {
    int32_t elementKind;   /* 4 epoch value, 7 per-second values */
    int32_t parameter;     /* 2 OSat, 3 pulse rate, 4 body position, 6 CO2, 7 pH */
    int32_t calculation;   /* 3 average, 4 minimum, 5 maximum, 6 body position */
    char name[NV_SUMMARY_NAME_SIZE];
    int32_t epochNumber;
    uint8_t reserved1[8];
    double epochValue;
    int32_t valueCount;
    int16_t perSecond[NV_SUMMARY_MAX_SECONDS];
    uint8_t backup;
    uint8_t reserved2[3];
};

/* Front of a summary sample; recordCount channel records follow at offset 8. */
struct NvSummaryHeader {
    int32_t recordCount;
    int32_t epochNumber;
};

static_assert(sizeof(NvSummaryFormat) == 48);
static_assert(offsetof(NvSummaryFormat, recordCount) == 0);
static_assert(offsetof(NvSummaryFormat, epochLength) == 4);
static_assert(offsetof(NvSummaryFormat, sampleCount) == 8);
static_assert(offsetof(NvSummaryFormat, waveChannelCount) == 12);
static_assert(offsetof(NvSummaryFormat, samplesPerEpoch) == 16);
static_assert(offsetof(NvSummaryFormat, reserved1) == 20);
static_assert(offsetof(NvSummaryFormat, samplingRate) == 24);
static_assert(offsetof(NvSummaryFormat, startStamp) == 32);
static_assert(offsetof(NvSummaryFormat, endStamp) == 36);
static_assert(offsetof(NvSummaryFormat, zeroStamp) == 40);
static_assert(offsetof(NvSummaryFormat, reserved2) == 44);

static_assert(sizeof(NvSummaryRecord) == 896);
static_assert(offsetof(NvSummaryRecord, elementKind) == 0);
static_assert(offsetof(NvSummaryRecord, parameter) == 4);
static_assert(offsetof(NvSummaryRecord, calculation) == 8);
static_assert(offsetof(NvSummaryRecord, name) == 12);
static_assert(offsetof(NvSummaryRecord, epochNumber) == 268);
static_assert(offsetof(NvSummaryRecord, reserved1) == 272);
static_assert(offsetof(NvSummaryRecord, epochValue) == 280);
static_assert(offsetof(NvSummaryRecord, valueCount) == 288);
static_assert(offsetof(NvSummaryRecord, perSecond) == 292);
static_assert(offsetof(NvSummaryRecord, backup) == 892);
static_assert(offsetof(NvSummaryRecord, reserved2) == 893);

static_assert(sizeof(NvSummaryHeader) == 8);
static_assert(alignof(NvSummaryRecord) <= 8, "records follow the 8-byte header unpadded");

inline constexpr size_t NV_SUMMARY_RECORD_SIZE = sizeof(NvSummaryRecord);

/* Bytes of a summary sample with n channel records: 8 + 896 n. */
constexpr size_t NvSummarySampleSize(size_t n) { return sizeof(NvSummaryHeader) + n * sizeof(NvSummaryRecord); }
static_assert(NvSummarySampleSize(0) == 8 && NvSummarySampleSize(4) == 3592);

/* Channel record k of the summary sample whose buffer starts at p. */
inline NvSummaryRecord *NvSummaryRecordAt(void *p, size_t k)
{
    return reinterpret_cast<NvSummaryRecord *>(static_cast<BYTE *>(p) + sizeof(NvSummaryHeader)) + k;
}
inline const NvSummaryRecord *NvSummaryRecordAt(const void *p, size_t k)
{
    return reinterpret_cast<const NvSummaryRecord *>(static_cast<const BYTE *>(p) + sizeof(NvSummaryHeader)) + k;
}

#endif /* NV_FILTERS_NVMEDIAFORMATS_H */
