#pragma once
// One copy of the program under test, running inside a device's network namespace with the
// device's HOME and XDG folders, driven through its command channel (window_driver.hpp). Its log
// goes to a file in the device's folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "netns/netns.hpp"

namespace tavirin::two_devices {

class DeviceProgram {
public:
    // Starts `program` inside the device with its folders and the offscreen platform, the stop
    // signals at their default action whatever this process does with them.
    DeviceProgram(const netns::Device& device, const std::string& program);
    // Closes the command channel (the program closes its window and stops) and waits; kills it
    // when it has not ended within 10 s.
    ~DeviceProgram();
    DeviceProgram(const DeviceProgram&) = delete;
    DeviceProgram& operator=(const DeviceProgram&) = delete;

    bool started() const { return pid_ > 0; }

    // Sends one command and returns its answer line; "error no answer" when none came within
    // `timeout` (the channel is unusable from then on).
    std::string ask(const std::string& command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // "await <ms> <query> <needle>": the query's answer once it holds the needle.
    std::string await(const std::string& query, const std::string& needle,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Ends the program through its window and returns its exit status (-1 when it had to be
    // killed or died of a signal).
    int quit();
    // Sends the program `signals` one after the other and returns its exit status as quit()
    // does. Each goes as soon as the program has taken the one before: two of a kind sent at once
    // would reach it as one.
    int stop(const std::vector<int>& signals);
    // The last `lines` lines of its log.
    std::string log_tail(std::size_t lines) const;
    // Whether a line of its log holds `text`.
    bool logged(const std::string& text) const;

private:
    // Waits 10 s for the program's end, then kills it.
    int wait_or_kill();

    pid_t pid_ = -1;
    int to_program_ = -1;
    int from_program_ = -1;
    std::string buffer_;
    std::filesystem::path log_file_;
    bool broken_ = false;
};

}  // namespace tavirin::two_devices
