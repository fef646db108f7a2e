#pragma once
// Whether this user's program already runs where a start failed to listen: then the failure says
// so instead of naming the port that was taken.

#include <cstdint>
#include <filesystem>

namespace tavirin::desktop {

// Whether the listener on 127.0.0.1:`control_port` is a socket of this process's user (the
// effective uid) and a process of that user holds the lock of `data_folder`. Only the kernel's
// tables are read: nothing is taken, so a start that is taking the lock meanwhile loses nothing.
// Two short calls to the kernel, on the calling thread.
bool own_instance_runs(std::uint16_t control_port, const std::filesystem::path& data_folder);

}  // namespace tavirin::desktop
