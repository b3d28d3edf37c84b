// Allocations that fail on purpose, for tests of what code does when memory
// runs out. A test binary that links failing_new.cpp replaces the global
// operator new and delete (malloc and free underneath): while a thread's
// g_nvAllocationsLeft is 0 or more, that thread's allocations count it down
// and the one that finds it at 0 throws std::bad_alloc (nothrow forms give
// null). -1, the start value, never fails. Other threads are untouched.
#ifndef NV_TESTS_FAILING_NEW_H
#define NV_TESTS_FAILING_NEW_H

extern thread_local long g_nvAllocationsLeft;

#endif
