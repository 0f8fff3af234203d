// Counts every operator new of the process, for tests that prove a path does not allocate.
// Replacement allocation functions may not be inline: include this header in exactly one
// source file of a test program. They stay out of line: GCC at -O2 otherwise inlines new and
// delete into their callers and takes the malloc/free pair for a mismatched new/free.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> allocations{0};

[[gnu::noinline]] void* operator new(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
