// The floor of streaming a study: mapping, channel choice and the block loop.
#include "FloorStudy.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The wave types the study source streams.
const GUID kStreamedTypes[] = {
    {0x727D10C0, 0xEB04, 0x11D3, {0x88, 0xBB, 0x00, 0x10, 0x5A, 0xA8, 0x93, 0x90}}, // EEG
    {0x4D667ADA, 0x6EE4, 0x4B66, {0x84, 0xE7, 0x82, 0xF1, 0xE4, 0xAF, 0xD7, 0x86}}, // DC
    {0x8546FD95, 0xA82C, 0x41FE, {0xBD, 0x52, 0x13, 0x62, 0x22, 0xC2, 0xAE, 0x00}}, // O2
    {0x8896FE86, 0x6717, 0x48CE, {0x93, 0xF0, 0x5B, 0xE7, 0x73, 0x20, 0xFA, 0xC5}}, // PulseRate
    {0x0750C545, 0xE965, 0x42E4, {0xA0, 0x1E, 0xE8, 0x30, 0x74, 0xF4, 0xAB, 0xB9}}, // Position
};

bool IsStreamed(const GUID &type)
{
    return std::any_of(std::begin(kStreamedTypes), std::end(kStreamedTypes),
                       [&](const GUID &t) { return std::memcmp(&t, &type, sizeof type) == 0; });
}

} // namespace

CFloorStudy::~CFloorStudy()
{
    if (m_pErd)
        munmap(const_cast<uint8_t *>(m_pErd), m_erdSize);
}

bool CFloorStudy::Open(const std::string &base, std::string *pError)
{
    auto fail = [&](const std::string &what) {
        if (pError)
            *pError = what;
        return false;
    };
    std::ifstream etcFile(base + ".etc", std::ios::binary);
    if (!etcFile)
        return fail(base + ".etc: cannot be read");
    const std::vector<uint8_t> etcBytes{std::istreambuf_iterator<char>(etcFile), std::istreambuf_iterator<char>()};
    nvds::EtcContents etc;
    if (FAILED(nvds::ParseEtc(etcBytes.data(), etcBytes.size(), etc)))
        return fail(base + ".etc: not a channel directory");

    const int fd = open((base + ".erd").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
        if (fd >= 0)
            close(fd);
        return fail(base + ".erd: cannot be read");
    }
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return fail(base + ".erd: cannot be mapped");
    m_pErd = static_cast<const uint8_t *>(p);
    m_erdSize = static_cast<size_t>(st.st_size);
    madvise(p, m_erdSize, MADV_SEQUENTIAL);
    if (FAILED(nvds::ParseErd(m_pErd, m_erdSize, m_erd)) || m_erd.channels.size() != etc.channels.size())
        return fail(base + ".erd: not the values of " + base + ".etc");

    m_zone = etc.zone;
    for (size_t i = 0; i < etc.channels.size() && m_channels.size() < NV_WAVE_MAX_CHANNELS; ++i)
        if (etc.channels[i].kind == nvds::kChannelWave && IsStreamed(etc.channels[i].waveType))
            m_channels.push_back(CCursor{&m_erd.channels[i], 0, 0, etc.channels[i].waveType, etc.channels[i].rate});
    Rewind();
    return true;
}

void CFloorStudy::Rewind()
{
    for (CCursor &c : m_channels) {
        c.block = 0;
        c.inBlock = 0;
    }
    m_nextStamp = 0;
}

int32_t CFloorStudy::CopyValues(CCursor &cursor, int channel, int32_t n, NvWaveRecord *pRecords)
{
    int32_t done = 0;
    const std::vector<nvds::ErdBlock> &blocks = cursor.data->blocks;
    while (done < n && cursor.block < blocks.size()) {
        const nvds::ErdBlock &b = blocks[cursor.block];
        const int32_t take = static_cast<int32_t>(std::min<int64_t>(n - done, b.count - cursor.inBlock));
        const uint8_t *src = m_pErd + b.offset + static_cast<uint64_t>(cursor.inBlock) * 4;
        for (int32_t j = 0; j < take; ++j) {
            float value;
            std::memcpy(&value, src + static_cast<size_t>(j) * 4, sizeof value);
            pRecords[done + j].values[channel] = value;
        }
        done += take;
        cursor.inBlock += take;
        if (cursor.inBlock == b.count) {
            ++cursor.block;
            cursor.inBlock = 0;
        }
    }
    return done;
}

int32_t CFloorStudy::NextBlock(NvWaveSample *pSample)
{
    if (m_channels.empty())
        return pSample->recordCount = 0;
    int32_t n = NV_WAVE_MAX_RECORDS;
    for (int c = 0; c < Channels(); ++c)
        n = CopyValues(m_channels[static_cast<size_t>(c)], c, n, pSample->records);
    for (int32_t j = 0; j < n; ++j) {
        NvWaveRecord &record = pSample->records[j];
        record.sampleStamp = static_cast<int32_t>(m_nextStamp + j);
        record.timeZone = m_zone;
    }
    m_nextStamp += n;
    return pSample->recordCount = n;
}
