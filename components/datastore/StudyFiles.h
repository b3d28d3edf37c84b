/* The three files of a study that the data store owns, ".erd" (recorded
 * values), ".etc" (channel directory, boxes, ranges, time zone) and ".snc"
 * (sync points), as the writer lays them out and the store parses them;
 * docs/study-files.md is the reference. Also the time model of a channel
 * timer (stamp <-> MTime) that both sides use.
 *
 * The parsers take a whole file as bytes, check every count, offset and
 * length against its size with 64-bit arithmetic, and fill plain structures
 * that own no file memory except the ".erd" block offsets (which stay
 * offsets into the caller's bytes). They return S_OK or the file kind's
 * format error. Everything here is free of shared state; any thread. */
#ifndef NV_DATASTORE_STUDYFILES_H
#define NV_DATASTORE_STUDYFILES_H

#include "NvDataStore.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the study files are little-endian, as this host");

namespace nvds {

constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return (uint32_t)(uint8_t)a | ((uint32_t)(uint8_t)b << 8) | ((uint32_t)(uint8_t)c << 16) |
           ((uint32_t)(uint8_t)d << 24);
}

constexpr uint32_t kErdMagic = FourCC('N', 'V', 'R', 'D');
constexpr uint32_t kEtcMagic = FourCC('N', 'V', 'T', 'C');
constexpr uint32_t kSncMagic = FourCC('N', 'V', 'S', 'N');
constexpr uint32_t kVersion = 1;

/* ".erd": header, data blocks, index at the end. */
constexpr size_t kErdHeaderSize = 32;
constexpr size_t kErdEntrySize = 24;
constexpr uint32_t kBlockSamples = 1; /* 32-bit float values, one per stamp */
constexpr uint32_t kBlockPoints = 2;  /* (int32 stamp, float value) pairs */

/* ".etc": header with the time zone, then boxes, channels, ranges, strings. */
constexpr size_t kEtcHeaderSize = 24 + 172;
constexpr size_t kEtcBoxSize = 24;
constexpr size_t kEtcChannelSize = 48;
constexpr size_t kEtcRangeSize = 16;
constexpr uint32_t kChannelWave = 1;
constexpr uint32_t kChannelPoint = 2;

/* ".snc": header, timers, sync points (timer-major). */
constexpr size_t kSncHeaderSize = 16;
constexpr size_t kSncTimerSize = 16;
constexpr size_t kSncPointSize = 16;

/* Limits that keep every MTime computation inside 64 bits. */
constexpr double kMinRate = 0.01;
constexpr double kMaxRate = 1e7;
constexpr int64_t kMaxMTime = (int64_t)1 << 62;
constexpr int64_t kMaxStamps = INT32_MAX;

inline bool IsValidRate(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

/* ---- little-endian access ---- */

inline uint32_t GetU32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t GetU64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline int64_t GetI64(const uint8_t *p) { return (int64_t)GetU64(p); }
inline double GetF64(const uint8_t *p)
{
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline GUID GetGuid(const uint8_t *p)
{
    GUID g;
    std::memcpy(&g, p, 16);
    return g;
}
inline void PutU32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }
inline void PutU64(std::string &out, uint64_t v) { out.append(reinterpret_cast<const char *>(&v), 8); }
inline void PutF64(std::string &out, double v) { out.append(reinterpret_cast<const char *>(&v), 8); }
inline void PutGuid(std::string &out, const GUID &g) { out.append(reinterpret_cast<const char *>(&g), 16); }

/* ---- time model of one channel timer ---- */

struct SyncPoint {
    int64_t mtime;  /* MTime of the range's first sample */
    int64_t first;  /* stamp of the range's first sample */
    int64_t count;  /* samples in the range, at least 1 */
};

/* 100-ns units from a range's first sample to its n-th (n >= 0). */
int64_t SampleOffset(int64_t n, double rate);

struct TimerModel {
    double rate = 0;
    int64_t total = 0;               /* stamps 0 .. total - 1 */
    std::vector<SyncPoint> ranges;   /* in order, stamps contiguous */

    /* MTime of a recorded stamp (0 <= stamp < total). */
    int64_t MTimeOf(int64_t stamp) const;
    /* MTime of a range's last sample. */
    int64_t LastMTime(size_t range) const { return ranges[range].mtime + SampleOffset(ranges[range].count - 1, rate); }
    /* The stamp for an MTime; S_OK inside a range, S_FALSE when clamped
     * (before, between or after the ranges, or nothing recorded). */
    HRESULT StampOf(int64_t mtime, LONG *pStamp) const;
};

/* ---- parsed files ---- */

struct ErdBlock {
    int64_t first = 0;   /* first stamp (samples) or first point index (points) */
    uint32_t count = 0;  /* values or points */
    uint64_t offset = 0; /* byte offset in the file */
};
struct ErdChannel {
    uint32_t kind = 0;   /* 0 when the index has no block of the channel */
    int64_t total = 0;   /* values or points over all blocks */
    std::vector<ErdBlock> blocks;
};
struct ErdContents {
    std::vector<ErdChannel> channels;
};
HRESULT ParseErd(const uint8_t *data, size_t size, ErdContents &out);

struct EtcBox {
    GUID type{};
    std::string name;
};
struct EtcChannel {
    uint32_t kind = 0;
    uint32_t box = 0;
    GUID waveType{};
    double rate = 0;
    uint32_t timer = 0;
    std::string label;
};
struct EtcContents {
    TIME_ZONE_INFORMATION zone{};
    std::vector<EtcBox> boxes;
    std::vector<EtcChannel> channels;
    std::vector<MTimeRange> ranges;
};
HRESULT ParseEtc(const uint8_t *data, size_t size, EtcContents &out);

struct SncContents {
    std::vector<TimerModel> timers;
    size_t rangeCount = 0;
};
HRESULT ParseSnc(const uint8_t *data, size_t size, SncContents &out);

/* The three files belong together; NV_E_STUDY_MISMATCH when not. The ".erd"
 * bytes are needed to check point stamps. */
HRESULT CheckStudy(const EtcContents &etc, const SncContents &snc, const ErdContents &erd, const uint8_t *erdData);

/* Serialisers used by the writer (the ".erd" is streamed by the writer). */
std::string BuildEtc(const EtcContents &etc);
std::string BuildSnc(const SncContents &snc);
void AppendErdHeader(std::string &out, uint32_t channels, uint64_t indexOffset, uint64_t indexCount);
void AppendErdEntry(std::string &out, uint32_t channel, uint32_t kind, uint32_t first, uint32_t count,
                    uint64_t offset);

} // namespace nvds

#endif /* NV_DATASTORE_STUDYFILES_H */
