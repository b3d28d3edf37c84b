// The replacement operator new and delete of failing_new.h.
#include "failing_new.h"

#include <cstdlib>
#include <new>

// The replacement pair below is malloc/free based on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

thread_local long g_nvAllocationsLeft = -1;

void *operator new(size_t n)
{
    if (g_nvAllocationsLeft == 0)
        throw std::bad_alloc();
    if (g_nvAllocationsLeft > 0)
        g_nvAllocationsLeft--;
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
