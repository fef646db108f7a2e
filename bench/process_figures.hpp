#pragma once
// What the benches read of a running process and of the machine: memory from the process's
// "status", CPU time from its "stat", bytes written from its "io", and the load average; and how
// a bench gives up.

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "support/process_status.hpp"

namespace tavirin::bench {

using test_support::status_kib;

// Ends the bench with `why`, after the program's name, and status 1.
[[noreturn]] inline void fail(const std::string& why) {
    std::cerr << program_invocation_short_name << ": " << why << "\n";
    std::exit(1);
}

// How many times `text` is in `log`, and the first line that holds it.
inline std::pair<std::size_t, std::string> lines_with(const std::string& log,
                                                      const std::string& text) {
    std::size_t n = 0;
    std::string first;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) {
        if (n++ == 0) {
            const auto line = log.rfind('\n', at) + 1;
            first = log.substr(line, log.find('\n', at) - line);
        }
    }
    return {n, first};
}

// User and system CPU seconds the process has used so far.
inline double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which ends with the last ')' and may hold spaces:
    // state is field 3, utime and stime fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of the process's "io" file ("write_bytes:": the bytes it sent to the disk, its log
// written to a file included); -1 when the process is gone.
inline long long io_bytes(pid_t pid, const char* field) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1;
}

// The machine's one-minute load average; -1 when it cannot be read.
inline double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace tavirin::bench
