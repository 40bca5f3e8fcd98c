// The program's one allocator, so a test can read a heap block as it is
// freed: every delete calls WatchFreed(p) before the block goes back to
// malloc. Include this header in exactly one file of a test program, which
// defines WatchFreed.
#pragma once
#include <stdlib.h>

#include <new>

void WatchFreed(void* p);

void* operator new(size_t n)
{
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void operator delete(void* p) noexcept
{
    if (p) WatchFreed(p);
    free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
