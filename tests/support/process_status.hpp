#pragma once
// What a running process's "status" file says of its memory.

#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tavirin::test_support {

// A "status" field given in KiB ("VmRSS:", "VmHWM:"); -1 when the process is gone.
inline long status_kib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

}  // namespace tavirin::test_support
