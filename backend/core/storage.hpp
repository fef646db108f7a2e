#pragma once
// Storage: the one shared state of the back end. Every task holds a shared handle on it,
// changes it through these operations, and watches the change channel of what it cares
// about; tasks share no state in any other way.
//
// Publishing. Each value has a latest-value channel, and every change publishes on it while
// the value's lock is still held, so a channel's successive values follow the order of the
// changes and a channel never ends on a value other than the one stored last. The one
// exception in order is set_name_is_asked, which publishes before it stores. Three ways are
// used: replace (always store and wake), conditional (always store, wake only on a real
// change) and send-if-subscribed (with no subscriber the channel keeps its old value).
//
// Locks. Every value and collection has its own plain lock, held only for in-memory work and
// never across a co_await. An operation takes at most one of them, except that the device
// list is taken before the peer list, and that the lists and the record maps tell the room
// index (storage_room.hpp) of their changes under their own lock. The order, outermost first:
//   1. the platform's own lock on its weak Storage handle (DesktopOs),
//   2. the device list, then the peer list; or one record map; or any one other lock of
//      Storage,
//   3. the room index,
//   4. the internal lock of a change channel (publishing under a Storage lock).
// downloads_dir() calls OsServices::default_downloads_dir under the downloads lock; that call
// takes no lock of Storage. A borrow of a channel's value must never call into Storage.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/broadcast.hpp"
#include "async/signal.hpp"
#include "async/watch.hpp"
#include "core/api2_link.hpp"
#include "core/committed_files.hpp"
#include "core/device_name.hpp"
#include "core/network_interface.hpp"
#include "core/os_services.hpp"
#include "core/partial_receives.hpp"
#include "core/peer_port.hpp"
#include "core/peer_sends.hpp"
#include "core/received_texts.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/storage_record_map.hpp"
#include "core/storage_room.hpp"
#include "core/stream.hpp"
#include "core/text_budget.hpp"
#include "core/transport_list.hpp"
#include "core/version.hpp"

namespace tavirin {

class PeerSockets;

// The outcome of merging a peer's or the user's SyncRecord into a transfer.
struct SyncMerge {
    enum class Outcome {
        Stored,   // the given record was not older and replaced the stored one
        Newer,    // the stored record is later; it was kept and is in `stored`
        Missing,  // no transfer has that id
    };
    Outcome outcome = Outcome::Missing;
    std::optional<SyncRecord> stored;

    friend bool operator==(const SyncMerge&, const SyncMerge&) = default;
};

class Storage;
struct ConnectedDevice;

// Why a send of another file under the name of a running send to the same device is refused.
inline constexpr std::string_view running_send_text =
    "a file of this name is being sent to this device";

// The outgoing record that a send of a file went into.
struct AddedOutgoing {
    RecordId id = 0;
    // An attempt of the record sends this very file already, or a resume is about to start one:
    // nothing is left to start.
    bool being_sent = false;
};

// Known devices are saved in the user data and each holds a record of its own, and any host on
// the network can greet with a new id: the list stops growing here, far above any real network.
inline constexpr std::size_t max_known_devices = 4096;
// The peers of the gRPC peer service, for the same reason: one host may say Hello with any
// number of ids.
inline constexpr std::size_t max_peers = 4096;

// The bounds of Storage's lists; tests make them small.
struct StorageLimits {
    std::size_t max_peers = tavirin::max_peers;
    std::size_t max_known_devices = tavirin::max_known_devices;
    std::size_t incoming_texts_budget = tavirin::incoming_texts_budget;
    std::size_t incoming_texts_share = tavirin::incoming_texts_share;
};

// What receive_incoming_text did with a text from a peer.
enum class TextArrival {
    Stored,
    SentAgain,  // received before: answered, not stored
    Refused,    // no room in the budget (incoming_text_refusal tells why)
};

// What add_peer_if_unknown did; true only when the peer was added.
struct PeerAddition {
    enum class Outcome {
        Added,
        Known,  // the id is listed, or is a device with a connection handle
        Full,   // a new id while the list is full (max_peers) of peers with records
    };
    Outcome outcome = Outcome::Known;

    explicit operator bool() const { return outcome == Outcome::Added; }
};

// A count that Storage keeps for as long as the handle lives: moving hands it over, and it
// ends exactly once, by release() or the destructor, also when its holder is abandoned. `Count`
// says which count the handle ends (its release).
template <class Count>
class [[nodiscard]] StorageHold {
public:
    // Holds nothing.
    StorageHold() = default;
    StorageHold(StorageHold&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
    StorageHold& operator=(StorageHold&& other) noexcept {
        if (this != &other) {
            release();
            storage_ = std::exchange(other.storage_, nullptr);
        }
        return *this;
    }
    StorageHold(const StorageHold&) = delete;
    StorageHold& operator=(const StorageHold&) = delete;
    ~StorageHold() { release(); }

    // Ends the count now; later calls and the destructor do nothing.
    void release() {
        if (Storage* storage = std::exchange(storage_, nullptr)) Count::release(*storage);
    }

private:
    friend class Storage;
    explicit StorageHold(Storage* storage) : storage_(storage) {}
    Storage* storage_ = nullptr;
};

// Counts one running transfer of the gRPC peer service for as long as it lives, so that every
// begin is matched by exactly one end.
struct ApiTransferCount {
    static void release(Storage& storage);
};
using ApiTransferGuard = StorageHold<ApiTransferCount>;

// A place in the list of known devices, held for a new device from its greeting until its
// connection is filed (attach_connection) or the place goes: it counts against the bound
// meanwhile, so that a device that was answered is never refused afterwards for want of room.
// An empty place (a device already known) holds nothing.
struct DevicePlaceCount {
    static void release(Storage& storage);
};
using DevicePlace = StorageHold<DevicePlaceCount>;

class Storage {
public:
    template <class T>
    using Subscriber = typename async::Watch<T>::Receiver;
    using Unit = std::monostate;

    // `terminate` fires once, when the back end is told to stop.
    Storage(async::Signal terminate, std::shared_ptr<OsServices> os, StorageLimits limits = {});
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // ---- stopping, application state, interrupt of the peer server

    // A handle on the stop signal; one taken after it fired completes at once.
    async::Signal terminate_signal() const { return terminate_; }

    void set_app_state(bool resumed);
    // Completes at once when the state already equals `resumed`, else at the first
    // publication of that value.
    asio::awaitable<void> wait_app_state(bool resumed);

    // One interrupt to whoever waits in interrupted(); lost when nobody waits.
    void send_interrupt();
    // Completes at the first interrupt sent after it started, or at the stop signal.
    asio::awaitable<void> interrupted();

    // ---- own id and name

    // Invariant "own device id is not loaded yet" before start-up has set it.
    Result<DeviceId> own_id() const;
    void set_own_id(DeviceId id);

    std::string name() const;
    // Cut to max_device_name_len: a longer name saved by an earlier run is cut when loaded.
    void set_name(std::string name);
    Subscriber<std::string> subscribe_name() const { return name_channel_.subscribe(); }

    // ---- network interfaces

    NetworkInterface current_interface() const;
    // The user's choice: selected at once, and the link the device comes back to after
    // standing in on another. Stores; wakes subscribers only when the record differs from the
    // published one.
    void set_current_interface(NetworkInterface interface);
    // A selection the device makes by itself (the start's pick, a stand-in, a better link)
    // leaves the choice as it is. `decide` is given the selection and the user's choice (none
    // until the user picks a link) under the lock that set_current_interface takes, so that a
    // choice made meanwhile is never overridden, and returns the new selection or nothing to
    // keep it.
    using Reselect = std::function<std::optional<NetworkInterface>(
        const NetworkInterface& current, const std::optional<NetworkInterface>& chosen)>;
    void reselect_interface(const Reselect& decide);
    Subscriber<NetworkInterface> subscribe_current_interface() const {
        return current_interface_channel_.subscribe();
    }

    NetworkInterfaces interfaces() const;
    void set_interfaces(NetworkInterfaces interfaces);
    Subscriber<NetworkInterfaces> subscribe_interfaces() const {
        return interfaces_channel_.subscribe();
    }

    // ---- settings

    // Read through the channel only, which wakes its receivers only for a change.
    void set_prevent_screen_lock(bool on);
    Subscriber<bool> subscribe_prevent_screen_lock() const {
        return prevent_screen_lock_.subscribe();
    }

    // The chosen folder, else the platform's default (handed out, not stored).
    Uri downloads_dir() const;
    // Absent goes back to the default.
    void set_downloads_dir(std::optional<Uri> dir);
    Subscriber<std::optional<Uri>> subscribe_downloads_dir() const {
        return downloads_dir_channel_.subscribe();
    }

    // Publishes first, and only when subscribed; then stores. Answers the previous flag.
    bool set_name_is_asked(bool asked);
    Subscriber<bool> subscribe_name_is_asked() const { return name_is_asked_channel_.subscribe(); }

    bool confirm_incoming_file_removal() const;
    void set_confirm_incoming_file_removal(bool confirm);
    Subscriber<bool> subscribe_confirm_incoming_file_removal() const {
        return confirm_removal_channel_.subscribe();
    }

    void set_last_run_version(std::optional<Version> version);
    // Exchanges and answers the previous version; publishes only when subscribed.
    std::optional<Version> replace_last_run_version(std::optional<Version> version);
    Subscriber<std::optional<Version>> subscribe_last_run_version() const {
        return last_run_version_channel_.subscribe();
    }

    void set_settings_loaded(bool loaded);
    Subscriber<bool> subscribe_settings_loaded() const { return settings_loaded_.subscribe(); }

    // A gate for the screen-lock keeper that stays false: nothing in this system opens it.
    Subscriber<bool> subscribe_screen_lock_gate() const { return screen_lock_gate_.subscribe(); }

    // ---- running transfers of the gRPC peer service

    // Counts a transfer until the guard goes; api_transfer_active follows the count.
    ApiTransferGuard begin_api_transfer();
    Subscriber<bool> subscribe_api_transfer_active() const {
        return api_transfer_active_.subscribe();
    }

    // ---- partial files being received, by either peer protocol

    PartialReceives& partial_receives() { return partial_receives_; }

    // ---- files this run committed for peers' transfers, beyond their records

    CommittedFiles& committed_files() { return committed_files_; }

    // ---- files being sent to each peer of the gRPC peer service

    PeerSends& peer_sends() { return peer_sends_; }

    // ---- the watched sockets of the peers' connections (core/silent_peer_watch.hpp)

    // Each stream made with it holds it too, so it outlives this Storage while one stays open.
    const std::shared_ptr<PeerSockets>& peer_sockets() const { return peer_sockets_; }

    // ---- discovery broadcasts (capacity 128 each)

    async::Broadcast<asio::ip::address> multicast_discovery_sender() const {
        return multicast_discovery_;
    }
    async::Broadcast<asio::ip::address>::Receiver subscribe_multicast_discovery() const {
        return multicast_discovery_.subscribe();
    }
    async::Broadcast<asio::ip::address_v4> ping_discovery_sender() const { return ping_discovery_; }
    async::Broadcast<asio::ip::address_v4>::Receiver subscribe_ping_discovery() const {
        return ping_discovery_.subscribe();
    }

    // ---- incoming transfers
    //
    // A missing id never fails: it gives none, false, Missing or an empty list. `status`
    // changes only through the state guard (set_*_state); the other fields only here.

    // Puts each pair under its own id, in order (a later pair replaces an earlier one with
    // the same id); publishes once.
    void restore_incoming(IncomingList entries);
    // The entry with the record's peer and name if there is one (nothing published), else the
    // record under a new id.
    IncomingEntry get_or_insert_incoming(IncomingFile record);
    void remove_incoming(RecordId id);
    // Removes each listed entry that `still` accepts, under one lock, and publishes once when
    // any went; answers how many went. `still` must not call into Storage.
    std::size_t remove_incoming_if(const std::vector<RecordId>& ids,
                                   const std::function<bool(RecordId, const IncomingFile&)>& still);
    IncomingList incoming_by_id(RecordId id) const;
    // Publishes also when the id is missing.
    void set_incoming_size(RecordId id, std::uint64_t size);
    // The state guard: the previous state when the change is allowed, none when refused or
    // missing.
    std::optional<TransferState> set_incoming_state(RecordId id, TransferState state);
    // The hold of a resume that waits (Indeterminate, by the state guard), taken only while the
    // entry's last action is still `last_action`, the one the resume was begun for, in one step:
    // a Pause since the resume began wins, also one that could not change the state (the record
    // was Paused, or still Stopping from an earlier pause). The previous state when taken.
    std::optional<TransferState> hold_incoming_if(RecordId id, SyncAction last_action);
    // The end of a resume's wait: `saved` (the state the resume replaced) goes back only when
    // it is Paused, and only over Indeterminate or Stopping (a pause during the wait; a task
    // that is stopping finds Paused and ends as it would). The previous state when it
    // changed, else none.
    std::optional<TransferState> restore_incoming_state(RecordId id, TransferState saved);
    // The guard on every entry; publishes once in every case.
    void set_all_incoming_states(TransferState state);
    // Puts `error` in place of the entry's error and answers the previous one; a missing id
    // changes nothing and hands `error` back.
    std::optional<TaError> swap_incoming_error(RecordId id, std::optional<TaError> error);
    SyncMerge merge_incoming_sync_record(RecordId id, const SyncRecord& record);
    // The user's own act on this device (Pause, Resume), stamped `act`: it always takes effect,
    // even when the stored record is stamped later because the wall clock stepped back since.
    // Then it is stamped one millisecond after the stored record, so that it is also the later
    // one for the peer; over the last stamp there is (a peer may send it) it takes that same
    // stamp, on which the given record wins. An act that the stored record already holds
    // changes nothing.
    SyncMerge merge_incoming_user_act(RecordId id, const SyncRecord& act);
    // For a task that copied the record and waited, and for every write of a receive's attempt
    // (an attempt writes only to the record it began with): each write as the one above of its
    // name (or as said below), but only while the entry under `id` is still `expected`'s record
    // (record_identity.hpp), checked under the same lock. Another record under the id counts as
    // missing: nothing is written, and the answer is false, none, or Missing. A record that the
    // user removed may have left its id to a new record, which only its own attempts write.
    void set_incoming_size_if_same(RecordId id, const IncomingFile& expected, std::uint64_t size);
    std::optional<TransferState> set_incoming_state_if_same(RecordId id,
                                                            const IncomingFile& expected,
                                                            TransferState state);
    // The claim that begins an attempt: Starting, by the state guard, only while the entry
    // under `id` is still `expected`'s record and its last action is still `last_action` (the
    // one the attempt was begun for), all in one step. A Pause that lands after the attempt
    // picked the record, before it claims it, wins: the claim is refused and the record stays
    // Paused. The previous state when taken, else none.
    std::optional<TransferState> claim_incoming_if_same(RecordId id, const IncomingFile& expected,
                                                        SyncAction last_action);
    // The same claim for an attempt that a peer began without an action of its own (a send of
    // the gRPC peer service): taken while the entry's last act is still `began` (as the attempt
    // found it, time and all) or a Resume that came since; a Pause since wins, also one on a
    // record whose last action was a Pause already.
    std::optional<TransferState> claim_incoming_unless_paused_since(RecordId id,
                                                                    const IncomingFile& expected,
                                                                    const SyncRecord& began);
    // The count: only in Progress; false (and nothing published) otherwise.
    bool set_incoming_transferred_if_same(RecordId id, const IncomingFile& expected,
                                          std::uint64_t count);
    // The last count of a task that stops: taken also in Stopping, never once the entry is
    // Paused again (another task may have it by then).
    void settle_incoming_transferred_if_same(RecordId id, const IncomingFile& expected,
                                             std::uint64_t count);
    void set_incoming_speed_if_same(RecordId id, const IncomingFile& expected,
                                    std::optional<float> mbytes_per_sec);
    // Puts `error` (none clears it) in place of the entry's error.
    bool set_incoming_error_if_same(RecordId id, const IncomingFile& expected,
                                    std::optional<TaError> error);
    SyncMerge merge_incoming_sync_record_if_same(RecordId id, const IncomingFile& expected,
                                                 const SyncRecord& record);
    // The Complete that an attempt of `expected`'s record reached on this device (the receiver
    // holds the whole file), while the entry under `id` is still that record (as above): it
    // takes effect whatever the record holds, as the user's own act does, stamped now or one
    // millisecond after the stored record when that is stamped later (the wall clock stepped
    // back since, or the peer's runs ahead). Later than anything the attempt began with, it is
    // also the later one for the peer, which would otherwise offer the file again.
    SyncMerge complete_incoming_if_same(RecordId id, const IncomingFile& expected);
    // The commit of `expected`'s record gave its file its own name: while the entry under `id`
    // is still that record (as above), it remembers that file as `written` (`committed`) and
    // takes a Complete as complete_incoming_if_same does, under one lock. Another record under
    // the id, or none, changes nothing: false.
    bool complete_incoming_commit(RecordId id, const IncomingFile& expected,
                                  const FileIdentity& written);
    // Whether the entry under `id` is still `expected`'s record (as above) and in Progress. A
    // receive commits its file only then: a record the user paused or removed while the sender
    // hashed keeps its partial file. The rename follows the check; a pause that comes between
    // them came after the commit began, and the commit still records its file.
    bool incoming_in_progress_if_same(RecordId id, const IncomingFile& expected) const;
    // The same for a send: it goes on only while its record is in Progress.
    bool outgoing_in_progress_if_same(RecordId id, const OutgoingFile& expected) const;
    // An attempt of `expected`'s record that found the record finished (Complete, or committed
    // in this run) takes it up anew, once it holds the name of its partial file: while the entry
    // under `id` is still that record (as above), it takes `record` by the merge rule, and counts
    // no byte and remembers no commit any more (the attempt starts its partial file anew), under
    // one lock. Its partial file is begun anew where the downloads folder is then.
    SyncMerge take_up_incoming_anew_if_same(RecordId id, const IncomingFile& expected,
                                            const SyncRecord& record);
    // The folder where an attempt of `expected`'s record opened its partial file, remembered
    // while the entry under `id` is still that record (as above); false otherwise. None once
    // the partial file is gone: the next one begins where the downloads folder is then.
    bool set_incoming_partial_dir_if_same(RecordId id, const IncomingFile& expected,
                                          std::optional<Uri> dir);
    Subscriber<IncomingList> subscribe_incoming() const { return incoming_.subscribe(); }

    // ---- outgoing transfers (as the incoming ones)

    void restore_outgoing(OutgoingList entries);
    // The id of the entry with the record's peer and name, whose uri becomes the record's
    // (nothing else changes, nothing is published); else the record under a new id.
    RecordId add_outgoing(OutgoingFile record);
    // As add_outgoing, but while a send of that entry runs (it is not Paused) a record of
    // another file changes nothing and fails with running_send_text: the running send would
    // deliver its own file under a record that shows the other's. Another file is another uri,
    // or under the same path `file` (the identity of the file there now, when it was read) when
    // it is not the file the running attempt opened (a new version saved by rename).
    Result<AddedOutgoing> add_outgoing_unless_running(OutgoingFile record,
                                                      std::optional<FileIdentity> file = {});
    void remove_outgoing(RecordId id);
    std::size_t remove_outgoing_if(const std::vector<RecordId>& ids,
                                   const std::function<bool(RecordId, const OutgoingFile&)>& still);
    OutgoingList outgoing_by_id(RecordId id) const;
    OutgoingList outgoing_by_peer_and_name(DeviceId peer, const std::string& name) const;
    void set_outgoing_size(RecordId id, std::uint64_t size);
    std::optional<TransferState> set_outgoing_state(RecordId id, TransferState state);
    std::optional<TransferState> hold_outgoing_if(RecordId id, SyncAction last_action);
    std::optional<TransferState> restore_outgoing_state(RecordId id, TransferState saved);
    void set_all_outgoing_states(TransferState state);
    bool set_outgoing_transferred(RecordId id, std::uint64_t count);
    void settle_outgoing_transferred(RecordId id, std::uint64_t count);
    void set_outgoing_speed(RecordId id, std::optional<float> mbytes_per_sec);
    std::optional<TaError> swap_outgoing_error(RecordId id, std::optional<TaError> error);
    SyncMerge merge_outgoing_sync_record(RecordId id, const SyncRecord& record);
    // As merge_incoming_user_act.
    SyncMerge merge_outgoing_user_act(RecordId id, const SyncRecord& act);
    // Every write of a send's attempt, as the incoming ones above: only while the entry under
    // `id` is still `expected`'s record.
    void set_outgoing_size_if_same(RecordId id, const OutgoingFile& expected, std::uint64_t size);
    std::optional<TransferState> set_outgoing_state_if_same(RecordId id,
                                                            const OutgoingFile& expected,
                                                            TransferState state);
    std::optional<TransferState> claim_outgoing_if_same(RecordId id, const OutgoingFile& expected,
                                                        SyncAction last_action);
    bool set_outgoing_transferred_if_same(RecordId id, const OutgoingFile& expected,
                                          std::uint64_t count);
    void settle_outgoing_transferred_if_same(RecordId id, const OutgoingFile& expected,
                                             std::uint64_t count);
    void set_outgoing_speed_if_same(RecordId id, const OutgoingFile& expected,
                                    std::optional<float> mbytes_per_sec);
    bool set_outgoing_error_if_same(RecordId id, const OutgoingFile& expected,
                                    std::optional<TaError> error);
    SyncMerge merge_outgoing_sync_record_if_same(RecordId id, const OutgoingFile& expected,
                                                 const SyncRecord& record);
    // As complete_incoming_if_same: the receiver confirmed every byte and the Hash.
    SyncMerge complete_outgoing_if_same(RecordId id, const OutgoingFile& expected);
    // The file that the attempt holding `expected`'s record opened, while the entry under `id`
    // is still that record (as above) and Starting or in Progress. The record forgets it when
    // it is Paused again.
    void set_outgoing_sending_if_same(RecordId id, const OutgoingFile& expected,
                                      const FileIdentity& file);
    // The version whose bytes the receiver holds (OutgoingFile::sent_version), written by the
    // attempt holding `expected`'s record (Starting or in Progress) while the entry under `id`
    // is still that record.
    void set_outgoing_sent_version_if_same(RecordId id, const OutgoingFile& expected,
                                           std::optional<FileVersion> version);
    Subscriber<OutgoingList> subscribe_outgoing() const { return outgoing_.subscribe(); }

    // ---- text messages

    void restore_texts(TextList entries);
    RecordId add_text(TextMessage message);
    // Stores a text from a peer, sent from `from`, unless the incoming texts held (loaded ones
    // too) would then pass incoming_texts_budget, or those sent from `from` incoming_texts_share
    // (StorageLimits): then nothing is stored and the answer is nothing. A text stored is
    // remembered as received, as is each incoming text restored.
    std::optional<RecordId> add_incoming_text(TextMessage message, const asio::ip::address& from);
    // As add_incoming_text, unless the device received that text already (same peer, time stamp
    // and text), also after its record went (received_texts.hpp): the peer sent it again,
    // its answer lost on the way, and it is answered without being stored again.
    TextArrival receive_incoming_text(TextMessage message, const asio::ip::address& from);
    // The answer to a text that add_incoming_text refused: texts_full_text while the texts held
    // leave no room for it, text_never_fits_text when it costs more than an empty store takes.
    TaError incoming_text_refusal(const TextMessage& message) const;
    // Publishes only when an entry went.
    void remove_text(RecordId id);
    std::size_t remove_texts_if(const std::vector<RecordId>& ids,
                                const std::function<bool(RecordId, const TextMessage&)>& still);
    // Publishes in every case, also for an unknown id.
    void mark_text_copied(RecordId id);
    void mark_text_delivered(RecordId id);
    TextList text_by_id(RecordId id) const;
    // Marks only while the entry under `id` is still `expected`'s text (record_identity.hpp),
    // checked under the same lock; publishes only when it marked.
    bool mark_text_delivered_if_same(RecordId id, const TextMessage& expected);
    Subscriber<TextList> subscribe_texts() const { return texts_.subscribe(); }

    // ---- peers of the gRPC peer service (storage_peers.cpp)
    //
    // Memory only, in the order they came; no two with one id; at most max_peers. Names are
    // cut to max_device_name_len. Two peers are equal when id, name and address (family and
    // bytes) are. Every change publishes a copy of the list.

    // Replaces the entry with expected's id when it still equals `expected`: the list then
    // holds `replacement`, and `replacement` the entry it replaced. When the entry differs,
    // `expected` takes its name and address. No entry with that id: false, nothing changes.
    bool update_peer(Peer& expected, Peer& replacement);
    // Removes the entry with expected's id when it still equals `expected`; otherwise as
    // update_peer.
    bool remove_peer(Peer& expected);
    // Appends the peer unless its id is listed, or is a known device that holds a connection
    // handle (whatever the connection's state); only an addition publishes. On a full list the
    // oldest peer of the address that holds the most makes room, among those that no transfer
    // or text names; when every peer is named, the new one is refused (Full).
    PeerAddition add_peer_if_unknown(Peer peer);
    // The first peer with that address, removed.
    std::optional<Peer> remove_peer_by_ip(const asio::ip::address& ip);
    std::vector<Peer> peers_with_id(DeviceId id) const;
    std::vector<Peer> peers_with_ip(const asio::ip::address& ip) const;
    std::optional<Peer> peer_by_id(DeviceId id) const;
    std::optional<Peer> peer_by_ip(const asio::ip::address& ip) const;
    Subscriber<std::vector<Peer>> subscribe_peers() const { return peers_channel_.subscribe(); }

    // ---- known devices of api2 (storage_devices.cpp)
    //
    // Filled once at start-up, then growing up to max_known_devices, past which one entry makes
    // room for each new device. Each entry has its api2 record for as long as it exists, and
    // at most one live control connection. Every change publishes a copy of the list (the
    // copies share the records and connection handles).

    // The api2 layer, which makes the records and attaches connections. Set once at start-up,
    // before restore_devices and before any connection arrives.
    void set_api2_link(std::shared_ptr<Api2Link> link);
    // Start-up: one entry per stored device, each with a new record and no connection. A list
    // that is not empty stops the program.
    void restore_devices(std::vector<Device> devices);
    // Files a greeted control connection under its device, seen now at the connection's
    // address: a new device gets an entry and a record (in the place it holds, if any); a known
    // one takes the name. While the device's current connection is live the new one is refused
    // and closed, unless the two crossed (one dialled by each device) and the new one is the
    // one the device of the smaller id dialled: then the new one is attached and the live one
    // closed, so that both devices keep the same connection. Otherwise (no live connection) it
    // is attached and the old handle released.
    // Past max_known_devices a new device takes the place of the device seen least recently of
    // the address that holds the most, among those that no transfer or text names; that entry
    // goes with its record and connection. Only when every entry is named is the new device
    // refused with an error (its connection closed) and nothing published; known devices are
    // never refused that way. Publishes in every other case. Names here and in rename_device and
    // restore_devices are cut to max_device_name_len.
    Result<void> attach_connection(DeviceId id, std::string name, ControlConnection connection,
                                   DevicePlace place = {});
    // Before a new device is answered: a place for it, made by the same rule as in
    // attach_connection, or the refusal ("too many known devices") when nothing may go. A
    // known device gets an empty place.
    Result<DevicePlace> hold_device_place(DeviceId id);
    // Publishes also for an unknown id.
    void rename_device(DeviceId id, std::string name);
    std::optional<KnownDevice> device_by_id(DeviceId id) const;
    // Withdraws the connection handles of every entry (no id) or of one; publishes always.
    std::vector<std::shared_ptr<api2::Api2Connection>> take_connections(std::optional<DeviceId> id);
    // Withdraws the device's connection handle only when it is `watched`, or is closed: a
    // watcher of a connection that has ended never takes the live one that replaced it.
    // Publishes always.
    std::vector<std::shared_ptr<api2::Api2Connection>> take_watched_connection(
        DeviceId id, const std::weak_ptr<api2::Api2Connection>& watched);
    Subscriber<std::vector<KnownDevice>> subscribe_devices() const {
        return devices_channel_.subscribe();
    }

    // ---- transport connections waiting for their transfer (storage_transports.cpp)

    // Files the connection that a peer opened for a transfer, under the ids of its greeting.
    asio::awaitable<void> put_transport(DeviceId device, TransportId transport, Stream stream);
    // The first filed connection with both ids, waiting for one when there is none yet.
    asio::awaitable<Stream> take_transport(DeviceId device, TransportId transport);

    // ---- platform

    std::shared_ptr<OsServices> os_services() const { return os_; }

private:
    friend struct ApiTransferCount;
    friend struct DevicePlaceCount;
    friend std::vector<Peer> storage_peers_snapshot(const Storage& storage);
    friend bool storage_peer_lookup(const Storage& storage, const asio::ip::address& ip);
    friend bool storage_device_lookup(const Storage& storage, const asio::ip::address& ip);
    friend std::vector<std::shared_ptr<api2::Api2>> storage_devices_for_notify(
        const Storage& storage);
    friend std::vector<ConnectedDevice> storage_connected_devices(const Storage& storage);
    void publish_peers();
    void publish_devices();

    void end_api_transfer();
    void release_device_place();
    // A device that made room, let go of once the device list's lock is released: its
    // connection closes, its record ends, and its incoming files that never received a byte go
    // with it (they did not keep it, storage_room.hpp).
    struct GoneDevice {
        Storage& storage;
        std::optional<KnownDevice> device{};
        explicit GoneDevice(Storage& owner) : storage(owner) {}
        GoneDevice(const GoneDevice&) = delete;
        GoneDevice& operator=(const GoneDevice&) = delete;
        ~GoneDevice();
    };
    // Under the device list's lock: true when a new device fits, after the device seen least
    // recently of the address that holds the most, among those no record keeps, went to `gone`
    // (released by the caller outside the lock); false when nothing may go.
    bool make_device_room(GoneDevice& gone);
    // Under the device list's lock: appends the entry, and gives it to the room index.
    void push_device(KnownDevice device);
    // Under the peer list's lock: removes the entry at `index`, from the room index too.
    void erase_peer(std::size_t index);

    async::Signal terminate_;
    async::Broadcast<Unit> interrupt_api_server_{1};
    async::Watch<bool> app_state_{false};

    mutable std::mutex own_id_mutex_;
    std::optional<DeviceId> own_id_;

    mutable std::mutex current_interface_mutex_;
    NetworkInterface current_interface_;
    // The user's choice, none before the user picks a link; the selection differs while a link
    // stands in for it. Kept for the run only, as the selection is.
    std::optional<NetworkInterface> chosen_interface_;
    async::Watch<NetworkInterface> current_interface_channel_;

    mutable std::mutex interfaces_mutex_;
    NetworkInterfaces interfaces_;
    async::Watch<NetworkInterfaces> interfaces_channel_;

    mutable std::mutex name_mutex_;
    std::string name_;
    async::Watch<std::string> name_channel_{std::string()};

    async::Watch<bool> prevent_screen_lock_{true};

    mutable std::mutex downloads_dir_mutex_;
    std::optional<Uri> downloads_dir_;
    async::Watch<std::optional<Uri>> downloads_dir_channel_{std::nullopt};

    // Which entry of a full list makes room; the lists below and the record maps keep it up to
    // date.
    storage::RoomIndex room_;

    storage::RecordMap<IncomingFile> incoming_{room_};
    storage::RecordMap<OutgoingFile> outgoing_{room_};
    storage::RecordMap<TextMessage, storage::IncomingTextCost> texts_{room_};
    // Touched only under the texts' lock.
    storage::ReceivedTexts received_texts_;

    // Devices before peers when both are held.
    mutable std::mutex peers_mutex_;
    std::vector<Peer> peers_;
    // The room index's order number of each peer, in list order (so increasing).
    std::vector<std::uint64_t> peer_orders_;
    std::uint64_t next_peer_order_ = 0;
    async::Watch<std::vector<Peer>> peers_channel_{{}};
    const std::size_t max_peers_;
    const std::size_t incoming_texts_budget_;
    const std::size_t incoming_texts_share_;

    std::shared_ptr<OsServices> os_;

    PartialReceives partial_receives_;
    CommittedFiles committed_files_;
    PeerSends peer_sends_;
    const std::shared_ptr<PeerSockets> peer_sockets_;

    std::mutex api_transfer_mutex_;
    std::uint64_t api_transfer_count_ = 0;
    async::Watch<bool> api_transfer_active_{false};

    // Serialises the setters of the two flags below; their readers never wait.
    std::mutex flag_writers_mutex_;
    std::atomic<bool> name_is_asked_{false};
    async::Watch<bool> name_is_asked_channel_{false};

    std::atomic<bool> confirm_incoming_file_removal_{true};
    async::Watch<bool> confirm_removal_channel_{true};

    async::Broadcast<asio::ip::address> multicast_discovery_{128};
    async::Broadcast<asio::ip::address_v4> ping_discovery_{128};

    mutable std::mutex devices_mutex_;
    std::vector<KnownDevice> devices_;
    async::Watch<std::vector<KnownDevice>> devices_channel_{{}};
    std::shared_ptr<Api2Link> api2_link_;  // under devices_mutex_
    const std::size_t max_known_devices_;
    std::size_t held_device_places_ = 0;  // under devices_mutex_
    std::uint64_t last_seen_ = 0;         // under devices_mutex_
    // As for the peers, under devices_mutex_.
    std::vector<std::uint64_t> device_orders_;
    std::uint64_t next_device_order_ = 0;

    TransportList transports_;

    mutable std::mutex last_run_version_mutex_;
    std::optional<Version> last_run_version_;
    async::Watch<std::optional<Version>> last_run_version_channel_{std::nullopt};

    async::Watch<bool> settings_loaded_{false};
    async::Watch<bool> screen_lock_gate_{false};
};

// The whole peer list.
std::vector<Peer> storage_peers_snapshot(const Storage& storage);
// Whether a peer has that address.
bool storage_peer_lookup(const Storage& storage, const asio::ip::address& ip);
// Whether a device's connection handle has that peer address, whatever its state.
bool storage_device_lookup(const Storage& storage, const asio::ip::address& ip);
// The records of the devices whose connection is live, in list order.
std::vector<std::shared_ptr<api2::Api2>> storage_devices_for_notify(const Storage& storage);
// The devices whose connection is live, with its peer address, in list order: the api2 half
// of the peer list.
std::vector<ConnectedDevice> storage_connected_devices(const Storage& storage);

// "http://" + the address + ":37789", the endpoint for a call of the peer service; an IPv6
// address goes in brackets.
std::string peer_url(const Peer& peer);

}  // namespace tavirin
