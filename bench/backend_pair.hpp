#pragma once
// Two back ends (backend_host) on devices 0 (A) and 1 (B) of a network of namespaces, each
// listing the other, and a file sent from A to B until B shows it Complete.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/control.hpp"
#include "netns/netns.hpp"

namespace tavirin::bench {

struct BackendPair {
    std::vector<netns::Process> hosts;  // A, B
    std::vector<std::unique_ptr<e2e::Control>> controls;
    e2e::DeviceId a_id;  // A as B lists it
    e2e::DeviceId b_id;  // B as A lists it
};

// Starts both and waits until each lists the other; the reason in `why` when that failed.
inline std::optional<BackendPair> start_backend_pair(netns::Network& network, std::string& why) {
    using namespace std::chrono_literals;
    BackendPair pair;
    for (int i : {0, 1}) {
        pair.hosts.push_back(network.device(i).spawn({BACKEND_HOST_PATH}));
        auto control = e2e::Control::connect(network.device(i));
        if (!control) {
            why = "back end " + std::to_string(i) + " never answered";
            return std::nullopt;
        }
        pair.controls.push_back(std::move(control));
    }
    const auto b_id = pair.controls[0]->wait_for_peer(network.device(1).address().to_string(), 30s);
    const auto a_id = pair.controls[1]->wait_for_peer(network.device(0).address().to_string(), 30s);
    if (!a_id || !b_id) {
        why = "the devices never found each other";
        return std::nullopt;
    }
    pair.a_id = *a_id;
    pair.b_id = *b_id;
    return pair;
}

// Sends `file` from A to B and waits until B's chat with A shows it Complete; why it did not
// (the call's failure, or no completion within `limit`), nothing when it did.
inline std::optional<std::string> send_until_complete(BackendPair& pair,
                                                      const std::filesystem::path& file,
                                                      std::chrono::milliseconds limit) {
    auto chat = pair.controls[1]->chat(pair.a_id);
    const auto name = file.filename().string();
    const auto sent = pair.controls[0]->send_file(pair.b_id, file.string());
    if (!sent.ok()) return "SendFile failed: " + e2e::error_text(sent);
    const auto done = chat->wait(
        [&](const cli::ChatRep& rep) {
            for (const auto& m : rep.inner().messages())
                if (m.has_file() && m.file().file_name() == name &&
                    m.file().transfer_status() == voc::complete)
                    return true;
            return false;
        },
        limit);
    if (!done) return std::string("the transfer never completed");
    return std::nullopt;
}

}  // namespace tavirin::bench
