// Internal file and field helpers of the recording library.
#include "RecordingIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nvrec {

void PutStringLength(std::string &out, uint64_t length)
{
    if (length < 0xFF) {
        out.push_back(static_cast<char>(length));
        return;
    }
    out.push_back(static_cast<char>(0xFF));
    if (length < 0xFFFE) {
        PutU16(out, static_cast<uint16_t>(length));
        return;
    }
    PutU16(out, 0xFFFF);
    if (length < 0xFFFFFFFFu) {
        PutU32(out, static_cast<uint32_t>(length));
        return;
    }
    PutU32(out, 0xFFFFFFFFu);
    PutU32(out, static_cast<uint32_t>(length));
    PutU32(out, static_cast<uint32_t>(length >> 32));
}

PrefixResult GetStringLength(const unsigned char *p, size_t n, uint64_t *pLength, size_t *pPrefixSize)
{
    if (n < 1)
        return PrefixResult::truncated;
    if (p[0] != 0xFF) {
        *pLength = p[0];
        *pPrefixSize = 1;
        return PrefixResult::ok;
    }
    if (n < 3)
        return PrefixResult::truncated;
    uint16_t w = GetU16(p + 1);
    if (w == 0xFFFE)
        return PrefixResult::wideText;
    if (w != 0xFFFF) {
        *pLength = w;
        *pPrefixSize = 3;
        return PrefixResult::ok;
    }
    if (n < 7)
        return PrefixResult::truncated;
    uint32_t d = GetU32(p + 3);
    if (d != 0xFFFFFFFFu) {
        *pLength = d;
        *pPrefixSize = 7;
        return PrefixResult::ok;
    }
    if (n < 15)
        return PrefixResult::truncated;
    *pLength = (uint64_t)GetU32(p + 7) | ((uint64_t)GetU32(p + 11) << 32);
    *pPrefixSize = 15;
    return PrefixResult::ok;
}

HRESULT HresultFromErrno(int err)
{
    switch (err) {
    case ENOENT:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
    case ENAMETOOLONG:
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case EMFILE:
    case ENFILE:
        return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENOSPC:
    case EDQUOT:
        return STG_E_MEDIUMFULL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EIO:
        return STG_E_WRITEFAULT;
    default:
        return E_FAIL;
    }
}

HRESULT WriteWholeFile(const char *path, const std::string &bytes)
{
    if (path == nullptr || *path == '\0')
        return E_INVALIDARG;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return HresultFromErrno(errno);
    size_t done = 0;
    HRESULT hr = S_OK;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            hr = (errno == ENOSPC || errno == EDQUOT) ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && SUCCEEDED(hr))
        hr = STG_E_WRITEFAULT;
    if (FAILED(hr))
        ::unlink(path);
    return hr;
}

HRESULT ReadWholeFile(const char *path, std::string &out)
{
    out.clear();
    if (path == nullptr || *path == '\0')
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Non-blocking, so a FIFO in the file's place is refused below instead
    // of waiting for a writer; regular files ignore the flag.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return HresultFromErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    HRESULT hr = S_OK;
    try {
        out.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, &out[done], out.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            hr = STG_E_READFAULT;
            break;
        }
        if (n == 0)
            break; // the file shrank while we read it
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    ::close(fd);
    return hr;
}

} // namespace nvrec
