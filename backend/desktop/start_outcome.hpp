#pragma once
// How the back end's start went, told once by the back-end thread and awaited by the callers of
// the exported functions: a failed start must end the program that hosts the back end, not
// leave it talking to whatever else answers on the control port.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tavirin::desktop {

class StartOutcome {
public:
    // The first call decides; later ones change nothing. `failure` is why the back end could
    // not start, nothing when it runs.
    void decide(std::optional<std::string> failure);
    // Blocks until decided. The text lives as long as this object.
    const std::optional<std::string>& wait();

private:
    std::mutex mutex_;
    std::condition_variable decided_cv_;
    bool decided_ = false;
    std::optional<std::string> failure_;
};

}  // namespace tavirin::desktop
