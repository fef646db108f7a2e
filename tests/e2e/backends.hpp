#pragma once
// Whole back ends, one `backend_host` process per device namespace, each driven through its own
// control service: the fixture of every end-to-end scenario.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/control.hpp"
#include "netns/netns.hpp"

namespace tavirin::e2e {

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

// The peer of that id in a peer view, if listed.
std::optional<voc::Peer> find_peer(const cli::PeersRep& peers, DeviceId id);

// One line per message of a chat, for comparing two views of it: direction, kind, name or
// text, and for files the status and the bytes transferred.
std::vector<std::string> summary(const cli::ChatRep& chat, bool files_only = false);

// A file of `size` bytes of a repeatable pattern that differs per size.
void write_pattern_file(const std::filesystem::path& path, std::uint64_t size);
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

class Backends : public netns::NetnsTest {
protected:
    explicit Backends(int devices = 2, netns::NetworkOptions options = {})
        : NetnsTest(devices, options) {}
    void TearDown() override;

    // An ASAN_OPTIONS entry for `extra_env`: the test's own options with a quarantine of `mb`
    // MiB. The sanitizer keeps freed memory there (256 MiB by default) before it reuses it, which
    // would hide what a back end itself holds and gives back.
    static std::string asan_quarantine_of(int mb);
    // Starts device i's back end (with `extra_env` in its environment, and backend_host's
    // `arguments`) and connects to its control service once its peer listener is up, on
    // `listens_on` when given, else on the device's address; fails the test (and returns false)
    // when either does not happen in time.
    bool start(int i, const std::vector<std::string>& extra_env = {},
               const std::optional<std::string>& listens_on = std::nullopt,
               const std::vector<std::string>& arguments = {});
    // Starts the back ends of `devices` at the same moment: every process is spawned before
    // any is waited for; then each as start() does.
    bool start_together(const std::vector<int>& devices);
    // A clean stop (SIGTERM); the status must be 0.
    void stop(int i);
    // SIGKILL: the back end gets no chance to save or say goodbye.
    void kill(int i);

    Control& control(int i) { return *controls_.at(i); }
    netns::Process& host(int i) { return hosts_.at(i); }
    std::string log(int i) { return hosts_.count(i) ? hosts_.at(i).output() : ""; }
    // Both back ends' logs, for a failure message.
    std::string logs();

    // Waits until device `from` lists a peer at `address` and answers its id.
    std::optional<DeviceId> wait_for_peer(int from, const std::string& address,
                                          std::chrono::milliseconds limit = 20s);
    // Starts devices 0 and 1 and waits until each lists the other; id(i) is device i's id.
    bool start_pair();
    DeviceId id(int i) const { return ids_.at(i); }

    // Shapes device i's outgoing traffic to `rate` (tc's notation, "100mbit"), so that a
    // transfer lasts long enough to be acted on in the middle.
    void limit_rate(int i, const std::string& rate);
    // Shapes everything the switch hands device i to `rate` through a queue of `burst` that
    // waits at most `latency` (tc's notations) and drops what does not fit: a slow link into it.
    void limit_rate_into(int i, const std::string& rate, const std::string& burst = "256kb",
                         const std::string& latency = "200ms");

    // Runs `ip` with `args` inside device i.
    void ip(int i, const std::vector<std::string>& args);

    // Moves device i's address to `to` (same prefix): the new address comes beside the old one,
    // which then goes; with promotion on, the interface never loses its routes on the way.
    void move_address(int i, const std::string& to);

    // The bytes device i has sent on its interface so far.
    std::uint64_t sent_bytes(int i);

    // A file of `size` bytes in device i's home, answered by its path.
    std::filesystem::path make_file(int i, const std::string& name, std::uint64_t size);

    std::filesystem::path user_data(int i) {
        return device(i).data_home() / "orvelt/tavirin/user-data.json";
    }

private:
    void spawn_host(int i, const std::vector<std::string>& extra_env,
                    const std::vector<std::string>& arguments);
    bool await_host(int i, const std::optional<std::string>& listens_on);

    std::map<int, netns::Process> hosts_;
    std::map<int, std::unique_ptr<Control>> controls_;
    std::map<int, DeviceId> ids_;
};

}  // namespace tavirin::e2e
