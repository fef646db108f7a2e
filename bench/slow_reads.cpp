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
//
// TAVIRIN_SLOW_READS_FIRST_SWITCH, _FIRST_FROM, _FIRST_BELOW and _FIRST_MIB_S: a second window,
// for the opens made while that switch exists (before the other one does): a bench may read the
// tail of a first send slowly, and the head of a later one.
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
#include <string>

namespace {

constexpr int max_fd = 1 << 16;
// 0: not paced; else 1 + the window of its open.
std::atomic<int> paced[max_fd];

const char* env(const std::string& name, const char* otherwise) {
    const char* value = std::getenv(name.c_str());
    return value ? value : otherwise;
}

// One window of paced bytes, for the opens made while its switch exists.
struct Window {
    explicit Window(const std::string& prefix)
        : switch_file(env(prefix + "SWITCH", nullptr)),
          below(std::strtoull(env(prefix + "BELOW", "0"), nullptr, 10)),
          from(std::strtoull(env(prefix + "FROM", "0"), nullptr, 10)),
          bytes_per_second(std::strtod(env(prefix + "MIB_S", "0"), nullptr) * 1024 * 1024) {}
    const char* switch_file;
    std::uint64_t below;
    std::uint64_t from;
    double bytes_per_second;
};

struct Settings {
    const char* name = std::getenv("TAVIRIN_SLOW_READS_NAME");
    // [0]: the first window, [1]: the other.
    Window windows[2] = {Window("TAVIRIN_SLOW_READS_FIRST_"), Window("TAVIRIN_SLOW_READS_")};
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
    int pace = 0;
    if (s.name && path) {
        const char* last = std::strrchr(path, '/');
        last = last ? last + 1 : path;
        for (int i = 0; i < 2 && pace == 0; ++i) {
            const char* switch_file = s.windows[i].switch_file;
            if (switch_file && std::strcmp(last, s.name) == 0 && ::access(switch_file, F_OK) == 0)
                pace = i + 1;
        }
    }
    paced[fd].store(pace);
}

// Holds the caller for as long as `n` bytes at `offset` take at the pace.
void pace(int fd, ssize_t n, off_t offset) {
    if (n <= 0 || fd < 0 || fd >= max_fd || paced[fd].load() == 0) return;
    const Window& s = settings().windows[paced[fd].load() - 1];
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
    if (fd >= 0 && fd < max_fd) paced[fd].store(0);
    return real(fd);
}

}  // extern "C"
