// Parsing and building the ".erd", ".etc" and ".snc" files, and the timer
// time model. Every size check is done in 64-bit (or wider) arithmetic
// before the bytes it guards are touched.
#include "StudyFiles.h"

#include <algorithm>
#include <cmath>

namespace nvds {

int64_t SampleOffset(int64_t n, double rate)
{
    // A whole rate R (the common case): n 10^7 / R rounded half away from
    // zero is (2 n 10^7 + R) / (2 R) in integers. The long double quotient
    // below gives the same number: n 10^7 is exact in it, the division is
    // rounded correctly and so never passes a half-integer (which are all
    // exact there at these sizes), and llround rounds halves away from zero.
    // Below 2^32, 2 n 10^7 + R stays inside 64 bits.
    constexpr int64_t kUnits = 10000000;
    constexpr int64_t kWholeLimit = (int64_t)1 << 32;
    if (rate >= 1 && rate <= kMaxRate && n > -kWholeLimit && n < kWholeLimit) {
        const int64_t whole = (int64_t)rate;
        if ((double)whole == rate) {
            const int64_t magnitude = (2 * (n < 0 ? -n : n) * kUnits + whole) / (2 * whole);
            return n < 0 ? -magnitude : magnitude;
        }
    }
    // n < 2^31 and rate >= 0.01 keep the result below 2^61.
    return (int64_t)std::llround((long double)n * 1e7L / (long double)rate);
}

int64_t TimerModel::MTimeOf(int64_t stamp) const
{
    auto it = std::upper_bound(ranges.begin(), ranges.end(), stamp,
                               [](int64_t s, const SyncPoint &r) { return s < r.first; });
    const SyncPoint &r = *(it - 1);
    return r.mtime + SampleOffset(stamp - r.first, rate);
}

HRESULT TimerModel::StampOf(int64_t mtime, LONG *pStamp) const
{
    if (ranges.empty()) {
        *pStamp = 0;
        return S_FALSE;
    }
    auto it = std::upper_bound(ranges.begin(), ranges.end(), mtime,
                               [](int64_t t, const SyncPoint &r) { return t < r.mtime; });
    if (it == ranges.begin()) {
        *pStamp = 0;
        return S_FALSE;
    }
    size_t index = (size_t)(it - ranges.begin()) - 1;
    const SyncPoint &r = ranges[index];
    if (mtime > LastMTime(index)) {
        *pStamp = index + 1 < ranges.size() ? (LONG)ranges[index + 1].first : (LONG)(total - 1);
        return S_FALSE;
    }
    long double estimate = std::floor((long double)(mtime - r.mtime) * (long double)rate / 1e7L);
    int64_t n = estimate < 0 ? 0 : estimate > (long double)(r.count - 1) ? r.count - 1 : (int64_t)estimate;
    while (n + 1 < r.count && r.mtime + SampleOffset(n + 1, rate) <= mtime)
        ++n;
    while (n > 0 && r.mtime + SampleOffset(n, rate) > mtime)
        --n;
    *pStamp = (LONG)(r.first + n);
    return S_OK;
}

// ---- .erd ----

HRESULT ParseErd(const uint8_t *data, size_t size, ErdContents &out)
{
    out = ErdContents{};
    if (data == nullptr || size < kErdHeaderSize)
        return NV_E_BAD_ERD_FILE;
    if (GetU32(data) != kErdMagic || GetU32(data + 4) != kVersion || GetU32(data + 12) != 0)
        return NV_E_BAD_ERD_FILE;
    uint64_t channelCount = GetU32(data + 8);
    uint64_t indexOffset = GetU64(data + 16);
    uint64_t indexCount = GetU64(data + 24);
    if (indexOffset < kErdHeaderSize || indexOffset > size)
        return NV_E_BAD_ERD_FILE;
    if (indexCount > (size - indexOffset) / kErdEntrySize || indexOffset + indexCount * kErdEntrySize != size)
        return NV_E_BAD_ERD_FILE;
    // Every channel has at least one entry or none; a huge channel count
    // with a tiny file is still only a count, but keep it bounded by the
    // file so the vector below cannot be made enormous by a header alone.
    if (channelCount > size)
        return NV_E_BAD_ERD_FILE;
    out.channels.resize(channelCount);
    const uint8_t *entry = data + indexOffset;
    for (uint64_t i = 0; i < indexCount; ++i, entry += kErdEntrySize) {
        uint32_t channel = GetU32(entry);
        uint32_t kind = GetU32(entry + 4);
        uint32_t first = GetU32(entry + 8);
        uint32_t count = GetU32(entry + 12);
        uint64_t offset = GetU64(entry + 16);
        if (channel >= channelCount || (kind != kBlockSamples && kind != kBlockPoints) || count == 0)
            return NV_E_BAD_ERD_FILE;
        uint64_t bytes = (uint64_t)count * (kind == kBlockSamples ? 4 : 8);
        if (offset < kErdHeaderSize || offset > indexOffset || bytes > indexOffset - offset)
            return NV_E_BAD_ERD_FILE;
        ErdChannel &ch = out.channels[channel];
        if (ch.kind != 0 && ch.kind != kind)
            return NV_E_BAD_ERD_FILE;
        ch.kind = kind;
        // Blocks of a channel follow each other without hole or overlap.
        if ((int64_t)first != ch.total || ch.total + count > kMaxStamps)
            return NV_E_BAD_ERD_FILE;
        ch.blocks.push_back(ErdBlock{ch.total, count, offset});
        ch.total += count;
    }
    // Points come in stamp order, with stamps from 0 on.
    for (const ErdChannel &ch : out.channels) {
        if (ch.kind != kBlockPoints)
            continue;
        int64_t previous = 0;
        for (const ErdBlock &b : ch.blocks) {
            const uint8_t *p = data + b.offset;
            for (uint32_t k = 0; k < b.count; ++k, p += 8) {
                int64_t stamp = (int32_t)GetU32(p);
                if (stamp < previous)
                    return NV_E_BAD_ERD_FILE;
                previous = stamp;
            }
        }
    }
    return S_OK;
}

void AppendErdHeader(std::string &out, uint32_t channels, uint64_t indexOffset, uint64_t indexCount)
{
    PutU32(out, kErdMagic);
    PutU32(out, kVersion);
    PutU32(out, channels);
    PutU32(out, 0);
    PutU64(out, indexOffset);
    PutU64(out, indexCount);
}

void AppendErdEntry(std::string &out, uint32_t channel, uint32_t kind, uint32_t first, uint32_t count,
                    uint64_t offset)
{
    PutU32(out, channel);
    PutU32(out, kind);
    PutU32(out, first);
    PutU32(out, count);
    PutU64(out, offset);
}

// ---- .etc ----

namespace {

void GetZone(const uint8_t *p, TIME_ZONE_INFORMATION &z)
{
    // Field by field, so the layout is the file's and not the compiler's.
    auto u16 = [&](size_t off) { return (uint16_t)(p[off] | (p[off + 1] << 8)); };
    auto sys = [&](size_t off, SYSTEMTIME &t) {
        t.wYear = u16(off);
        t.wMonth = u16(off + 2);
        t.wDayOfWeek = u16(off + 4);
        t.wDay = u16(off + 6);
        t.wHour = u16(off + 8);
        t.wMinute = u16(off + 10);
        t.wSecond = u16(off + 12);
        t.wMilliseconds = u16(off + 14);
    };
    z.Bias = (LONG)GetU32(p);
    for (int i = 0; i < 32; ++i)
        z.StandardName[i] = u16(4 + 2 * i);
    sys(68, z.StandardDate);
    z.StandardBias = (LONG)GetU32(p + 84);
    for (int i = 0; i < 32; ++i)
        z.DaylightName[i] = u16(88 + 2 * i);
    sys(152, z.DaylightDate);
    z.DaylightBias = (LONG)GetU32(p + 168);
}

void PutZone(std::string &out, const TIME_ZONE_INFORMATION &z)
{
    auto u16 = [&](uint16_t v) {
        out.push_back((char)(v & 0xFF));
        out.push_back((char)(v >> 8));
    };
    auto sys = [&](const SYSTEMTIME &t) {
        for (WORD w : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
            u16(w);
    };
    PutU32(out, (uint32_t)z.Bias);
    for (int i = 0; i < 32; ++i)
        u16(z.StandardName[i]);
    sys(z.StandardDate);
    PutU32(out, (uint32_t)z.StandardBias);
    for (int i = 0; i < 32; ++i)
        u16(z.DaylightName[i]);
    sys(z.DaylightDate);
    PutU32(out, (uint32_t)z.DaylightBias);
}

bool GetString(const uint8_t *strings, uint64_t stringsSize, const uint8_t *rec, std::string &out)
{
    uint64_t offset = GetU32(rec);
    uint64_t length = GetU32(rec + 4);
    if (offset > stringsSize || length > stringsSize - offset)
        return false;
    out.assign(reinterpret_cast<const char *>(strings + offset), (size_t)length);
    return true;
}

} // namespace

HRESULT ParseEtc(const uint8_t *data, size_t size, EtcContents &out)
{
    out = EtcContents{};
    if (data == nullptr || size < kEtcHeaderSize)
        return NV_E_BAD_ETC_FILE;
    if (GetU32(data) != kEtcMagic || GetU32(data + 4) != kVersion)
        return NV_E_BAD_ETC_FILE;
    uint64_t boxCount = GetU32(data + 8);
    uint64_t channelCount = GetU32(data + 12);
    uint64_t rangeCount = GetU32(data + 16);
    uint64_t stringsSize = GetU32(data + 20);
    // Each term is below 2^38, so the sum cannot overflow.
    uint64_t expected = kEtcHeaderSize + boxCount * kEtcBoxSize + channelCount * kEtcChannelSize +
                        rangeCount * kEtcRangeSize + stringsSize;
    if (expected != size)
        return NV_E_BAD_ETC_FILE;
    GetZone(data + 24, out.zone);

    const uint8_t *boxes = data + kEtcHeaderSize;
    const uint8_t *channels = boxes + boxCount * kEtcBoxSize;
    const uint8_t *ranges = channels + channelCount * kEtcChannelSize;
    const uint8_t *strings = ranges + rangeCount * kEtcRangeSize;

    out.boxes.resize(boxCount);
    for (uint64_t i = 0; i < boxCount; ++i) {
        const uint8_t *rec = boxes + i * kEtcBoxSize;
        out.boxes[i].type = GetGuid(rec);
        if (!GetString(strings, stringsSize, rec + 16, out.boxes[i].name))
            return NV_E_BAD_ETC_FILE;
    }
    out.channels.resize(channelCount);
    for (uint64_t i = 0; i < channelCount; ++i) {
        const uint8_t *rec = channels + i * kEtcChannelSize;
        EtcChannel &ch = out.channels[i];
        ch.kind = GetU32(rec);
        ch.box = GetU32(rec + 4);
        ch.waveType = GetGuid(rec + 8);
        ch.rate = GetF64(rec + 24);
        ch.timer = GetU32(rec + 32);
        if ((ch.kind != kChannelWave && ch.kind != kChannelPoint) || ch.box >= boxCount || !IsValidRate(ch.rate) ||
            GetU32(rec + 44) != 0)
            return NV_E_BAD_ETC_FILE;
        if (!GetString(strings, stringsSize, rec + 36, ch.label))
            return NV_E_BAD_ETC_FILE;
    }
    out.ranges.resize(rangeCount);
    for (uint64_t i = 0; i < rangeCount; ++i) {
        const uint8_t *rec = ranges + i * kEtcRangeSize;
        MTimeRange &r = out.ranges[i];
        r.start = GetI64(rec);
        r.end = GetI64(rec + 8);
        if (r.start < 1 || r.end < r.start || r.end > kMaxMTime)
            return NV_E_BAD_ETC_FILE;
        if (i > 0 && r.start <= out.ranges[i - 1].end)
            return NV_E_BAD_ETC_FILE;
    }
    return S_OK;
}

std::string BuildEtc(const EtcContents &etc)
{
    std::string strings;
    auto putString = [&](std::string &out, const std::string &s) {
        PutU32(out, (uint32_t)strings.size());
        PutU32(out, (uint32_t)s.size());
        strings += s;
    };
    std::string body;
    for (const EtcBox &b : etc.boxes) {
        PutGuid(body, b.type);
        putString(body, b.name);
    }
    for (const EtcChannel &c : etc.channels) {
        PutU32(body, c.kind);
        PutU32(body, c.box);
        PutGuid(body, c.waveType);
        PutF64(body, c.rate);
        PutU32(body, c.timer);
        putString(body, c.label);
        PutU32(body, 0);
    }
    for (const MTimeRange &r : etc.ranges) {
        PutU64(body, (uint64_t)r.start);
        PutU64(body, (uint64_t)r.end);
    }
    std::string out;
    PutU32(out, kEtcMagic);
    PutU32(out, kVersion);
    PutU32(out, (uint32_t)etc.boxes.size());
    PutU32(out, (uint32_t)etc.channels.size());
    PutU32(out, (uint32_t)etc.ranges.size());
    PutU32(out, (uint32_t)strings.size());
    PutZone(out, etc.zone);
    out += body;
    out += strings;
    return out;
}

// ---- .snc ----

HRESULT ParseSnc(const uint8_t *data, size_t size, SncContents &out)
{
    out = SncContents{};
    if (data == nullptr || size < kSncHeaderSize)
        return NV_E_BAD_SNC_FILE;
    if (GetU32(data) != kSncMagic || GetU32(data + 4) != kVersion)
        return NV_E_BAD_SNC_FILE;
    uint64_t timerCount = GetU32(data + 8);
    uint64_t rangeCount = GetU32(data + 12);
    if (timerCount == 0 && rangeCount != 0)
        return NV_E_BAD_SNC_FILE;
    uint64_t room = (size - kSncHeaderSize) / kSncTimerSize;
    if (timerCount > room)
        return NV_E_BAD_SNC_FILE;
    uint64_t pointRoom = (size - kSncHeaderSize - timerCount * kSncTimerSize) / kSncPointSize;
    if (timerCount != 0 && rangeCount > pointRoom / timerCount)
        return NV_E_BAD_SNC_FILE;
    if (kSncHeaderSize + timerCount * kSncTimerSize + timerCount * rangeCount * kSncPointSize != size)
        return NV_E_BAD_SNC_FILE;

    out.rangeCount = rangeCount;
    out.timers.resize(timerCount);
    const uint8_t *points = data + kSncHeaderSize + timerCount * kSncTimerSize;
    for (uint64_t t = 0; t < timerCount; ++t) {
        const uint8_t *rec = data + kSncHeaderSize + t * kSncTimerSize;
        TimerModel &timer = out.timers[t];
        timer.rate = GetF64(rec);
        int64_t total = GetU32(rec + 8);
        if (!IsValidRate(timer.rate) || total > kMaxStamps || GetU32(rec + 12) != 0)
            return NV_E_BAD_SNC_FILE;
        timer.ranges.resize(rangeCount);
        int64_t next = 0;
        for (uint64_t r = 0; r < rangeCount; ++r) {
            const uint8_t *p = points + (t * rangeCount + r) * kSncPointSize;
            SyncPoint &s = timer.ranges[r];
            s.mtime = GetI64(p);
            s.first = GetU32(p + 8);
            s.count = GetU32(p + 12);
            if (s.mtime < 1 || s.mtime > kMaxMTime || s.first != next || s.count < 1 || next + s.count > total)
                return NV_E_BAD_SNC_FILE;
            next += s.count;
            // The range's last sample must lie before the next range starts
            // (checked once the next start is known) and within the limit.
            if (timer.LastMTime(r) > kMaxMTime)
                return NV_E_BAD_SNC_FILE;
            if (r > 0 && s.mtime <= timer.LastMTime(r - 1))
                return NV_E_BAD_SNC_FILE;
        }
        if (next != total)
            return NV_E_BAD_SNC_FILE;
        timer.total = total;
    }
    return S_OK;
}

std::string BuildSnc(const SncContents &snc)
{
    std::string out;
    PutU32(out, kSncMagic);
    PutU32(out, kVersion);
    PutU32(out, (uint32_t)snc.timers.size());
    PutU32(out, (uint32_t)snc.rangeCount);
    for (const TimerModel &t : snc.timers) {
        PutF64(out, t.rate);
        PutU32(out, (uint32_t)t.total);
        PutU32(out, 0);
    }
    for (const TimerModel &t : snc.timers)
        for (const SyncPoint &s : t.ranges) {
            PutU64(out, (uint64_t)s.mtime);
            PutU32(out, (uint32_t)s.first);
            PutU32(out, (uint32_t)s.count);
        }
    return out;
}

// ---- the files together ----

HRESULT CheckStudy(const EtcContents &etc, const SncContents &snc, const ErdContents &erd, const uint8_t *erdData)
{
    if (etc.ranges.size() != snc.rangeCount || erd.channels.size() != etc.channels.size())
        return NV_E_STUDY_MISMATCH;
    for (size_t r = 0; r < etc.ranges.size(); ++r) {
        int64_t end = 0;
        for (const TimerModel &t : snc.timers) {
            if (t.ranges[r].mtime != etc.ranges[r].start)
                return NV_E_STUDY_MISMATCH;
            end = std::max(end, t.LastMTime(r));
        }
        if (end != etc.ranges[r].end)
            return NV_E_STUDY_MISMATCH;
    }
    for (size_t c = 0; c < etc.channels.size(); ++c) {
        const EtcChannel &ch = etc.channels[c];
        if (ch.timer >= snc.timers.size() || snc.timers[ch.timer].rate != ch.rate)
            return NV_E_STUDY_MISMATCH;
        const TimerModel &timer = snc.timers[ch.timer];
        const ErdChannel &data = erd.channels[c];
        if (ch.kind == kChannelWave) {
            if (data.total != timer.total || (data.total != 0 && data.kind != kBlockSamples))
                return NV_E_STUDY_MISMATCH;
        } else {
            if (data.kind == kBlockSamples)
                return NV_E_STUDY_MISMATCH;
            // Points are in stamp order, so the last one is the largest.
            if (!data.blocks.empty()) {
                const ErdBlock &b = data.blocks.back();
                int64_t last = (int32_t)GetU32(erdData + b.offset + (uint64_t)(b.count - 1) * 8);
                if (last >= timer.total)
                    return NV_E_STUDY_MISMATCH;
            }
        }
    }
    return S_OK;
}

} // namespace nvds
