// CEdfReader: the EDF header with every field checked, then the data
// records block by block. See EdfReader.h and docs/edf-import.md.
#include "EdfReader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>

namespace nvedf {

namespace {

constexpr size_t kFixedHeader = 256;
constexpr size_t kMaxRecordBytes = 64u << 20; // one data record at most
constexpr size_t kBlockBytes = 128u << 10;     // records read ahead at a time

// A field's text for messages: trimmed, with non-printable bytes escaped.
std::string Shown(const std::string &field)
{
    std::string out = "\"";
    for (unsigned char c : Trim(field)) {
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            out.push_back((char)c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

bool ParseInteger(const std::string &field, bool allowSign, long long *pValue)
{
    std::string t = Trim(field);
    size_t i = 0;
    bool negative = false;
    if (allowSign && i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    if (i == t.size() || t.size() - i > 15)
        return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
    }
    *pValue = negative ? -v : v;
    return true;
}

bool ParseReal(const std::string &field, double *pValue)
{
    std::string t = Trim(field);
    if (t.empty())
        return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    *pValue = v;
    return true;
}

// "dd?mm?yy" or "hh?mm?ss": two digits, a separator, two, a separator, two.
bool ParseTriple(const std::string &field, int *a, int *b, int *c)
{
    auto digit = [&](size_t i) { return field[i] >= '0' && field[i] <= '9'; };
    if (field.size() != 8 || !digit(0) || !digit(1) || !digit(3) || !digit(4) || !digit(6) || !digit(7) ||
        digit(2) || digit(5) || field[2] == ' ' || field[5] == ' ')
        return false;
    *a = (field[0] - '0') * 10 + (field[1] - '0');
    *b = (field[3] - '0') * 10 + (field[4] - '0');
    *c = (field[6] - '0') * 10 + (field[7] - '0');
    return true;
}

int DaysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The EDF+ recording field's "Startdate dd-MMM-yyyy": false when it does not
// start so (or says "X"), else the date.
bool RecordingStartDate(const std::string &recording, int *pDay, int *pMonth, int *pYear)
{
    static const char *const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    if (recording.compare(0, 10, "Startdate ") != 0 || recording.size() < 21)
        return false;
    std::string d = recording.substr(10, 11);
    if (d[2] != '-' || d[6] != '-')
        return false;
    int month = 0;
    for (int m = 0; m < 12; ++m)
        if (strncasecmp(d.c_str() + 3, kMonths[m], 3) == 0)
            month = m + 1;
    long long day = 0, year = 0;
    if (month == 0 || !ParseInteger(d.substr(0, 2), false, &day) || !ParseInteger(d.substr(7, 4), false, &year))
        return false;
    *pDay = (int)day;
    *pMonth = month;
    *pYear = (int)year;
    return true;
}

} // namespace

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

bool ParseTicks(const std::string &text, bool signRequired, int64_t *pTicks)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    else if (signRequired)
        return false;
    int64_t whole = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        if (whole > 100000000000LL) // about 3000 years
            return false;
        whole = whole * 10 + (text[i] - '0');
    }
    int64_t fraction = 0;
    int scale = 0;
    bool roundUp = false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            if (scale < 7) {
                fraction = fraction * 10 + (text[i] - '0');
                ++scale;
            } else if (scale == 7) {
                roundUp = text[i] >= '5';
                ++scale;
            }
        }
    }
    if (i != text.size() || digits == 0)
        return false;
    for (int s = scale; s < 7; ++s)
        fraction *= 10;
    int64_t ticks = whole * kTicksPerSecond + fraction + (roundUp ? 1 : 0);
    *pTicks = negative ? -ticks : ticks;
    return true;
}

CEdfReader::~CEdfReader()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool CEdfReader::Fail(const std::string &message)
{
    m_error = message;
    return false;
}

bool CEdfReader::Open(const std::string &path)
{
    m_error.clear();
    m_errno = 0;
    struct stat st;
    m_file = std::fopen(path.c_str(), "rb");
    if (m_file == nullptr || fstat(fileno(m_file), &st) != 0) {
        m_errno = errno;
        // Worded as the tools word a missing file everywhere.
        return Fail(m_errno == ENOENT ? "file not found" : std::strerror(m_errno));
    }
    if (!S_ISREG(st.st_mode)) {
        m_errno = EACCES;
        return Fail("not a regular file");
    }
    const uint64_t fileSize = (uint64_t)st.st_size;
    std::string fixed(kFixedHeader, '\0');
    if (std::fread(fixed.data(), 1, kFixedHeader, m_file) != kFixedHeader)
        return Fail("header: the file has " + std::to_string(fileSize) + " bytes, an EDF header needs 256");
    if (!CheckFixedHeader(fixed))
        return false;
    long long signals = 0;
    if (!ParseInteger(fixed.substr(252, 4), false, &signals) || signals < 1)
        return Fail("number of signals: " + Shown(fixed.substr(252, 4)) + " is not a count of at least 1");
    const uint64_t headerBytes = kFixedHeader * (uint64_t)(signals + 1);
    if (headerBytes > fileSize)
        return Fail("number of signals: " + std::to_string(signals) + " signals need a header of " +
                    std::to_string(headerBytes) + " bytes, the file has " + std::to_string(fileSize));
    std::string header = fixed;
    header.resize(headerBytes);
    if (std::fread(header.data() + kFixedHeader, 1, headerBytes - kFixedHeader, m_file) != headerBytes - kFixedHeader) {
        m_errno = errno ? errno : EIO;
        return Fail(std::strerror(m_errno));
    }
    return ParseHeader(header, fileSize);
}

// The fixed header's bytes and its version, before anything is read from it.
bool CEdfReader::CheckFixedHeader(const std::string &h)
{
    if ((unsigned char)h[0] == 0xFF)
        return Fail("version: a BDF file (24-bit samples), not EDF");
    if (Trim(h.substr(0, 8)) != "0")
        return Fail("version: " + Shown(h.substr(0, 8)) + " is not \"0\" (not an EDF file)");
    for (size_t i = 0; i < 256; ++i) {
        unsigned char c = (unsigned char)h[i];
        const bool text = i >= 8 && i < 168; // patient and recording: names may go beyond ASCII
        if (c < 32 || c == 127 || (c > 126 && !text)) {
            static const struct { size_t end; const char *name; } kFields[] = {
                {8, "version"}, {88, "patient"}, {168, "recording"}, {176, "start date"}, {184, "start time"},
                {192, "number of bytes in header"}, {236, "reserved"}, {244, "number of data records"},
                {252, "duration of a data record"}, {256, "number of signals"}};
            const char *name = "header";
            for (const auto &f : kFields)
                if (i < f.end) {
                    name = f.name;
                    break;
                }
            return Fail(std::string(name) + ": byte " + std::to_string(i) + (text ? " is a control character"
                                                                                     : " is not printable ASCII"));
        }
    }
    return true;
}

bool CEdfReader::ParseHeader(const std::string &h, uint64_t fileSize)
{
    EdfHeader &hd = m_header;
    hd.patient = Trim(h.substr(8, 80));
    hd.recording = Trim(h.substr(88, 80));

    // EDF+ writes "yy" as the year after 2084; the recording field has it.
    const std::string reserved = Trim(h.substr(192, 44));
    std::string date = h.substr(168, 8);
    const bool yearInRecording = reserved.compare(0, 4, "EDF+") == 0 && date.compare(6, 2, "yy") == 0;
    if (yearInRecording)
        date.replace(6, 2, "00");
    int d = 0, mo = 0, y = 0;
    if (!ParseTriple(date, &d, &mo, &y) || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(2000, mo))
        return Fail("start date: " + Shown(h.substr(168, 8)) + " is not a date dd.mm.yy");
    int year = y >= 85 ? 1900 + y : 2000 + y;
    int hh = 0, mi = 0, ss = 0;
    if (!ParseTriple(h.substr(176, 8), &hh, &mi, &ss) || hh > 23 || mi > 59 || ss > 59)
        return Fail("start time: " + Shown(h.substr(176, 8)) + " is not a time hh.mm.ss");

    long long headerBytes = 0;
    const long long ns = std::atoll(h.substr(252, 4).c_str());
    if (!ParseInteger(h.substr(184, 8), false, &headerBytes) || headerBytes != 256 * (ns + 1))
        return Fail("number of bytes in header: " + Shown(h.substr(184, 8)) + " is not " +
                    std::to_string(256 * (ns + 1)) + " (256 + 256 per signal for " + std::to_string(ns) + " signals)");
    hd.headerBytes = (uint64_t)headerBytes;

    if (reserved.compare(0, 4, "EDF+") == 0) {
        if (reserved.size() < 5 || (reserved[4] != 'C' && reserved[4] != 'D') ||
            (reserved.size() > 5 && reserved[5] != ' '))
            return Fail("reserved: " + Shown(reserved) + " is neither \"EDF+C\" nor \"EDF+D\"");
        hd.plus = true;
        hd.discontinuous = reserved[4] == 'D';
    }

    if (hd.plus) {
        int rd = 0, rm = 0, ry = 0;
        if (RecordingStartDate(hd.recording, &rd, &rm, &ry)) {
            if (rd != d || rm != mo || (!yearInRecording && ry % 100 != y) || (yearInRecording && ry < 2085) ||
                ry < 1985 || ry > 9999)
                return Fail("recording: start date " + Shown(hd.recording.substr(10, 11)) +
                            " does not agree with the start date " + Shown(h.substr(168, 8)));
            year = ry;
        } else if (yearInRecording) {
            return Fail("recording: no \"Startdate dd-MMM-yyyy\" for the start date " + Shown(h.substr(168, 8)));
        }
    }
    if (d > DaysInMonth(year, mo))
        return Fail("start date: " + Shown(h.substr(168, 8)) + " is not a date dd.mm.yy");
    hd.year = year;
    hd.month = mo;
    hd.day = d;
    hd.hour = hh;
    hd.minute = mi;
    hd.second = ss;

    // Duration: digits with at most one point; at most 7 decimals fit its
    // 8 characters, so it is a whole number of 100-ns ticks.
    const std::string duration = Trim(h.substr(244, 8));
    {
        int64_t num = 0, den = 1;
        bool point = false, digits = false, ok = !duration.empty();
        for (char c : duration) {
            if (c == '.' && !point) {
                point = true;
            } else if (c >= '0' && c <= '9') {
                num = num * 10 + (c - '0');
                if (point)
                    den *= 10;
                digits = true;
            } else {
                ok = false;
            }
        }
        // 0 s is EDF+'s duration for a file of annotations alone (checked
        // once the signals are known).
        if (!ok || !digits)
            return Fail("duration of a data record: " + Shown(duration) + " is not a positive number of seconds");
        hd.durationNum = num;
        hd.durationDen = den;
        hd.recordTicks = num * (kTicksPerSecond / den);
    }

    // Signal headers: ns labels, then ns transducers, and so on.
    const size_t n = (size_t)ns;
    hd.signals.resize(n);
    size_t at = 256;
    auto field = [&](size_t width, size_t s) { return h.substr(at + width * s, width); };
    auto name = [&](size_t s) {
        return "signal " + std::to_string(s + 1) + " (" + (hd.signals[s].label.empty() ? std::string("no label")
                                                                                        : hd.signals[s].label) + ")";
    };
    for (size_t s = 0; s < n; ++s)
        hd.signals[s].label = Trim(field(16, s));
    at += 16 * n;
    for (size_t s = 0; s < n; ++s)
        hd.signals[s].transducer = Trim(field(80, s));
    at += 80 * n;
    for (size_t s = 0; s < n; ++s)
        hd.signals[s].dimension = Trim(field(8, s));
    at += 8 * n;
    const size_t physMinAt = at, physMaxAt = at + 8 * n, digMinAt = at + 16 * n, digMaxAt = at + 24 * n;
    at += 32 * n;
    for (size_t s = 0; s < n; ++s)
        hd.signals[s].prefilter = Trim(field(80, s));
    at += 80 * n;
    const size_t samplesAt = at;
    bool annotationSignal = false;
    for (size_t s = 0; s < n; ++s) {
        EdfSignal &sig = hd.signals[s];
        sig.annotations = hd.plus && sig.label == "EDF Annotations";
        annotationSignal = annotationSignal || sig.annotations;
        long long spr = 0;
        const std::string sprText = h.substr(samplesAt + 8 * s, 8);
        if (!ParseInteger(sprText, false, &spr) || spr < 1)
            return Fail(name(s) + " number of samples in each data record: " + Shown(sprText) +
                        " is not a count of at least 1");
        if (spr > (long long)kMaxRecordBytes / 2)
            return Fail(name(s) + " number of samples in each data record: " + std::to_string(spr) +
                        " samples make a data record of more than " + std::to_string(kMaxRecordBytes >> 20) +
                        " MB, more than this reader takes");
        sig.samplesPerRecord = (int)spr;
        sig.first = hd.samplesPerRecord;
        hd.samplesPerRecord += (size_t)spr;
        if (hd.samplesPerRecord > kMaxRecordBytes / 2)
            return Fail(name(s) + " number of samples in each data record: a data record of more than " +
                        std::to_string(kMaxRecordBytes >> 20) + " MB");
        const std::string pminText = h.substr(physMinAt + 8 * s, 8), pmaxText = h.substr(physMaxAt + 8 * s, 8);
        const std::string dminText = h.substr(digMinAt + 8 * s, 8), dmaxText = h.substr(digMaxAt + 8 * s, 8);
        if (!ParseReal(pminText, &sig.physMin))
            return Fail(name(s) + " physical minimum: " + Shown(pminText) + " is not a number");
        if (!ParseReal(pmaxText, &sig.physMax))
            return Fail(name(s) + " physical maximum: " + Shown(pmaxText) + " is not a number");
        long long dmin = 0, dmax = 0;
        if (!ParseInteger(dminText, true, &dmin) || dmin < -32768 || dmin > 32767)
            return Fail(name(s) + " digital minimum: " + Shown(dminText) + " is not a whole number from -32768 to 32767");
        if (!ParseInteger(dmaxText, true, &dmax) || dmax < -32768 || dmax > 32767)
            return Fail(name(s) + " digital maximum: " + Shown(dmaxText) + " is not a whole number from -32768 to 32767");
        sig.digMin = (int)dmin;
        sig.digMax = (int)dmax;
        if (sig.annotations)
            continue; // its bytes are text; the ranges do not apply
        if (dmax <= dmin)
            return Fail(name(s) + " digital maximum: " + std::to_string(dmax) + " is not above the digital minimum " +
                        std::to_string(dmin));
        if (sig.physMax == sig.physMin)
            return Fail(name(s) + " physical maximum: equal to the physical minimum " + Trim(pminText));
        sig.gain = (sig.physMax - sig.physMin) / (double)(dmax - dmin);
        sig.offset = sig.physMin - sig.gain * (double)dmin;
    }
    if (hd.plus && !annotationSignal)
        return Fail("reserved: an EDF+ file without an \"EDF Annotations\" signal");
    if (hd.recordTicks == 0 &&
        (!hd.plus || std::any_of(hd.signals.begin(), hd.signals.end(), [](const EdfSignal &sig) { return !sig.annotations; })))
        return Fail("duration of a data record: " + Shown(duration) + " is not a positive number of seconds" +
                    (hd.plus ? " (0 s is for an EDF+ file of annotations alone)" : ""));

    long long records = 0;
    const std::string recordsText = h.substr(236, 8);
    if (!ParseInteger(recordsText, true, &records) || records < 1)
        return Fail("number of data records: " + Shown(recordsText) + " is not a count of at least 1");
    const uint64_t recordBytes = 2 * (uint64_t)hd.samplesPerRecord;
    const uint64_t dataBytes = fileSize - hd.headerBytes;
    if ((uint64_t)records > dataBytes / recordBytes)
        return Fail("number of data records: " + std::to_string(records) + " records of " +
                    std::to_string(recordBytes) + " bytes do not fit in the " + std::to_string(dataBytes) +
                    " bytes after the header (the file is truncated)");
    if ((uint64_t)records * recordBytes != dataBytes)
        return Fail("number of data records: " + std::to_string(records) + " records of " +
                    std::to_string(recordBytes) + " bytes leave " +
                    std::to_string(dataBytes - (uint64_t)records * recordBytes) + " bytes over at the end");
    hd.recordCount = records;
    if ((long double)records * hd.recordTicks > 1e17L)
        return Fail("duration of a data record: " + std::to_string(records) + " records of " + duration +
                    " s are longer than any recording");
    m_samples.resize(hd.samplesPerRecord);
    m_decoded.assign(1, {0, hd.samplesPerRecord});
    return true;
}

void CEdfReader::TakeOnly(const std::vector<size_t> &signals)
{
    m_decoded.clear();
    for (size_t s : signals)
        if (s < m_header.signals.size())
            m_decoded.emplace_back(m_header.signals[s].first, m_header.signals[s].samplesPerRecord);
}

bool CEdfReader::NextRecord(int64_t *pOnset, std::vector<EdfAnnotation> &annotations)
{
    m_error.clear();
    if (m_record >= m_header.recordCount)
        return false;
    const size_t recordBytes = 2 * m_header.samplesPerRecord;
    if (m_blockNext == m_blockRecords) {
        size_t want = std::max<size_t>(1, kBlockBytes / recordBytes);
        want = (size_t)std::min<int64_t>((int64_t)want, m_header.recordCount - m_record);
        const size_t bytes = want * recordBytes;
        if (bytes > m_blockBytes) {
            m_block.reset(new unsigned char[bytes]);
            m_blockBytes = bytes;
        }
        if (std::fread(m_block.get(), 1, bytes, m_file) != bytes) {
            m_errno = std::ferror(m_file) ? (errno ? errno : EIO) : 0;
            return Fail(m_errno ? std::strerror(m_errno)
                                : "record " + std::to_string(m_record + 1) + ": the file ends early");
        }
        m_blockRecords = want;
        m_blockNext = 0;
    }
    const unsigned char *p = m_block.get() + m_blockNext * recordBytes;
    for (const auto &[first, count] : m_decoded)
        for (size_t i = first; i < first + count; ++i)
            m_samples[i] = (int16_t)(uint16_t)(p[2 * i] | (p[2 * i + 1] << 8));
    ++m_blockNext;
    ++m_record;

    if (!m_header.plus) {
        *pOnset = (m_record - 1) * m_header.recordTicks;
        return true;
    }
    bool first = true;
    for (const EdfSignal &sig : m_header.signals) {
        if (!sig.annotations)
            continue;
        if (!ParseAnnotations(sig, first, pOnset, annotations))
            return false;
        first = false;
    }
    return true;
}

// Time-stamped annotation lists: "+onset[\x15duration]\x14text\x14...\x14\0",
// one after the other, then NULs.
bool CEdfReader::ParseAnnotations(const EdfSignal &sig, bool first, int64_t *pOnset,
                                  std::vector<EdfAnnotation> &annotations)
{
    auto where = [&]() { return "record " + std::to_string(m_record) + ": annotations"; };
    const char *p = reinterpret_cast<const char *>(m_block.get()) + (m_blockNext - 1) * 2 * m_header.samplesPerRecord +
                    2 * sig.first;
    const std::string_view bytes(p, (size_t)sig.samplesPerRecord * 2);
    size_t i = 0;
    bool timeKeeping = first;
    while (i < bytes.size() && bytes[i] != '\0') {
        size_t end = bytes.find_first_of("\x14\x15", i);
        if (end == std::string_view::npos)
            return Fail(where() + ": an onset without its end");
        int64_t onset = 0, duration = -1;
        const std::string onsetText(bytes.substr(i, end - i));
        if (!ParseTicks(onsetText, true, &onset))
            return Fail(where() + ": onset " + Shown(onsetText) + " is not a signed number of seconds");
        i = end;
        if (bytes[i] == '\x15') {
            end = bytes.find('\x14', i + 1);
            if (end == std::string_view::npos)
                return Fail(where() + ": a duration without its end");
            const std::string durationText(bytes.substr(i + 1, end - i - 1));
            if (!ParseTicks(durationText, false, &duration) || duration < 0)
                return Fail(where() + ": duration " + Shown(durationText) + " is not a number of seconds");
            i = end;
        }
        ++i; // past the 0x14 after the onset (or duration)
        bool texts = false;
        while (true) {
            end = bytes.find_first_of(std::string_view("\x14\0", 2), i);
            if (end == std::string_view::npos || bytes[end] == '\0') {
                if (end != std::string_view::npos && end == i && texts) {
                    ++i; // the NUL that ends the list
                    break;
                }
                return Fail(where() + ": an annotation list does not end with 0x14 and 0x00");
            }
            std::string text(bytes.substr(i, end - i));
            if (timeKeeping) {
                if (!text.empty())
                    return Fail(where() + ": the record does not start with its time-keeping annotation");
                *pOnset = onset;
                timeKeeping = false;
            } else if (!text.empty()) {
                // A caller keeps them (the notes need every range first), so
                // the file's annotations are bounded in number and text.
                if (++m_annotationCount > kMaxAnnotations)
                    return Fail("record " + std::to_string(m_record) + ": more than " +
                                std::to_string(kMaxAnnotations) + " annotations, more than a study's notes may hold");
                m_annotationBytes += text.size();
                if (m_annotationBytes > kMaxAnnotationBytes)
                    return Fail("record " + std::to_string(m_record) + ": more than " +
                                std::to_string(kMaxAnnotationBytes >> 20) +
                                " MB of annotation text, more than a study's notes may hold");
                annotations.push_back(EdfAnnotation{onset, duration, std::move(text)});
            }
            texts = true;
            i = end + 1;
        }
    }
    if (timeKeeping)
        return Fail(where() + ": the record has no time-keeping annotation");
    return true;
}

} // namespace nvedf
