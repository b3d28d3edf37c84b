// Checked output of a command: to a file, a device or standard output.
#include "OutputFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nvstudy {

namespace {

// Writes all of text to fd; 0 or the errno of the failed write.
int WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

std::string FileErrorText(int error)
{
    switch (error) {
    case ENOENT:
        return "file not found";
    case ENOTDIR:
        return "a part of the path is not a folder";
    case ENAMETOOLONG:
        return "the name is too long";
    case ELOOP:
        return "too many levels of symbolic links (a symlink loop?)";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EISDIR:
        return "a folder, not a file";
    case ENOSPC:
    case EDQUOT:
        return "disk full";
    case EFBIG:
        return "file too large";
    default:
        return std::strerror(error);
    }
}

std::string WriteOutput(const std::string &given, const std::string &text, bool sync)
{
    // A symbolic link is never replaced: what it leads to is written, a
    // device (or /dev/stdout) in place, a file by its own path.
    std::string path = given;
    struct stat link {};
    if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        struct stat target {};
        if (::stat(given.c_str(), &target) != 0)
            return given + ": a symbolic link to " + (errno == ENOENT ? "nothing" : FileErrorText(errno)) +
                   "; nothing is written through it";
        if (S_ISREG(target.st_mode)) {
            char *real = ::realpath(given.c_str(), nullptr);
            if (real == nullptr)
                return given + ": cannot write: " + FileErrorText(errno);
            path = real;
            std::free(real);
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            return given + ": a folder, not a file";
        // A device or a pipe is written in place; it cannot be replaced.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return given + ": " + FileErrorText(errno);
        int error = WriteAll(fd, text);
        if (::close(fd) != 0 && error == 0)
            error = errno;
        return error == 0 ? std::string() : given + ": cannot write: " + FileErrorText(error);
    }
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return given + ": cannot write: " + FileErrorText(errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (error == 0)
        error = WriteAll(fd, text);
    if (error == 0 && sync && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return given + ": cannot write: " + FileErrorText(error);
    }
    return std::string();
}

} // namespace nvstudy
