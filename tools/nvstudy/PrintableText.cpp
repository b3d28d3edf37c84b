// Text from outside shown on one line.
#include "PrintableText.h"

#include <cstdio>

namespace nvstudy {

namespace {

// The length of the UTF-8 sequence at s[i], 0 when none starts there.
size_t Utf8Length(const std::string &s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // such as 0xA9 fits no case and gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test keeps the loop below from reading past the end of s. 0xC0 and 0xC1 could
    // only begin overlong forms of ASCII characters, so two-byte leads start at 0xC2.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2))
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
            return 0;
    return n;
}

} // namespace

std::string OneLine(const std::string &message, size_t maxLength)
{
    std::string out;
    for (size_t i = 0; i < message.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        const size_t n = Utf8Length(message, i);
        if (n > 1) {
            // The whole sequence has to fit, so no character is split: with maxLength 5 and 4
            // bytes in out, a two-byte character ends the text.
            if (out.size() + n > maxLength)
                return out + "...";
            out.append(message, i, n);
            i += n - 1;
            continue;
        }
        if (out.size() >= maxLength)
            return out + "...";
        // An undecodable byte is escaped alone and decoding resumes at the very next byte, so one
        // bad byte does not swallow the good text after it.
        if (c < 0x20 || c == 0x7F || n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string PrintableText(const std::string &text)
{
    return OneLine(text, std::string::npos - 8);
}

} // namespace nvstudy
