/*
 * Gives each test a new storage on a fake platform, plus builders for the records to put in it.
 * Both file builders go through one template for the shared fields, and outgoing files then get a
 * uri. Calling took_change before a step drains earlier wake-ups, so a second call reports that
 * step alone.
 */
#pragma once
// A Storage over the fake platform, and helpers to look at its change channels.

#include <gtest/gtest.h>

#include <memory>

#include "backend/core/fake_os.hpp"
#include "core/storage.hpp"

namespace tavirin::testing_storage {

class StorageTest : public ::testing::Test {
protected:
    std::shared_ptr<fakes::FakeOs> os = std::make_shared<fakes::FakeOs>();
    async::Signal terminate;
    // Members are built in declaration order, so the signal and the fake platform must stay above
    // the storage constructed from them.
    Storage storage{terminate, os};
};

inline SyncRecord sync_at(std::int64_t millis, SyncAction action) {
    return SyncRecord{millis_to_utc(millis).value(), action};
}

template <class File>
File transfer_file(DeviceId peer, std::string name, TransferState status) {
    File file;
    file.peer = peer;
    file.name = std::move(name);
    file.status = status;
    file.sync_record = sync_at(1'000, SyncAction::Resume);
    file.ts = UtcTime::now();
    return file;
}

inline IncomingFile incoming_file(DeviceId peer, std::string name,
                                  TransferState status = TransferState::Paused) {
    return transfer_file<IncomingFile>(peer, std::move(name), status);
}

inline OutgoingFile outgoing_file(DeviceId peer, std::string name,
                                  TransferState status = TransferState::Paused) {
    auto file = transfer_file<OutgoingFile>(peer, std::move(name), status);
    // Uses the file's own name because the parameter was already moved from: "a.bin" gives the
    // path "/files/a.bin".
    file.uri = Uri::from_path("/files/" + file.name);
    return file;
}

inline TextMessage text_message(DeviceId peer, std::string text) {
    return TextMessage{.peer = peer, .ts = UtcTime::now(), .text = std::move(text)};
}

// Whether the receiver was woken since it last looked; marks what it saw as seen.
template <class Receiver>
bool took_change(Receiver& receiver) {
    // Must be read before marking, which would otherwise hide the change.
    const bool changed = receiver.has_changed();
    receiver.mark_unchanged();
    return changed;
}

}  // namespace tavirin::testing_storage
