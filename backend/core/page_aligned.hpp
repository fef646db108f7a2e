#pragma once
// Memory that starts on a page. The kernel copies file and socket bytes into a buffer that starts
// on a page several times faster, on some machines, than into one that starts elsewhere, and
// where malloc puts a large block depends on its settings: with the mmap threshold the desktop
// program fixes, a block of a megabyte gets a mapping of its own and starts 16 bytes into it.

#include <unistd.h>

#include <cstddef>
#include <new>

namespace tavirin {

inline std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// An allocator whose every allocation starts on a page; for the buffers the kernel fills.
template <class T>
struct PageAligned {
    using value_type = T;

    PageAligned() = default;
    template <class U>
    PageAligned(const PageAligned<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{page_size()}));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        ::operator delete (p, n * sizeof(T), std::align_val_t{page_size()});
    }

    template <class U>
    bool operator==(const PageAligned<U>&) const noexcept {
        return true;
    }
};

}  // namespace tavirin
