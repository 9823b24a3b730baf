#pragma once

// Counts what a thread allocates while its `countAllocations` is set: operator new and the C
// allocation functions alike (malloc, calloc, realloc and the aligned ones), which JUCE calls
// directly (HeapBlock, its message queue). Include it in exactly one source file of a test
// binary.
//
// Plain builds define the C allocation functions in the test binary, which takes them over
// for the whole process (libstdc++'s operator new included), and reach glibc's own through
// its __libc_ entry points. Sanitizer builds leave the allocator to the sanitizer's runtime
// and count through its allocation hook, which new and malloc both reach.

#include <atomic>
#include <cstddef>

namespace
{
// Set by the thread whose allocations are counted, e.g. around an audio callback.
thread_local bool countAllocations = false;
std::atomic<long> audioThreadAllocations { 0 };

inline void countAllocation() noexcept
{
    if (countAllocations)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// The sanitizers' runtime provides it (declared in <sanitizer/allocator_interface.h>, which
// GCC does not install).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, std::size_t),
                                                          void (*freeHook) (const volatile void*));

namespace
{
void countedMallocHook (const volatile void*, std::size_t) { countAllocation(); }
void uncountedFreeHook (const volatile void*) {}

const bool allocationHookInstalled = [] {
    __sanitizer_install_malloc_and_free_hooks (countedMallocHook, uncountedFreeHook);
    return true;
}();
} // namespace

#else

#include <cerrno>
#include <cstdlib>
#include <malloc.h>

extern "C"
{
void* __libc_malloc (std::size_t) noexcept;
void* __libc_calloc (std::size_t, std::size_t) noexcept;
void* __libc_realloc (void*, std::size_t) noexcept;
void* __libc_memalign (std::size_t, std::size_t) noexcept;

void* malloc (std::size_t size) noexcept
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size) noexcept
{
    countAllocation();
    return __libc_calloc (count, size);
}

void* realloc (void* p, std::size_t size) noexcept
{
    countAllocation();
    return __libc_realloc (p, size);
}

void* memalign (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
{
    countAllocation();
    if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *result = p;
    return 0;
}
}

#endif
