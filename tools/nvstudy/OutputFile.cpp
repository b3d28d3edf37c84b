// Checked output of a command: to a file, a device or standard output.
#include "OutputFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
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

bool CanNameUnnamedFiles()
{
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// ".NAME." and six random letters and digits, in dir.
std::string TempNameBeside(const std::string &dir, const std::string &name)
{
    static std::mutex lock;
    static std::mt19937_64 random(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32));
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string temp = (dir == "." ? std::string() : dir) + "." + name + ".";
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < 6; ++i)
        temp += kLetters[random() % (sizeof kLetters - 1)];
    return temp;
}

// A new file of a temporary name beside name, with the umask's mode: its
// descriptor (its name to temp), or -1 and errno.
int CreateTempBeside(const std::string &dir, const std::string &name, std::string &temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TempNameBeside(dir, name);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                temp.clear();
            return fd;
        }
    }
    temp.clear();
    errno = EEXIST;
    return -1;
}

// Gives the file from (followed) a temporary name beside name (to temp):
// 0 or the errno.
int LinkTempBeside(const char *from, const std::string &dir, const std::string &name, std::string &temp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = TempNameBeside(dir, name);
        if (::linkat(AT_FDCWD, from, AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST) {
            const int error = errno;
            temp.clear();
            return error;
        }
    }
    temp.clear();
    return EEXIST;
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
    // The text goes to a new file of its own beside path, made with the
    // process's umask, and that file then takes the name: a file without a
    // name, linked to it, where the file system makes such files (nothing
    // is ever seen half written, and nothing is left by a killed process),
    // else a temporary file ".NAME.XXXXXX", renamed.
    std::string temp;
    int fd = CanNameUnnamedFiles() ? ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
    const bool unnamed = fd >= 0;
    if (!unnamed && (fd = CreateTempBeside(dir, name, temp)) < 0)
        return given + ": cannot write: " + FileErrorText(errno);
    int error = WriteAll(fd, text);
    if (error == 0 && sync && ::fsync(fd) != 0)
        error = errno;
    if (error == 0 && unnamed) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            // A file of that name is there: replaced whole, by a rename.
            error = errno == EEXIST ? LinkTempBeside(self, dir, name, temp) : errno;
        }
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && !temp.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        return given + ": cannot write: " + FileErrorText(error);
    }
    return std::string();
}

} // namespace nvstudy
