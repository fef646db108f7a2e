#pragma once
// The network interface tasks beyond their start-up declarations (tasks.hpp): the rank by
// which an interface is chosen, the selection that follows the machine's list, and the
// back-off of the interface monitor's restarts.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/network_interface.hpp"

namespace tavirin {
class Storage;
}

namespace tavirin::process {

// Lower is better: Hotspot, Wifi, Ethernet, then Unknown on the default route, Unknown in
// 192/8, in 172/8, any other Unknown, and Cellular last.
int interface_rank(const NetworkInterface& interface);

// The link the device selected by itself (the start's pick, or a link it moved to because
// that ranked better), as it was then: the choosing task keeps it for the run, so that the
// device comes back to it after an outage. None until the task has seen such a selection.
using OwnLink = std::optional<NetworkInterface>;

// The selection once the machine's list is `list`, or nothing to keep `current`. The link of
// `chosen` (the user's choice), known by its name, is selected whenever it is listed, at the
// address it holds now: a link that stood in for it while it was away gives way; while its
// address stays under another name (the link was renamed) the selection stands. Otherwise the
// selection is the device's own (with no choice, or while the chosen link is away). Its own
// link `own`, known by its name, is selected whenever it is listed, unless the best of the list
// (the start's pick) ranks better than it, by the better of its rank now and the rank it was
// selected with. Else the selection stands as long as a link holds its address and prefix and
// the best of the list ranks no better than it, by the same measure; else the best of the list
// is selected (the placeholder when the list is empty). `own` is adopted from `current` when
// empty and becomes any link selected that ranks better than it did.
std::optional<NetworkInterface> follow_interfaces(const NetworkInterfaces& list,
                                                  const NetworkInterface& current,
                                                  const std::optional<NetworkInterface>& chosen,
                                                  OwnLink& own);

// The start's pick, the best of `list`: the device's own selection, not a choice, so that it
// gives way to a better link once one is listed.
void select_at_start(Storage& storage, const NetworkInterfaces& list);

// The platform's change stream can end (its notices fail): each restart waits, the
// first `first`, every further one twice the one before up to `most`; a stream that delivered
// a list starts the series anew. Each start lists the interfaces, starts the stream from that
// list, lists them again and publishes that list when it differs from the stored one, so no
// change made during a wait is lost.
struct MonitorBackoff {
    std::chrono::steady_clock::duration first = std::chrono::seconds(1);
    std::chrono::steady_clock::duration most = std::chrono::seconds(30);
};

std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration current,
                                                 const MonitorBackoff& backoff);

asio::awaitable<void> monitor_network_interfaces(std::shared_ptr<Storage> storage,
                                                 MonitorBackoff backoff);

}  // namespace tavirin::process
