/*
 * Lifts the soft descriptor limit towards the hard one, and answers the limit as it found it when
 * no finite target is known or the kernel refuses the change.
 */
#include "desktop/descriptor_limit.hpp"

#include <fstream>

namespace tavirin::desktop {
namespace {

// The kernel's own ceiling for one process's descriptors.
std::optional<rlim_t> system_descriptor_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

}  // namespace

std::optional<rlim_t> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        const auto ceiling = system_descriptor_ceiling();
        if (!ceiling) return limit.rlim_cur;
        wanted = *ceiling;
    }
    // Soft 1024 and hard 4096 give a target of 4096; a soft limit already at the target is left
    // alone.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
    }
    return limit.rlim_cur;
}

}  // namespace tavirin::desktop
