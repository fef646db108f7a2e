#pragma once
// Log targets of the back end's own life: start-up, rounds and servers under `tavirin`, the
// long-running tasks under `tavirin::process`.

namespace tavirin::process {

inline constexpr const char* main_log_target = "tavirin";
inline constexpr const char* process_log_target = "tavirin::process";

}  // namespace tavirin::process
