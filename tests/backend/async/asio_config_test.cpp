// Asio's allocator choice is the build's, not the include order's. This file includes nothing
// before the check, which is where Asio on its own would decide against aligned_alloc while
// files that include a standard header first decide for it.
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC) || ASIO_HAS_STD_ALIGNED_ALLOC != 1
#error "the tavirin_asio target must pin ASIO_HAS_STD_ALIGNED_ALLOC"
#endif

#include <asio/detail/config.hpp>

// aligned_new takes the aligned_alloc branch only with both.
#if !defined(ASIO_HAS_ALIGNOF)
#error "Asio without alignof would fall back to operator new"
#endif
