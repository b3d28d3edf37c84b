// EDF nights into studies, imported once.
#include "EdfIntake.h"

#include "Commands.h"
#include "WaveTypes.h"

#include <EdfImport.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <vector>

namespace nvstudy {

bool HasSummarisedChannel(const std::vector<GUID> &types);
std::string ImplausibleText(const std::string &channel, double low, double high, const std::string &unit,
                            long long seconds, LONGLONG first, LONGLONG last, const TIME_ZONE_INFORMATION &zone);
std::string NothingToAnalyseText(const std::string &how);

namespace {

// Closes the EDF, which drops its lock.
struct CFileLock {
    int fd = -1;
    ~CFileLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// What identifies the EDF's contents without reading its data: size,
// modification time and a digest of the whole header.
struct EdfIdentity {
    std::string path; // canonical, for the message when another EDF made the study
    std::string text; // the identity as the source file holds it
};

// A 64-bit digest of bytes given in pieces: every piece but the last a
// whole number of 32 bytes, the last padded with zeros, which the count of
// bytes (mixed in last) tells apart. Four lanes over 8-byte words, so that
// the multiplications of one word do not wait for those of the word before.
// Not proof against anyone who wants to forge the bytes, only against bytes
// that changed or that the system lost.
class CDigest
{
public:
    void Add(const unsigned char *p, size_t n)
    {
        m_total += n;
        for (; n >= 32; p += 32, n -= 32)
            MixPiece(p);
        if (n > 0) {
            unsigned char last[32] = {};
            std::memcpy(last, p, n);
            MixPiece(last);
        }
    }
    uint64_t Value() const
    {
        uint64_t h = m_total;
        for (uint64_t lane : m_lanes)
            h = Mix(h, lane);
        return h;
    }
    unsigned long long Total() const { return m_total; }

private:
    static uint64_t Mix(uint64_t h, uint64_t w)
    {
        h ^= w * 0x9E3779B97F4A7C15ull;
        return (h << 27 | h >> 37) * 0xC2B2AE3D27D4EB4Full;
    }
    void MixPiece(const unsigned char *p)
    {
        for (int k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            m_lanes[k] = Mix(m_lanes[k], w);
        }
    }
    uint64_t m_lanes[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                           0x27D4EB2F165667C5ull};
    unsigned long long m_total = 0;
};

bool ReadAt(int fd, std::string &out, size_t size, off_t at)
{
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, &out[done], size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done == size;
}

EdfIdentity Identify(int fd, const std::string &edf)
{
    EdfIdentity id;
    std::error_code ec;
    id.path = std::filesystem::weakly_canonical(edf, ec).string();
    if (ec)
        id.path = edf;
    struct stat st {};
    ::fstat(fd, &st);
    std::string header;
    size_t headerBytes = 256;
    if (ReadAt(fd, header, 256, 0)) {
        const long signals = std::strtol(header.substr(252, 4).c_str(), nullptr, 10);
        if (signals > 0 && signals <= 4096)
            headerBytes = 256 * (static_cast<size_t>(signals) + 1);
    }
    ReadAt(fd, header, headerBytes, 0);
    CDigest digest;
    digest.Add(reinterpret_cast<const unsigned char *>(header.data()), header.size());
    char text[160];
    std::snprintf(text, sizeof text, "size %lld\nmodified %lld.%09ld\nheader %zu %016llx\nchannels O2,PulseRate,Position\n",
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec), header.size(), static_cast<unsigned long long>(digest.Value()));
    id.text = text;
    return id;
}

// A digest of the study's files as they are: size and CDigest of each
// file's bytes. The import is not flushed to disk (it can be made again from
// the EDF), so after a crash its files may be missing, old, or hold zeros;
// the record holds this digest, and an import is taken again only while its
// files are still the bytes it wrote.
std::string StudyDigest(const std::string &study)
{
    std::string line = "study";
    // Read into, never cleared first (what a read leaves is all that counts).
    constexpr size_t kBufferBytes = 1u << 16;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferBytes]);
    for (const char *ext : {".eeg", ".erd", ".etc", ".snc", ".ent"}) {
        line += ' ';
        line += ext + 1;
        const int fd = ::open((study + ext).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            line += " -";
            continue;
        }
        CDigest digest;
        bool ok = true;
        for (bool end = false; !end && ok;) {
            // The buffer is filled whole but at the end of the file, so that
            // the digest does not depend on how the reads fall.
            size_t used = 0;
            while (used < kBufferBytes) {
                const ssize_t n = ::read(fd, buffer.get() + used, kBufferBytes - used);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ok = n == 0;
                    end = true;
                    break;
                }
                used += static_cast<size_t>(n);
            }
            digest.Add(buffer.get(), used);
        }
        ::close(fd);
        char text[48];
        std::snprintf(text, sizeof text, ok ? " %llu %016llx" : " unreadable", digest.Total(),
                      static_cast<unsigned long long>(digest.Value()));
        line += text;
    }
    return line + "\n";
}

// The lines import-edf prints on stderr about what it left out or found
// implausible, each naming the EDF; import-edf's own --map becomes its
// command line.
std::vector<std::string> ImportNotes(const std::string &edf, const NvEdfImportResult &result, bool imported)
{
    std::vector<std::string> notes;
    for (std::string line : result.contradicted) {
        if (const size_t map = line.rfind("; --map \""); map != std::string::npos)
            line.insert(map + 2, "nvstudy import-edf ");
        notes.push_back(edf + ": " + line);
    }
    for (const std::string &line : result.mapNotes)
        notes.push_back(edf + ": " + line);
    const TIME_ZONE_INFORMATION utc = {};
    for (const NvEdfImplausible &v : result.implausible)
        notes.push_back(edf + ": " + ImplausibleText(v.channel, v.low, v.high, v.unit, v.seconds, v.first, v.last, utc));
    if (imported && !HasSummarisedChannel(result.types))
        notes.push_back(edf + ": " + NothingToAnalyseText("nvstudy import-edf --map LABEL=O2 (or PulseRate, Position) "
                                                          "types a signal"));
    return notes;
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string StudyForEdf(const std::string &edf, const std::string &outDir)
{
    if (outDir.empty())
        return edf;
    const std::string name = std::filesystem::path(edf).filename().string();
    return (outDir.back() == '/' ? outDir : outDir + "/") + name;
}

std::string TakeInEdf(const std::string &edf, const std::string &outDir, EdfIntake *pIntake)
{
    const std::string study = StudyForEdf(edf, outDir);
    const std::string sourceFile = study + ".source";
    pIntake->study = study;
    pIntake->reused = false;
    pIntake->notes.clear();

    CFileLock lock;
    lock.fd = ::open(edf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (lock.fd < 0)
        return edf + ": " + FileErrorText(errno);
    struct stat st {};
    if (::fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return edf + ": not a regular file";
    while (::flock(lock.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return edf + ": cannot lock the file: " + FileErrorText(errno);

    const EdfIdentity identity = Identify(lock.fd, edf);
    std::string previous;
    const bool hasRecord = ReadRegularFile(sourceFile, previous, 1u << 16).empty();
    const bool hasStudy = Exists(study + ".eeg");
    if (hasStudy && hasRecord) {
        // "edf PATH", the EDF's identity, then the digest of the study the
        // import wrote ("study ...", the last line).
        const size_t newline = previous.find('\n');
        const size_t digestAt = previous.rfind("\nstudy ");
        const std::string previousPath = previous.compare(0, 4, "edf ") == 0 && newline != std::string::npos
                                             ? previous.substr(4, newline - 4)
                                             : std::string();
        const bool digested = !previousPath.empty() && digestAt != std::string::npos && digestAt >= newline &&
                              previous.back() == '\n';
        const std::string previousIdentity =
            newline == std::string::npos ? previous
                                         : previous.substr(newline + 1, digested ? digestAt - newline : std::string::npos);
        if (digested && previousIdentity == identity.text && previous.substr(digestAt + 1) == StudyDigest(study) &&
            CheckStudyFiles(study).empty()) {
            pIntake->reused = true;
            return std::string();
        }
        // A record without its first line is one that a crash cut short
        // (it is not flushed to disk): the study is this import's, made
        // again, as is one whose files are no longer what it wrote.
        if (!previousPath.empty() && previousPath != identity.path && previousIdentity != identity.text)
            return edf + ": the study " + study + " is the import of " + previousPath +
                   ", another EDF of that name; give another --out folder";
    } else if (hasStudy) {
        return edf + ": the study " + study + " is there and was not imported from this EDF; remove it or give --out";
    }

    NvEdfImportOptions options;
    options.only = {g_o2Type, g_pulseRateType, g_positionType};
    options.rate = 0; // the highest rate of the channels kept
    options.replaceExisting = hasStudy;
    options.durable = false; // a copy of the EDF's channels, checked by its digest before reuse
    options.name = std::filesystem::path(study).filename().string();
    options.origin = "nvstudy analyze " + edf;
    NvEdfImportResult result;
    const HRESULT hr = NvImportEdf(edf, study, options, &result);
    pIntake->notes = ImportNotes(edf, result, SUCCEEDED(hr));
    if (FAILED(hr)) {
        // The import's own words ask for wave types that analyze chose, not the user.
        if (hr == E_INVALIDARG && result.error.find(": no signal of the wave types asked for") != std::string::npos)
            return edf + ": no oxygen saturation, pulse rate or body position signal, so analyze has nothing to "
                         "summarise";
        return result.error.empty() ? edf + ": the import failed" : result.error;
    }
    // An EDF that changed while it was read gets no record: the next run
    // imports it again.
    if (Identify(lock.fd, edf).text != identity.text)
        return std::string();
    const std::string record = "edf " + identity.path + "\n" + identity.text + StudyDigest(study);
    const std::string written = WriteOutput(sourceFile, record, false);
    if (!written.empty())
        return written;
    return std::string();
}

} // namespace nvstudy
