#pragma once
// The transfer resumers: each pass takes the transfers marked to go on (Resume, Paused, no error
// or one that holds for now: its peer's silence, or a refusal while another receive of the name
// ran or while the receiver held as many receives as it may) whose device has a live control
// connection and starts them;
// outgoing ones with a SendTask of their own, incoming ones by asking the sender with
// RecvTaskReq. Passes start at least `period` apart (the incoming ones for each device apart, since
// they wait for each device's answer) and follow every change of the transfer or device list. A
// transfer that its peer's silence cut is tried again on every pass while the control connection
// lives: that connection answers, so the peer may too, and an attempt is the only way to know; one
// towards a peer still silent fails within the connect limit. One that was refused is tried again
// until the receiver takes it, each time after a longer wait (RetryBackoff). A peer that is gone
// takes its control connection with it, and with it the attempts.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/records.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

inline constexpr std::chrono::seconds resume_period{1};

// The longest wait, in passes, between attempts of a transfer refused for now (RetryBackoff,
// doubling from one pass): short enough that a place that frees at the receiver soon gets an
// offer, since all the transfers waiting for one try at times of their own; long enough that
// a refusal that lasts costs one exchange every few seconds.
inline constexpr int refused_retry_passes = 4;

asio::awaitable<void> transfer_outgoing_files_paced(std::shared_ptr<Storage> storage,
                                                    std::chrono::steady_clock::duration period);
asio::awaitable<void> transfer_incoming_files_paced(std::shared_ptr<Storage> storage,
                                                    std::chrono::steady_clock::duration period);

// The devices of the list whose control connection is live, in list order.
std::vector<KnownDevice> connected_devices(const std::vector<KnownDevice>& devices);
// The first device with that id, if any and while its connection is live (read at the call:
// a pass that waited may hold a connection that has closed since).
const KnownDevice* device_for(const std::vector<KnownDevice>& devices, DeviceId peer);

}  // namespace tavirin::process
