// Thread-local storage slots and the per-thread last-error value.
//
// A slot index is a host TLS key. Which keys were handed out is tracked in a
// lock-free bitset, so that TlsGetValue/TlsSetValue on an index that was
// never allocated (or already freed) fail cleanly instead of touching a key
// that belongs to someone else. A freed key, once reused, starts out null in
// every thread, as Windows guarantees.
#include "win32_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

constexpr unsigned kMaxKeys = 4096; // well above the host's key limit
std::atomic<uint64_t> g_allocated[kMaxKeys / 64];

bool IsAllocated(DWORD index)
{
    if (index >= kMaxKeys) return false;
    return (g_allocated[index / 64].load(std::memory_order_acquire) >> (index % 64)) & 1u;
}

thread_local DWORD t_lastError = ERROR_SUCCESS;

} // namespace

void nvwin32::ClearThreadSlots()
{
    for (unsigned word = 0; word < kMaxKeys / 64; ++word) {
        for (uint64_t bits = g_allocated[word].load(std::memory_order_acquire); bits != 0; bits &= bits - 1)
            pthread_setspecific(static_cast<pthread_key_t>(word * 64 + __builtin_ctzll(bits)), nullptr);
    }
    t_lastError = ERROR_SUCCESS;
}

DWORD TlsAlloc(void)
{
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    if (key >= kMaxKeys) {
        pthread_key_delete(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    g_allocated[key / 64].fetch_or(uint64_t(1) << (key % 64), std::memory_order_acq_rel);
    return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD dwTlsIndex)
{
    if (!IsAllocated(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t bit = uint64_t(1) << (dwTlsIndex % 64);
    // Only the caller that clears the bit deletes the key.
    if ((g_allocated[dwTlsIndex / 64].fetch_and(~bit, std::memory_order_acq_rel) & bit) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_key_delete(static_cast<pthread_key_t>(dwTlsIndex));
    return TRUE;
}

BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue)
{
    if (!IsAllocated(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pthread_setspecific(static_cast<pthread_key_t>(dwTlsIndex), lpTlsValue) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

LPVOID TlsGetValue(DWORD dwTlsIndex)
{
    if (!IsAllocated(dwTlsIndex)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Success clears the last error so that a stored null can be told apart.
    t_lastError = ERROR_SUCCESS;
    return pthread_getspecific(static_cast<pthread_key_t>(dwTlsIndex));
}

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace nvwin32 {

DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSYS:
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_BAD_PATHNAME;
    default: return ERROR_GEN_FAILURE;
    }
}

BOOL FailFromErrno()
{
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
}

bool TraceEnabled()
{
    const char *v = std::getenv("NV_TRACE");
    if (!v || !*v) return false;
    return std::strcmp(v, "off") != 0 && std::strcmp(v, "0") != 0;
}

} // namespace nvwin32
