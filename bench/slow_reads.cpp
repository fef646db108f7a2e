// A slow disk for the benches: preloaded into a back end (LD_PRELOAD), it paces that process's
// reads of one file, as a cold hard disk, a USB stick or a network share would give them: a
// sender's source, or a receiver's partial file (which it reads through its read-write open).
// Only opens made while the switch file exists are paced, so a bench can send a file at full
// speed first and read it slowly later.
//
//   TAVIRIN_SLOW_READS_NAME    the file's name (the last component of the path opened)
//   TAVIRIN_SLOW_READS_SWITCH  the switch file
//   TAVIRIN_SLOW_READS_BELOW   only the bytes below this offset are paced
//   TAVIRIN_SLOW_READS_FROM    and only those from this offset on (0 unless set)
//   TAVIRIN_SLOW_READS_MIB_S   their pace, MiB per second
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_fd = 1 << 16;
std::atomic<bool> paced[max_fd];

struct Settings {
    const char* name = std::getenv("TAVIRIN_SLOW_READS_NAME");
    const char* switch_file = std::getenv("TAVIRIN_SLOW_READS_SWITCH");
    std::uint64_t below = std::strtoull(
        std::getenv("TAVIRIN_SLOW_READS_BELOW") ? std::getenv("TAVIRIN_SLOW_READS_BELOW") : "0",
        nullptr, 10);
    std::uint64_t from = std::strtoull(
        std::getenv("TAVIRIN_SLOW_READS_FROM") ? std::getenv("TAVIRIN_SLOW_READS_FROM") : "0",
        nullptr, 10);
    double bytes_per_second =
        std::strtod(
            std::getenv("TAVIRIN_SLOW_READS_MIB_S") ? std::getenv("TAVIRIN_SLOW_READS_MIB_S") : "0",
            nullptr) *
        1024 * 1024;
};

const Settings& settings() {
    static const Settings s;
    return s;
}

template <class F>
F next(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

void note_open(int fd, const char* path) {
    if (fd < 0 || fd >= max_fd) return;
    const Settings& s = settings();
    bool pace = false;
    if (s.name && s.switch_file && path) {
        const char* last = std::strrchr(path, '/');
        last = last ? last + 1 : path;
        pace = std::strcmp(last, s.name) == 0 && ::access(s.switch_file, F_OK) == 0;
    }
    paced[fd].store(pace);
}

// Holds the caller for as long as `n` bytes at `offset` take at the pace.
void pace(int fd, ssize_t n, off_t offset) {
    if (n <= 0 || fd < 0 || fd >= max_fd || !paced[fd].load()) return;
    const Settings& s = settings();
    const auto begin = static_cast<std::uint64_t>(offset);
    const std::uint64_t end = std::min(begin + static_cast<std::uint64_t>(n), s.below);
    const std::uint64_t at = std::max(begin, s.from);
    if (at >= end || s.bytes_per_second <= 0) return;
    const std::uint64_t slow = end - at;
    const double seconds = static_cast<double>(slow) / s.bytes_per_second;
    timespec wait{
        static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

mode_t mode_of(int flags, va_list& args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    const int fd = real(path, flags, mode);
    note_open(fd, path);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    const int fd = real(path, flags, mode);
    note_open(fd, path);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    const int fd = real(dir, path, flags, mode);
    note_open(fd, path);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    const int fd = real(dir, path, flags, mode);
    note_open(fd, path);
    return fd;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    const ssize_t n = real(fd, buffer, size, offset);
    pace(fd, n, offset);
    return n;
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    const ssize_t n = real(fd, buffer, size, offset);
    pace(fd, n, offset);
    return n;
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < max_fd) paced[fd].store(false);
    return real(fd);
}

}  // extern "C"
