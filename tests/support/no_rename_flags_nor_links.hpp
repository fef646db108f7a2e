#pragma once
// A thread on which the kernel itself refuses what exFAT through FUSE and some network shares
// lack: a rename with flags (the no-replace rename) answers EINVAL, a hard link EPERM, as such a
// mount answers them. A seccomp filter of that thread alone does it, so the code under test runs
// unchanged and every other call reaches the file system as usual; the filter goes with the
// thread.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <thread>

namespace tavirin::test_support {

namespace no_rename_flags_nor_links_detail {

#if defined(__x86_64__)
inline constexpr __u32 own_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr __u32 own_arch = AUDIT_ARCH_AARCH64;
#else
inline constexpr __u32 own_arch = 0;
#endif

// The low half of the fifth argument: renameat2's flags.
inline constexpr std::size_t flags_offset =
    offsetof(seccomp_data, args) + 4 * sizeof(__u64) +
    (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(__u32));

inline bool install_filter() {
    if (own_arch == 0) return false;
    constexpr __u32 refuse_rename = SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA);
    constexpr __u32 refuse_link = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse_link),
#ifdef __NR_link
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse_link),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // A plain rename through renameat2 (flags 0) is one every file system has.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_offset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refuse_rename),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Both apply to the calling thread only (no TSYNC).
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace no_rename_flags_nor_links_detail

// Runs `fn` on such a thread and waits for it; false when the filter could not be installed
// (another architecture, a kernel without seccomp), and then `fn` has not run.
inline bool run_without_rename_flags_nor_links(const std::function<void()>& fn) {
    bool ran = false;
    std::thread([&] {
        if (!no_rename_flags_nor_links_detail::install_filter()) return;
        fn();
        ran = true;
    }).join();
    return ran;
}

}  // namespace tavirin::test_support
