// The per-user temporary directory.

#include "NvUtil.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Neither group nor others may write to it.
bool IsUnshared(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

} // namespace

CString NvPrivateTempDirectory(const char *pszParent)
{
    if (!pszParent || !*pszParent)
        return CString();
    const uid_t uid = geteuid();
    std::string path = WithSlash(pszParent) + "norvane-" + std::to_string(uid);

    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return CString();
    // Whatever is there now must be our own private directory; lstat, so
    // that a symbolic link planted under the name is refused, not followed.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || !IsUnshared(st))
        return CString();
    return CString(WithSlash(path));
}

CString GetTempDirectory()
{
    const char *pszTmp = getenv("TMPDIR");
    struct stat st;
    if (pszTmp && *pszTmp && stat(pszTmp, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Ours (or the system's) and writable by nobody else: use it as it is.
        if (IsUnshared(st) && (st.st_uid == geteuid() || st.st_uid == 0))
            return CString(WithSlash(pszTmp));
        // A shared one, such as /tmp itself: a private directory inside it.
        return NvPrivateTempDirectory(pszTmp);
    }
    return NvPrivateTempDirectory("/tmp");
}
