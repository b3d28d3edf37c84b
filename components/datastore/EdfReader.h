/* CEdfReader: reads an EDF or EDF+ file for the import. Open checks the
 * whole header (every field, the header size against the signal count, the
 * record count against the file size); NextRecord then steps through the
 * data records front to back, holding one block of records at a time, and
 * gives each record's digital samples and, in EDF+, its time-keeping onset
 * and annotations. A failure leaves one line in Error() that names the
 * field (or the record) and the reason.
 *
 * The annotations of a whole file are bounded: at most kMaxAnnotations
 * with kMaxAnnotationBytes of text in all; NextRecord fails past either.
 *
 * Times are in 100-ns ticks relative to the file's start date and time.
 * The reader owns its file and buffer; one thread at a time. */
#ifndef NV_DATASTORE_EDFREADER_H
#define NV_DATASTORE_EDFREADER_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nvedf {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr size_t kMaxAnnotations = 500000;
constexpr size_t kMaxAnnotationBytes = 16u << 20;

struct EdfSignal {
    std::string label, transducer, dimension, prefilter;
    double physMin = 0, physMax = 0;
    int digMin = 0, digMax = 0;
    int samplesPerRecord = 0;
    size_t first = 0;        // index of its first sample in a record
    bool annotations = false; // an EDF+ "EDF Annotations" signal
    // physical = gain * digital + offset
    double gain = 1, offset = 0;
};

struct EdfHeader {
    bool plus = false;          // EDF+ ("EDF+C" or "EDF+D")
    bool discontinuous = false; // EDF+D
    std::string patient, recording;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t recordCount = 0;
    // Record duration: durationNum / durationDen seconds (durationDen a power
    // of ten); exactly recordTicks ticks.
    int64_t durationNum = 0, durationDen = 1;
    int64_t recordTicks = 0;
    std::vector<EdfSignal> signals;
    size_t samplesPerRecord = 0; // over all signals
    uint64_t headerBytes = 0;
};

struct EdfAnnotation {
    int64_t onset = 0;     // ticks from the file's start
    int64_t duration = -1; // ticks, -1 when not given
    std::string text;
};

class CEdfReader
{
public:
    CEdfReader() = default;
    ~CEdfReader();
    CEdfReader(const CEdfReader &) = delete;
    CEdfReader &operator=(const CEdfReader &) = delete;

    // Opens and checks the header. False with Error() set; errnoValue()
    // then tells a system failure (not 0) from a format error (0).
    bool Open(const std::string &path);
    const EdfHeader &Header() const { return m_header; }

    // Reads the next data record. False at the end (Error() empty) or on a
    // failure. In EDF+ it parses the record's annotation signals: onset is
    // the time-keeping onset and the record's annotations are appended to
    // annotations; in EDF the onset is the record's place in the file.
    bool NextRecord(int64_t *pOnset, std::vector<EdfAnnotation> &annotations);
    // The current record's digital samples of signal s. After TakeOnly,
    // only those of the signals it named are decoded.
    const int16_t *Samples(size_t s) const { return m_samples.data() + m_header.signals[s].first; }
    // Decodes only the samples of these signals from now on (annotation
    // signals are parsed whatever it names); the others stay zero.
    void TakeOnly(const std::vector<size_t> &signals);
    int64_t RecordIndex() const { return m_record - 1; }

    const std::string &Error() const { return m_error; }
    int ErrnoValue() const { return m_errno; }

private:
    bool Fail(const std::string &message);
    bool CheckFixedHeader(const std::string &fixed);
    bool ParseHeader(const std::string &bytes, uint64_t fileSize);
    bool ParseAnnotations(const EdfSignal &signal, bool first, int64_t *pOnset,
                          std::vector<EdfAnnotation> &annotations);

    std::FILE *m_file = nullptr;
    EdfHeader m_header;
    std::string m_error;
    int m_errno = 0;
    int64_t m_record = 0;             // records read
    size_t m_annotationCount = 0, m_annotationBytes = 0; // over the file
    // Records read ahead; allocated once at the largest block and not
    // cleared first (a megabyte of zeros that the read overwrites).
    std::unique_ptr<unsigned char[]> m_block;
    size_t m_blockBytes = 0;          // allocated
    size_t m_blockRecords = 0, m_blockNext = 0;
    std::vector<int16_t> m_samples;   // the current record
    // The pieces of a record that NextRecord decodes: first sample, count.
    std::vector<std::pair<size_t, size_t>> m_decoded;
};

// The text without its leading and trailing spaces (how EDF pads its fields).
std::string Trim(const std::string &s);

// Decimal text ("+12.5", "0.04", "30") to ticks, rounded half away from
// zero to 100 ns; false when it is not such a number or is too large.
bool ParseTicks(const std::string &text, bool signRequired, int64_t *pTicks);

} // namespace nvedf

#endif
