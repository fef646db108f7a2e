#pragma once
// The plain records that the back end keeps: persisted user data, transfers, texts, sync
// records, devices and peers. Copying a record copies every field; only KnownDevice shares
// handles (its api2 record and connection), and TextMessage its text's bytes.

#include <absl/numeric/int128.h>

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file_identity.hpp"
#include "core/shared_text.hpp"
#include "core/ta_error.hpp"
#include "core/time.hpp"
#include "core/uri.hpp"
#include "core/version.hpp"

namespace tavirin {

namespace api2 {
class Api2;
class Api2Connection;
}  // namespace api2

// A device's 128-bit id. The own id is a version-4 UUID read as a number, most
// significant byte first.
using DeviceId = absl::uint128;
// Keys one transfer or text in its own map; the three maps number independently.
using RecordId = std::uint64_t;

enum class TransferState : std::uint8_t {
    Paused = 0,         // no task works on it: loaded records and ended tasks are here
    Indeterminate = 1,  // a resume was asked for; whether a task will run is not known yet
    Starting = 2,       // a task has claimed it and prepares
    Progress = 3,       // bytes flow; `transferred` changes here (and once more in Stopping)
    Stopping = 4,       // a stop was asked for; the running task ends and leaves it Paused
};

enum class SyncAction : std::uint8_t { Pause = 0, Resume = 1, Complete = 2 };

// The last control action taken on a transfer, by either device. The time is whole
// milliseconds wherever the record is made or read.
struct SyncRecord {
    UtcTime ts{};
    SyncAction action = SyncAction::Pause;

    friend bool operator==(const SyncRecord&, const SyncRecord&) = default;
};

// A file a peer sends to this device. `status`, `error`, `mbytes_per_sec` and `committed` live
// in memory only; a record read from the user data is Paused with neither, and not committed.
struct IncomingFile {
    DeviceId peer = 0;
    std::string name{};  // as the sender gave it; also the final name in the downloads folder
    std::optional<std::uint64_t> size{};
    std::uint64_t transferred = 0;
    TransferState status = TransferState::Paused;
    std::optional<TaError> error{};
    SyncRecord sync_record{};
    UtcTime ts{};  // when the record was made, full clock resolution
    std::optional<float> mbytes_per_sec{};
    // The file that this run's commit of the record gave its own name, as it was then. Only the
    // commit sets it, never a peer (a peer's Complete may stand in `sync_record`): a file of the
    // name is this transfer's own, which may be compared with the sender's, only while it is
    // this very file.
    std::optional<FileIdentity> committed{};
    // The folder where a receive began its partial file (the downloads folder then). The file
    // stays there, whatever folder the user picks meanwhile, until it is committed (in that
    // folder, by a rename) or removed. None before a receive began one.
    std::optional<Uri> partial_dir{};

    friend bool operator==(const IncomingFile&, const IncomingFile&) = default;
};

// A file this device sends to a peer: the fields of IncomingFile plus where the file is.
struct OutgoingFile {
    DeviceId peer = 0;
    std::string name{};
    std::optional<std::uint64_t> size{};
    std::uint64_t transferred = 0;
    TransferState status = TransferState::Paused;
    std::optional<TaError> error{};
    SyncRecord sync_record{};
    UtcTime ts{};
    Uri uri{};
    std::optional<float> mbytes_per_sec{};
    // The file that the running attempt opened and sends (memory only): the path may name
    // another file by now. None while no attempt holds the record, or before its open.
    std::optional<FileIdentity> sending{};
    // The version of the file whose bytes the receiver's partial file holds: the one an attempt
    // that began at the first byte sent. A resume from the partial file's length goes on only
    // while the file is still that version. None while unknown (no attempt began at the first
    // byte since the record was made, or since it completed).
    std::optional<FileVersion> sent_version{};

    friend bool operator==(const OutgoingFile&, const OutgoingFile&) = default;
};

enum class Direction : std::uint8_t { Incoming = 0, Outgoing = 1 };
enum class DeliveryStatus : std::uint8_t { Delivered = 0, NotDelivered = 1 };

struct TextMessage {
    DeviceId peer = 0;  // the sender of an incoming text, the addressee of an outgoing one
    UtcTime ts{};       // written (outgoing) or received (incoming), full clock resolution
    Direction direction = Direction::Incoming;
    SharedText text{};    // shared by the record's copies
    bool copied = false;  // an incoming text went to the clipboard
    DeliveryStatus delivery_status = DeliveryStatus::NotDelivered;

    friend bool operator==(const TextMessage&, const TextMessage&) = default;
};

// A device met over api2, as the user data keeps it.
struct Device {
    DeviceId id = 0;
    std::string name{};

    friend bool operator==(const Device&, const Device&) = default;
};

// A device reached through the gRPC peer service (it answered Hello). Memory only.
struct Peer {
    DeviceId id = 0;
    std::string name{};
    asio::ip::address ip{};

    friend bool operator==(const Peer&, const Peer&) = default;
};

// A device known through api2. Memory only; every entry has its api2 record from the moment
// it exists, and a connection handle while a control connection is attached.
// Which of the two devices opened a control connection: this one (its approval dialled the
// peer) or the peer (its greeting was accepted here).
enum class DialledBy { this_device, peer };

struct KnownDevice {
    DeviceId id = 0;
    std::string name{};
    std::shared_ptr<api2::Api2> api2{};
    std::shared_ptr<api2::Api2Connection> connection{};
    // Who dialled `connection`.
    DialledBy dialled_by = DialledBy::peer;
    // Where its last control connection came from; unspecified while it has not been seen
    // since the start.
    asio::ip::address address{};
    // This device's own address on that connection: a device with two links may be reached at
    // one and dial from the other.
    asio::ip::address own_address{};
    // When it was last seen, as an order: a later control connection has a larger number; 0
    // while it has not been seen since the start.
    std::uint64_t seen = 0;
};

using IncomingEntry = std::pair<RecordId, IncomingFile>;
using OutgoingEntry = std::pair<RecordId, OutgoingFile>;
using TextEntry = std::pair<RecordId, TextMessage>;
using IncomingList = std::vector<IncomingEntry>;
using OutgoingList = std::vector<OutgoingEntry>;
using TextList = std::vector<TextEntry>;

// Everything that survives a restart, in its stored order.
struct UserData {
    DeviceId uuid = 0;
    std::string name{};
    std::optional<Uri> downloads_dir{};         // absent: the platform's default folder
    std::optional<bool> prevent_screen_lock{};  // absent is applied as true
    IncomingList incoming{};
    OutgoingList outgoing{};
    TextList text_messages{};
    bool name_is_asked = false;
    std::vector<Device> seen_devices{};
    bool confirm_incoming_file_removal = true;
    std::optional<Version> last_run_version{};

    friend bool operator==(const UserData&, const UserData&) = default;
};

// Decimal digits of a device id, no sign, no leading zeros.
std::string device_id_text(DeviceId id);

}  // namespace tavirin
