// The data store's COM objects: the store, the channel directory and its
// channels, the channel boxes, the store header and the channel timers.
// No method lets an exception out: allocation failures become E_OUTOFMEMORY.
#include "DataStore.h"

#include "StudyFiles.h"

#include <StudyHeaderFormat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nvds {

std::atomic<long> g_moduleRefs{0};

namespace {

// ---- the open study ----

// Below this a study's values are read ahead without the advice.
constexpr size_t kSequentialAdviceBytes = 4u << 20;
// A values file up to this size is read into memory whole rather than
// mapped: mapping and unmapping it would change the process's memory map,
// which every other thread of the process waits behind (a night of EDF
// channels at 1/s is a few hundred KiB).
constexpr size_t kReadWholeBytes = 512u << 10;

struct CStudy {
    EtcContents etc;
    SncContents snc;
    ErdContents erd;
    const uint8_t *erdData = nullptr;
    size_t erdSize = 0;
    bool erdMapped = false;                // erdData maps the file; else it is erdCopy's
    std::unique_ptr<uint8_t[]> erdCopy;
    std::atomic<bool> closed{false};

    ~CStudy()
    {
        if (erdMapped)
            munmap(const_cast<uint8_t *>(erdData), erdSize);
    }
};
using StudyRef = std::shared_ptr<CStudy>;

HRESULT HresultFromOpenErrno(int error)
{
    switch (error) {
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case EMFILE:
    case ENFILE:
        return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return STG_E_READFAULT;
    }
}

// An open file descriptor that closes itself.
class CFile
{
public:
    ~CFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    HRESULT Open(const std::string &path)
    {
        // Non-blocking, so a FIFO in a file's place is refused below
        // instead of waiting for a writer; regular files ignore the flag.
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0)
            return HresultFromOpenErrno(errno);
        struct stat st;
        if (fstat(m_fd, &st) != 0)
            return HresultFromOpenErrno(errno);
        if (!S_ISREG(st.st_mode))
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        m_size = (uint64_t)st.st_size;
        return S_OK;
    }
    // Reads up to n bytes from the start; the number read, or -1.
    ssize_t ReadStart(void *buffer, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t got = pread(m_fd, static_cast<char *>(buffer) + done, n - done, (off_t)done);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (got == 0)
                break;
            done += (size_t)got;
        }
        return (ssize_t)done;
    }
    int Fd() const { return m_fd; }
    uint64_t Size() const { return m_size; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

// The whole of a small file (".etc", ".snc").
HRESULT ReadWholeFile(const std::string &path, std::vector<uint8_t> &bytes)
{
    CFile file;
    HRESULT hr = file.Open(path);
    if (FAILED(hr))
        return hr;
    if (file.Size() > (uint64_t)SIZE_MAX / 2)
        return E_OUTOFMEMORY;
    bytes.resize((size_t)file.Size());
    ssize_t got = file.ReadStart(bytes.data(), bytes.size());
    if (got < 0)
        return STG_E_READFAULT;
    bytes.resize((size_t)got); // a file that shrank meanwhile is parsed as it is
    return S_OK;
}

std::string Utf8FromBstr(BSTR text)
{
    UINT length = SysStringLen(text);
    if (length == 0)
        return std::string();
    int bytes = WideCharToMultiByte(CP_ACP, 0, text, (int)length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out((size_t)bytes, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, (int)length, out.data(), bytes, nullptr, nullptr);
    return out;
}

HRESULT BstrFromUtf8(const std::string &text, BSTR *pOut)
{
    if (pOut == nullptr)
        return E_POINTER;
    *pOut = nullptr;
    std::u16string wide;
    if (!text.empty()) {
        int n = MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), nullptr, 0);
        if (n > 0) {
            wide.resize((size_t)n);
            MultiByteToWideChar(CP_ACP, 0, text.data(), (int)text.size(), wide.data(), n);
        }
    }
    *pOut = SysAllocStringLen(wide.data(), (UINT)wide.size());
    return *pOut ? S_OK : E_OUTOFMEMORY;
}

// ---- COM plumbing ----

// Reference counting shared by every object; Derived answers QueryInterface
// through Find(riid), giving the interface pointer or null.
template <typename Derived> class CObject
{
public:
    CObject() { ++g_moduleRefs; }
    virtual ~CObject() { --g_moduleRefs; }

    HRESULT Query(REFIID riid, void **ppv)
    {
        if (ppv == nullptr)
            return E_POINTER;
        IUnknown *p = static_cast<Derived *>(this)->Find(riid);
        *ppv = p;
        if (p == nullptr)
            return E_NOINTERFACE;
        p->AddRef();
        return S_OK;
    }
    ULONG Add() { return (ULONG)++m_refs; }
    ULONG Rel()
    {
        long n = --m_refs;
        if (n == 0)
            delete static_cast<Derived *>(this);
        return (ULONG)n;
    }

private:
    std::atomic<long> m_refs{1};
};

#define NV_IMPLEMENT_IUNKNOWN                                                                \
    HRESULT QueryInterface(REFIID riid, void **ppv) override { return this->Query(riid, ppv); } \
    ULONG AddRef() override { return this->Add(); }                                             \
    ULONG Release() override { return this->Rel(); }

// Hands a new object out for riid and drops the creator's reference.
template <typename T> HRESULT HandOut(T *p, REFIID riid, void **ppv)
{
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}

// An enumerator over a fixed list. Interface elements are held with a
// reference each and AddRef'ed when handed out.
template <typename Interface, typename Element>
class CEnum : public Interface, public CObject<CEnum<Interface, Element>>
{
public:
    static constexpr bool kIsInterface = std::is_pointer_v<Element>;

    CEnum(StudyRef study, std::vector<Element> items, const IID &iid)
        : m_study(std::move(study)), m_items(std::move(items)), m_iid(iid)
    {
    }
    ~CEnum() override
    {
        if constexpr (kIsInterface)
            for (Element p : m_items)
                p->Release();
    }
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == m_iid) ? static_cast<Interface *>(this) : nullptr;
    }

    HRESULT raw_Next(ULONG celt, Element *pElements, ULONG *pFetched) override
    {
        if (pFetched)
            *pFetched = 0;
        if (pElements == nullptr || (pFetched == nullptr && celt != 1))
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        ULONG n = 0;
        while (n < celt && m_next < m_items.size()) {
            Element e = m_items[m_next++];
            if constexpr (kIsInterface)
                e->AddRef();
            pElements[n++] = e;
        }
        if (pFetched)
            *pFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT raw_Skip(ULONG celt) override
    {
        size_t left = m_items.size() - m_next;
        m_next += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT raw_Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT raw_Clone(Interface **ppEnum) override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = nullptr;
        try {
            // References are taken once the copy exists, so a failed
            // allocation leaves none behind.
            CEnum *p = new CEnum(m_study, m_items, m_iid);
            if constexpr (kIsInterface)
                for (Element e : p->m_items)
                    e->AddRef();
            p->m_next = m_next;
            *ppEnum = p;
            return S_OK;
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
    }

private:
    StudyRef m_study;
    std::vector<Element> m_items;
    IID m_iid;
    size_t m_next = 0;
};

// Makes an enumerator of objects made by make(i) for i in 0..n-1.
template <typename EnumInterface, typename Element, typename Make>
HRESULT MakeObjectEnum(const StudyRef &study, size_t n, Make make, const IID &iid, EnumInterface **ppEnum)
{
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = nullptr;
    if (study->closed)
        return NV_E_STORE_NOT_OPEN;
    std::vector<Element> items;
    try {
        items.reserve(n);
        for (size_t i = 0; i < n; ++i)
            items.push_back(make(i));
        *ppEnum = new CEnum<EnumInterface, Element>(study, std::move(items), iid);
        return S_OK;
    } catch (const std::bad_alloc &) {
        for (Element p : items)
            p->Release();
        return E_OUTOFMEMORY;
    }
}

// ---- channels ----

// Writes one StampedValue as three 8-byte stores: stamp and zeros, zeros,
// value and zeros. (Building it in a temporary first makes the compiler
// reload it whole from smaller stores, which stalls.)
inline void PutValue(StampedValue *pOut, uint32_t stamp, uint32_t valueBits)
{
    static_assert(offsetof(StampedValue, value) == 16 && sizeof(StampedValue) == 24, "StampedValue layout");
    const uint64_t head = stamp, middle = 0, tail = valueBits;
    char *p = reinterpret_cast<char *>(pOut);
    std::memcpy(p, &head, 8);
    std::memcpy(p + 8, &middle, 8);
    std::memcpy(p + 16, &tail, 8);
}

// Consecutive wave values from n 4-byte values at src, the first with
// stamp: the same bytes as PutValue for each, written two values (48 bytes)
// at a time as three 16-byte stores, half the stores of value by value.
inline void PutWaveValues(StampedValue *pOut, uint32_t stamp, const uint8_t *src, int64_t n)
{
    typedef uint64_t Words __attribute__((vector_size(16)));
    char *p = reinterpret_cast<char *>(pOut);
    int64_t i = 0;
    for (; i + 2 <= n; i += 2, p += 2 * sizeof(StampedValue)) {
        const uint64_t first = (uint32_t)(stamp + (uint32_t)i), second = (uint32_t)(stamp + (uint32_t)i + 1);
        const Words a = {first, 0}, b = {GetU32(src + i * 4), second}, c = {0, GetU32(src + i * 4 + 4)};
        std::memcpy(p, &a, 16);
        std::memcpy(p + 16, &b, 16);
        std::memcpy(p + 32, &c, 16);
    }
    if (i < n)
        PutValue(pOut + i, stamp + (uint32_t)i, GetU32(src + i * 4));
}

class CChannel : public INvChannel,
                 public INvWaveChannel,
                 public INvPointChannel,
                 public INvChannelDescription,
                 public IReadNvLegacyChannel,
                 public IReadNvPointChannel,
                 public CObject<CChannel>
{
public:
    CChannel(StudyRef study, size_t index)
        : m_study(std::move(study)), m_index(index), m_info(m_study->etc.channels[index]),
          m_data(m_study->erd.channels[index]), m_timer(m_study->snc.timers[m_info.timer])
    {
    }
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        bool wave = m_info.kind == kChannelWave;
        if (riid == IID_IUnknown || riid == IID_INvChannel)
            return static_cast<INvChannel *>(this);
        if (riid == IID_INvWaveChannel && wave)
            return static_cast<INvWaveChannel *>(this);
        if (riid == IID_INvPointChannel && !wave)
            return static_cast<INvPointChannel *>(this);
        if (riid == IID_IReadNvPointChannel && !wave)
            return static_cast<IReadNvPointChannel *>(this);
        if (riid == IID_INvChannelDescription)
            return static_cast<INvChannelDescription *>(this);
        if (riid == IID_IReadNvLegacyChannel)
            return static_cast<IReadNvLegacyChannel *>(this);
        return nullptr;
    }

    // INvChannel
    HRESULT raw_get_ChannelType(GUID *pType) override
    {
        if (pType == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pType = m_info.kind == kChannelWave ? NV_CHANNELTYPE_WAVE : NV_CHANNELTYPE_POINT;
        return S_OK;
    }
    // INvWaveChannel
    HRESULT raw_get_WaveType(GUID *pType) override
    {
        if (pType == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pType = m_info.waveType;
        return S_OK;
    }
    // INvWaveChannel and INvPointChannel share this slot's meaning.
    HRESULT raw_get_SamplingFreq(double *pRate) override
    {
        if (pRate == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pRate = m_info.rate;
        return S_OK;
    }
    // INvPointChannel
    HRESULT raw_get_PointCount(LONG *pCount) override
    {
        if (pCount == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pCount = (LONG)m_data.total;
        return S_OK;
    }
    // INvChannelDescription
    HRESULT raw_get_ChannelIndex(LONG *pIndex) override
    {
        if (pIndex == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pIndex = (LONG)m_index;
        return S_OK;
    }
    HRESULT raw_get_BoxIndex(LONG *pIndex) override
    {
        if (pIndex == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pIndex = (LONG)m_info.box;
        return S_OK;
    }
    HRESULT raw_get_Label(BSTR *pLabel) override
    {
        if (pLabel == nullptr)
            return E_POINTER;
        *pLabel = nullptr;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        try {
            return BstrFromUtf8(m_info.label, pLabel);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
    }

    // IReadNvLegacyChannel
    HRESULT raw_EnumMTimeRanges(IEnumMTimeRanges **ppEnum) override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = nullptr;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        try {
            std::vector<MTimeRange> ranges;
            ranges.reserve(m_timer.ranges.size());
            for (size_t r = 0; r < m_timer.ranges.size(); ++r)
                ranges.push_back(MTimeRange{m_timer.ranges[r].mtime, m_timer.LastMTime(r)});
            *ppEnum = new CEnum<IEnumMTimeRanges, MTimeRange>(m_study, std::move(ranges), IID_IEnumMTimeRanges);
            return S_OK;
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT raw_SeekToReadStamp(LONG stamp) override
    {
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        if (stamp < 0 || stamp > m_timer.total)
            return E_INVALIDARG;
        ReleaseFinishedBlocks();
        if (m_info.kind == kChannelWave) {
            m_position = stamp;
            m_block = FindBlock(stamp);
        } else {
            m_position = FirstPointAtOrAfter(stamp);
            m_block = FindBlock(m_position);
        }
        return S_OK;
    }
    HRESULT raw_ReadStampedValues(LONG count, StampedValue *pValues, LONG *pRead) override
    {
        if (pRead)
            *pRead = 0;
        if (count < 0)
            return E_INVALIDARG;
        if (pValues == nullptr && count > 0)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        LONG done = 0;
        const std::vector<ErdBlock> &blocks = m_data.blocks;
        const uint8_t *base = m_study->erdData;
        bool wave = m_info.kind == kChannelWave;
        while (done < count && m_block < blocks.size()) {
            const ErdBlock &b = blocks[m_block];
            int64_t inBlock = m_position - b.first;
            int64_t take = std::min<int64_t>(count - done, (int64_t)b.count - inBlock);
            StampedValue *out = pValues + done;
            if (wave) {
                PutWaveValues(out, (uint32_t)m_position, base + b.offset + (uint64_t)inBlock * 4, take);
            } else {
                const uint8_t *src = base + b.offset + (uint64_t)inBlock * 8;
                for (int64_t i = 0; i < take; ++i)
                    PutValue(out + i, GetU32(src + i * 8), GetU32(src + i * 8 + 4));
            }
            done += (LONG)take;
            m_position += take;
            if (blocks.size() <= kReleaseBlocks)
                ReleaseReadWindows(b, (uint64_t)(m_position - b.first) * (wave ? 4 : 8));
            if (m_position == b.first + (int64_t)b.count) {
                if (m_releaseFirst == kNoBlock)
                    m_releaseFirst = m_block;
                ++m_block;
                if (m_block - m_releaseFirst >= kReleaseBlocks ||
                    (m_block == blocks.size() && blocks.size() > kReleaseBlocks))
                    ReleaseFinishedBlocks();
            }
        }
        if (pRead)
            *pRead = done;
        return done == count ? S_OK : S_FALSE;
    }

    // IReadNvPointChannel
    HRESULT raw_GetPoint(LONG index, StampedValue *pPoint) override
    {
        if (pPoint == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        if (index < 0 || index >= m_data.total)
            return E_INVALIDARG;
        StampedValue v{};
        v.stamp = PointStamp(index);
        std::memcpy(&v.value, PointBytes(index) + 4, 4);
        *pPoint = v;
        return S_OK;
    }
    HRESULT raw_FindPoint(LONG stamp, LONG *pIndex) override
    {
        if (pIndex == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pIndex = (LONG)FirstPointAtOrAfter(stamp);
        return S_OK;
    }

private:
    // The block holding stamp (or point index) pos; the block count at the end.
    size_t FindBlock(int64_t pos) const
    {
        const std::vector<ErdBlock> &blocks = m_data.blocks;
        auto it = std::upper_bound(blocks.begin(), blocks.end(), pos,
                                   [](int64_t p, const ErdBlock &b) { return p < b.first; });
        if (it == blocks.begin())
            return blocks.size();
        size_t i = (size_t)(it - blocks.begin()) - 1;
        return pos < blocks[i].first + (int64_t)blocks[i].count ? i : blocks.size();
    }
    const uint8_t *PointBytes(int64_t index) const
    {
        const ErdBlock &b = m_data.blocks[FindBlock(index)];
        return m_study->erdData + b.offset + (uint64_t)(index - b.first) * 8;
    }
    LONG PointStamp(int64_t index) const
    {
        LONG s;
        std::memcpy(&s, PointBytes(index), 4);
        return s;
    }
    int64_t FirstPointAtOrAfter(int64_t stamp) const
    {
        int64_t lo = 0, hi = m_data.total;
        while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (PointStamp(mid) < stamp)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    // Blocks read to their end leave the process's resident set: the pages
    // stay in the page cache and come back if read again. So memory does not
    // grow with the length of the study. They go a few blocks at a time:
    // each release makes the kernel flush the page tables of every thread
    // of the process, which a graph streaming beside this one pays for.
    static constexpr size_t kNoBlock = SIZE_MAX;
    static constexpr size_t kReleaseBlocks = 4;
    // A channel of no more blocks than that (a night at a low rate from a
    // writer of blocks of 65,536 values at every rate is one or two) lets go
    // of its pages within the block as it reads instead:
    // each time the whole windows behind the read position reach
    // kReleaseBytes, those. A file read whole into memory (not mapped) has
    // nothing to let go.
    static constexpr uint64_t kReleaseBytes = 128 * 1024;
    void ReleaseReadWindows(const ErdBlock &b, uint64_t readInBlock)
    {
        if (!m_study->erdMapped)
            return;
        static const uint64_t window = std::max<uint64_t>((uint64_t)sysconf(_SC_PAGESIZE), 64 * 1024);
        const uint64_t begin = std::max<uint64_t>(m_releasedTo, b.offset) / window * window;
        const uint64_t end = (b.offset + readInBlock) / window * window;
        if (end < begin + kReleaseBytes)
            return;
        madvise(const_cast<uint8_t *>(m_study->erdData) + begin, end - begin, MADV_DONTNEED);
        m_releasedTo = end;
    }
    void ReleaseFinishedBlocks()
    {
        if (m_releaseFirst == kNoBlock || m_releaseFirst >= m_block || !m_study->erdMapped)
            return;
        const std::vector<ErdBlock> &blocks = m_data.blocks;
        const uint64_t elementSize = m_info.kind == kChannelWave ? 4 : 8;
        const ErdBlock &last = blocks[m_block - 1];
        ReleasePages(blocks[m_releaseFirst].offset, last.offset + last.count * elementSize,
                     m_block < blocks.size() ? &blocks[m_block] : nullptr);
        m_releaseFirst = kNoBlock;
    }
    void ReleasePages(uint64_t from, uint64_t to, const ErdBlock *pNext) const
    {
        static const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
        // A fault maps the cached pages of the aligned window around it
        // (64 KiB on Linux), so the neighbouring blocks' pages of that
        // window came in with these blocks', also those of channels that are
        // never read: release the whole windows, or they stay resident and
        // the resident set grows with the study. Only the start of this
        // channel's next block, about to be read, is kept. A page dropped
        // too early is only faulted in again from the cache.
        static const uint64_t window = std::max<uint64_t>(page, 64 * 1024);
        uint64_t begin = from / window * window;
        uint64_t end = std::min<uint64_t>((to + window - 1) / window * window,
                                          (m_study->erdSize + page - 1) / page * page);
        if (pNext && pNext->offset >= to && pNext->offset < end)
            end = std::max<uint64_t>((to + page - 1) / page * page, pNext->offset / page * page);
        if (end > begin)
            madvise(const_cast<uint8_t *>(m_study->erdData) + begin, end - begin, MADV_DONTNEED);
    }

    StudyRef m_study;
    size_t m_index;
    const EtcChannel &m_info;
    const ErdChannel &m_data;
    const TimerModel &m_timer;
    int64_t m_position = 0; // stamp (wave) or point index (point) of the next read
    size_t m_block = 0;
    size_t m_releaseFirst = kNoBlock; // the first block read to its end and not released
    uint64_t m_releasedTo = 0;        // file offset below which a small channel's read pages are let go
};

// ---- the directories ----

class CChannelDirectory : public INvChannelDirectory, public CObject<CChannelDirectory>
{
public:
    explicit CChannelDirectory(StudyRef study) : m_study(std::move(study)) {}
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvChannelDirectory) ? static_cast<INvChannelDirectory *>(this)
                                                                         : nullptr;
    }
    HRESULT raw_get_StartMTime(LONGLONG *pStart) override
    {
        if (pStart == nullptr)
            return E_POINTER;
        *pStart = 0;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        if (m_study->etc.ranges.empty())
            return S_FALSE;
        *pStart = m_study->etc.ranges.front().start;
        return S_OK;
    }
    HRESULT raw_EnumAllChannels(IEnumNvChannels **ppEnum) override
    {
        // A channel of a study with no recorded stamps still has a timer.
        return MakeObjectEnum<IEnumNvChannels, INvChannel *>(
            m_study, m_study->etc.channels.size(),
            [&](size_t i) -> INvChannel * { return new CChannel(m_study, i); }, IID_IEnumNvChannels, ppEnum);
    }

private:
    StudyRef m_study;
};

class CChannelBox : public INvChannelBox, public CObject<CChannelBox>
{
public:
    CChannelBox(StudyRef study, size_t index) : m_study(std::move(study)), m_box(m_study->etc.boxes[index]) {}
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvChannelBox) ? static_cast<INvChannelBox *>(this) : nullptr;
    }
    HRESULT raw_get_BoxType(GUID *pType) override
    {
        if (pType == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pType = m_box.type;
        return S_OK;
    }
    HRESULT raw_get_Name(BSTR *pName) override
    {
        if (pName == nullptr)
            return E_POINTER;
        *pName = nullptr;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        try {
            return BstrFromUtf8(m_box.name, pName);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
    }

private:
    StudyRef m_study;
    const EtcBox &m_box;
};

class CChannelBoxDir : public INvChannelBoxDir, public CObject<CChannelBoxDir>
{
public:
    explicit CChannelBoxDir(StudyRef study) : m_study(std::move(study)) {}
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvChannelBoxDir) ? static_cast<INvChannelBoxDir *>(this) : nullptr;
    }
    HRESULT raw_EnumChannelBoxes(IEnumNvChannelBoxes **ppEnum) override
    {
        return MakeObjectEnum<IEnumNvChannelBoxes, INvChannelBox *>(
            m_study, m_study->etc.boxes.size(),
            [&](size_t i) -> INvChannelBox * { return new CChannelBox(m_study, i); }, IID_IEnumNvChannelBoxes, ppEnum);
    }

private:
    StudyRef m_study;
};

class CStoreHeader : public INvStoreHeader, public CObject<CStoreHeader>
{
public:
    explicit CStoreHeader(StudyRef study) : m_study(std::move(study)) {}
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvStoreHeader) ? static_cast<INvStoreHeader *>(this) : nullptr;
    }
    HRESULT raw_get_StudyTimeZoneInfo(TIME_ZONE_INFORMATION *pZone) override
    {
        if (pZone == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pZone = m_study->etc.zone;
        return S_OK;
    }

private:
    StudyRef m_study;
};

class CChanTimer : public INvChanTimer, public INvLegacyChanTimeConverter, public CObject<CChanTimer>
{
public:
    CChanTimer(StudyRef study, size_t index)
        : m_study(std::move(study)), m_timer(m_study->snc.timers[index]),
          m_secondsPerSample(WholeSecondsPerSample(m_timer.rate)), m_oneSamplePerSecond(m_timer.rate <= 0.9999)
    {
    }
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == IID_INvChanTimer)
            return static_cast<INvChanTimer *>(this);
        if (riid == IID_INvLegacyChanTimeConverter)
            return static_cast<INvLegacyChanTimeConverter *>(this);
        return nullptr;
    }
    HRESULT raw_get_SamplingFreq(double *pRate) override
    {
        if (pRate == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pRate = m_timer.rate;
        return S_OK;
    }
    HRESULT raw_get_StampCount(LONG *pCount) override
    {
        if (pCount == nullptr)
            return E_POINTER;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        *pCount = (LONG)m_timer.total;
        return S_OK;
    }
    HRESULT raw_MTimeToSamplestamp(LONGLONG time, LONG *pStamp) override
    {
        if (pStamp == nullptr)
            return E_POINTER;
        *pStamp = 0;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        return m_timer.StampOf(time, pStamp);
    }
    HRESULT raw_SamplestampToMTime(LONG stamp, LONGLONG *pTime) override
    {
        if (pTime == nullptr)
            return E_POINTER;
        *pTime = 0;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        if (stamp < 0 || stamp >= m_timer.total)
            return E_INVALIDARG;
        *pTime = m_timer.MTimeOf(stamp);
        return S_OK;
    }
    // Stamp after stamp inside the second found last, the answer is a few
    // loads and comparisons with no call and no saved registers; every
    // other case goes the whole way out of line.
    HRESULT raw_SamplestampToCTime(LONG stamp, LONGLONG *pTime) override
    {
        LONGLONG seconds;
        if (pTime != nullptr && CachedSecond(stamp, &seconds) && !m_study->closed) {
            *pTime = seconds;
            return S_OK;
        }
        return ConvertToCTime(stamp, pTime);
    }

private:
    // The stamps of one range that share one CTime second, or, where every
    // sample starts a whole number of seconds after the one before, the
    // stamps of a whole range: stamp s of first .. last is in second
    // seconds + (s - first) * step.
    struct CSecond {
        int64_t first;
        int64_t last;
        LONGLONG seconds;
        int64_t step;
    };

    // FILETIME of 1 January 1970, and one second in 100-ns units.
    static constexpr int64_t kEpoch = 116444736000000000LL;
    static constexpr int64_t kUnitsPerSecond = 10000000;

    // k when the rate is exactly 1 / k for a whole k (1, 1/2, 1/4 ... per
    // second): sample n of a range is then exactly n k seconds after the
    // first (n 10^7 k, exact in the offset's quotient). 0 for other rates.
    static int64_t WholeSecondsPerSample(double rate)
    {
        if (!(rate > 0 && rate <= 1))
            return 0;
        const double k = std::round(1 / rate);
        return k <= 100 && std::fma(rate, k, -1.0) == 0 ? (int64_t)k : 0;
    }

    // Seconds since 1970, rounded down, also before it.
    static LONGLONG SecondsOf(int64_t mtime)
    {
        int64_t units = mtime - kEpoch;
        int64_t seconds = units / kUnitsPerSecond;
        if (units % kUnitsPerSecond < 0)
            --seconds;
        return seconds;
    }

    // The first sample n of range r whose MTime is at or after time; r's
    // count when none is. MTimes grow with n, so an estimate from the rate
    // needs at most a step or two to be exact.
    int64_t FirstSampleAtOrAfter(const SyncPoint &r, int64_t time) const
    {
        if (time <= r.mtime)
            return 0;
        const double estimate = std::ceil((double)(time - r.mtime) * m_timer.rate / 1e7);
        int64_t n = estimate < 0 ? 0 : estimate > (double)r.count ? r.count : (int64_t)estimate;
        while (n > 0 && r.mtime + SampleOffset(n - 1, m_timer.rate) >= time)
            --n;
        while (n < r.count && r.mtime + SampleOffset(n, m_timer.rate) < time)
            ++n;
        return n;
    }

    // The second of a recorded stamp, with the stamps of its range that
    // share it: the MTime model gives every answer, so the result is the
    // same as converting each stamp on its own. Kept out of line, so that
    // the caller's quick path stays small.
    __attribute__((noinline)) CSecond SecondOf(LONG stamp) const
    {
        const auto &ranges = m_timer.ranges;
        auto it = std::upper_bound(ranges.begin(), ranges.end(), (int64_t)stamp,
                                   [](int64_t s, const SyncPoint &r) { return s < r.first; });
        const SyncPoint &r = *(it - 1);
        CSecond second{};
        if (m_secondsPerSample != 0) {
            // Sample n is n k seconds after the first, to the 100 ns.
            second.first = r.first;
            second.last = r.first + r.count - 1;
            second.seconds = SecondsOf(r.mtime);
            second.step = m_secondsPerSample;
            return second;
        }
        second.seconds = SecondsOf(r.mtime + SampleOffset(stamp - r.first, m_timer.rate));
        if (m_oneSamplePerSecond) {
            // At 0.9999 per second or slower the rounded offsets of
            // neighbouring samples lie more than a second apart (by 1000
            // units and more, far above the quotient's rounding), so no
            // second holds two samples of a range. Also at the very top:
            // a later sample would lie beyond every MTime.
            second.first = stamp;
            second.last = stamp;
            return second;
        }
        // The second runs from MTime begin to end (exclusive); both lie
        // within a second of an MTime, so inside 64 bits unless at the very
        // top, where the second reaches past every sample.
        const int64_t begin = kEpoch + second.seconds * kUnitsPerSecond;
        int64_t end = 0;
        second.first = r.first + FirstSampleAtOrAfter(r, begin);
        second.last = __builtin_add_overflow(begin, kUnitsPerSecond, &end)
                          ? r.first + r.count - 1
                          : r.first + FirstSampleAtOrAfter(r, end) - 1;
        return second;
    }

    // The whole conversion, checks first.
    __attribute__((noinline)) HRESULT ConvertToCTime(LONG stamp, LONGLONG *pTime)
    {
        if (pTime == nullptr)
            return E_POINTER;
        *pTime = 0;
        if (m_study->closed)
            return NV_E_STORE_NOT_OPEN;
        if (stamp < 0 || stamp >= m_timer.total)
            return E_INVALIDARG;
        *pTime = CachedSecondOf(stamp);
        return S_OK;
    }

    // A reader asks for stamp after stamp: inside the second found last the
    // answer is a few loads and a comparison. The second is kept under a
    // version that is odd while it is rewritten; a reader that sees it
    // change, or a second thread finding it being rewritten, works the
    // answer out on its own instead of waiting. The second found last only
    // ever holds recorded stamps, so a stamp inside it is a valid one.
    bool CachedSecond(LONG stamp, LONGLONG *pSeconds, uint32_t *pVersion = nullptr) const
    {
        const uint32_t version = m_secondVersion.load(std::memory_order_acquire);
        if (pVersion)
            *pVersion = version;
        if ((version & 1u) != 0)
            return false;
        const int64_t first = m_secondFirst.load(std::memory_order_relaxed);
        const int64_t last = m_secondLast.load(std::memory_order_relaxed);
        const LONGLONG seconds = m_secondValue.load(std::memory_order_relaxed);
        const int64_t step = m_secondStep.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        *pSeconds = seconds + (stamp - first) * step;
        return m_secondVersion.load(std::memory_order_relaxed) == version && stamp >= first && stamp <= last;
    }
    LONGLONG CachedSecondOf(LONG stamp)
    {
        uint32_t version = 0;
        LONGLONG seconds = 0;
        if (CachedSecond(stamp, &seconds, &version))
            return seconds;
        const CSecond second = SecondOf(stamp);
        if ((version & 1u) == 0 &&
            m_secondVersion.compare_exchange_strong(version, version + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            std::atomic_thread_fence(std::memory_order_release);
            m_secondFirst.store(second.first, std::memory_order_relaxed);
            m_secondLast.store(second.last, std::memory_order_relaxed);
            m_secondValue.store(second.seconds, std::memory_order_relaxed);
            m_secondStep.store(second.step, std::memory_order_relaxed);
            m_secondVersion.store(version + 2, std::memory_order_release);
        }
        return second.seconds + (stamp - second.first) * second.step;
    }

    StudyRef m_study;
    const TimerModel &m_timer;
    std::atomic<uint32_t> m_secondVersion{0};
    std::atomic<int64_t> m_secondFirst{1}; // the stamps first to last share
    std::atomic<int64_t> m_secondLast{0};  // m_secondValue; empty at first
    std::atomic<LONGLONG> m_secondValue{0};
    std::atomic<int64_t> m_secondStep{0};   // seconds from stamp to stamp in it
    const int64_t m_secondsPerSample;       // see WholeSecondsPerSample
    const bool m_oneSamplePerSecond;        // no second holds two samples
};

class CChanTimerDir : public INvChanTimerDir, public CObject<CChanTimerDir>
{
public:
    explicit CChanTimerDir(StudyRef study) : m_study(std::move(study)) {}
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvChanTimerDir) ? static_cast<INvChanTimerDir *>(this) : nullptr;
    }
    HRESULT raw_EnumChanTimers(IEnumNvChanTimers **ppEnum) override
    {
        return MakeObjectEnum<IEnumNvChanTimers, INvChanTimer *>(
            m_study, m_study->snc.timers.size(),
            [&](size_t i) -> INvChanTimer * { return new CChanTimer(m_study, i); }, IID_IEnumNvChanTimers, ppEnum);
    }

private:
    StudyRef m_study;
};

// ---- the store ----

// Opens and checks the four files; the order of the checks is the order of
// the paths, so the first bad file is the one reported.
HRESULT OpenStudy(const std::string paths[4], StudyRef &out)
{
    // ".eeg": present and a study file; its contents belong to the recording library.
    {
        CFile eeg;
        HRESULT hr = eeg.Open(paths[0]);
        if (FAILED(hr))
            return hr;
        uint8_t start[NV_EEG_PREFIX_SIZE];
        ssize_t got = eeg.ReadStart(start, sizeof start);
        if (got < 0)
            return STG_E_READFAULT;
        if (!NvIsStudyHeaderStart(start, (size_t)got))
            return NV_E_BAD_EEG_FILE;
    }
    auto study = std::make_shared<CStudy>();
    {
        CFile erd;
        HRESULT hr = erd.Open(paths[1]);
        if (FAILED(hr))
            return hr;
        if (erd.Size() < kErdHeaderSize || erd.Size() > (uint64_t)SIZE_MAX)
            return NV_E_BAD_ERD_FILE;
        study->erdSize = (size_t)erd.Size();
        if (study->erdSize <= kReadWholeBytes) {
            study->erdCopy.reset(new (std::nothrow) uint8_t[study->erdSize]);
            if (!study->erdCopy)
                return E_OUTOFMEMORY;
            if (erd.ReadStart(study->erdCopy.get(), study->erdSize) != (ssize_t)study->erdSize)
                return STG_E_READFAULT;
            study->erdData = study->erdCopy.get();
        }
        void *p = study->erdData != nullptr
                      ? nullptr
                      : mmap(nullptr, study->erdSize, PROT_READ, MAP_PRIVATE, erd.Fd(), 0);
        if (p == MAP_FAILED)
            return errno == ENOMEM ? E_OUTOFMEMORY : STG_E_READFAULT;
        if (p != nullptr) {
            study->erdData = static_cast<const uint8_t *>(p);
            study->erdMapped = true;
        }
        // Reading runs through the file once, front to back, per channel:
        // worth telling the kernel for a file that reading ahead helps (the
        // advice changes the map, which every thread of the process waits
        // behind).
        if (study->erdMapped && study->erdSize >= kSequentialAdviceBytes)
            madvise(p, study->erdSize, MADV_SEQUENTIAL);
    }
    std::vector<uint8_t> etcBytes, sncBytes;
    HRESULT hr = ReadWholeFile(paths[2], etcBytes);
    if (FAILED(hr))
        return hr;
    hr = ReadWholeFile(paths[3], sncBytes);
    if (FAILED(hr))
        return hr;
    hr = ParseErd(study->erdData, study->erdSize, study->erd);
    if (FAILED(hr))
        return hr;
    hr = ParseEtc(etcBytes.data(), etcBytes.size(), study->etc);
    if (FAILED(hr))
        return hr;
    hr = ParseSnc(sncBytes.data(), sncBytes.size(), study->snc);
    if (FAILED(hr))
        return hr;
    hr = CheckStudy(study->etc, study->snc, study->erd, study->erdData);
    if (FAILED(hr))
        return hr;
    out = std::move(study);
    return S_OK;
}

class CDataStore : public INvDataStore, public CObject<CDataStore>
{
public:
    NV_IMPLEMENT_IUNKNOWN
    IUnknown *Find(REFIID riid)
    {
        return (riid == IID_IUnknown || riid == IID_INvDataStore) ? static_cast<INvDataStore *>(this) : nullptr;
    }

    HRESULT raw_OpenDataStore(LONG nFiles, BSTR *paths, LONG flags) override
    {
        if (m_study)
            return NV_E_STORE_ALREADY_OPEN;
        if (nFiles != 4 || flags != NV_OPEN_DEFAULT)
            return E_INVALIDARG;
        if (paths == nullptr)
            return E_POINTER;
        try {
            std::string names[4];
            for (int i = 0; i < 4; ++i) {
                names[i] = Utf8FromBstr(paths[i]);
                // A NUL inside the name would open a shorter, other path.
                if (names[i].empty() || names[i].find('\0') != std::string::npos)
                    return E_INVALIDARG;
            }
            return OpenStudy(names, m_study);
        } catch (const std::bad_alloc &) {
            m_study.reset();
            return E_OUTOFMEMORY;
        }
    }
    HRESULT raw_CreateDataClass(REFIID riid, IUnknown **ppObject) override
    {
        if (ppObject == nullptr)
            return E_POINTER;
        *ppObject = nullptr;
        if (!m_study)
            return NV_E_STORE_NOT_OPEN;
        void **ppv = reinterpret_cast<void **>(ppObject);
        try {
            if (riid == IID_INvChannelDirectory)
                return HandOut(new CChannelDirectory(m_study), IID_IUnknown, ppv);
            if (riid == IID_INvChannelBoxDir)
                return HandOut(new CChannelBoxDir(m_study), IID_IUnknown, ppv);
            if (riid == IID_INvStoreHeader)
                return HandOut(new CStoreHeader(m_study), IID_IUnknown, ppv);
            if (riid == IID_INvChanTimerDir)
                return HandOut(new CChanTimerDir(m_study), IID_IUnknown, ppv);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        return E_NOINTERFACE;
    }
    HRESULT raw_CloseDataStore() override
    {
        if (!m_study)
            return S_FALSE;
        m_study->closed = true;
        m_study.reset();
        return S_OK;
    }
private:
    StudyRef m_study;
};

} // namespace

HRESULT CreateDataStore(REFIID riid, void **ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    CDataStore *p = new (std::nothrow) CDataStore;
    if (p == nullptr)
        return E_OUTOFMEMORY;
    return HandOut(p, riid, ppv);
}

} // namespace nvds
