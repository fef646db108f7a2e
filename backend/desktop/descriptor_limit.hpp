#pragma once
// The process's limit of open descriptors, raised at start as servers do: the peer port and the
// control port each may hold hundreds of connections at once, far past the soft limit of 1,024
// that a desktop session usually starts programs with.

#include <sys/resource.h>

#include <optional>

namespace tavirin::desktop {

// Raises the soft RLIMIT_NOFILE to the hard one (to the system's fs.nr_open when the hard one is
// unlimited). Answers the soft limit now in force, or nothing when it could not be read.
std::optional<rlim_t> raise_descriptor_limit();

}  // namespace tavirin::desktop
