// Text from outside (a file's bytes, a file name, a sample list's id) as
// one line a terminal shows as it is: UTF-8 kept, control characters (a
// NUL, a line break, an escape sequence's ESC) and bytes that are not
// UTF-8 as \xNN. Pure functions; any thread.
#ifndef NVSTUDY_PRINTABLE_TEXT_H
#define NVSTUDY_PRINTABLE_TEXT_H

#include <cstddef>
#include <string>

namespace nvstudy {

// The text made printable and cut at a character boundary after at most
// maxLength bytes ("..." marks the cut).
std::string OneLine(const std::string &text, size_t maxLength);

// The text made printable, whole.
std::string PrintableText(const std::string &text);

} // namespace nvstudy

#endif
