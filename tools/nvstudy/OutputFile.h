// Writing a command's output file with every write checked, so that a full
// disk is an error and never a silent half file. (Standard output is
// checked once, at the end of every command.) Any thread.
#ifndef NVSTUDY_OUTPUT_FILE_H
#define NVSTUDY_OUTPUT_FILE_H

#include <string>

namespace nvstudy {

// What a failed file call's errno means, in a few words ("file not found",
// "the name is too long", "disk full", "file too large", "too many levels
// of symbolic links ...").
std::string FileErrorText(int error);

// Writes text to the file path. A regular file (or a new
// one) is written to a new file beside it (one without a name where the
// file system makes such files, else a temporary one) that then takes its
// name, so a failed write leaves no half file and keeps what was there. A device or
// FIFO is written in place. A symbolic link is never replaced: the file it
// leads to is written as above (a device, /dev/stdout included, in place);
// a link that leads nowhere is refused. "" when done, else the error line.
// sync false: the new file is not flushed to disk before the rename (for a
// file whose reader checks what it says).
std::string WriteOutput(const std::string &path, const std::string &text, bool sync = true);

} // namespace nvstudy

#endif
