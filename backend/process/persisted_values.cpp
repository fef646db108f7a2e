/*
 * Gathers receivers for the values that make up UserData and copies them into one on demand. The
 * snapshot first takes a guard on each value and only then starts copying, so no value can change
 * between the first copy and the last.
 */
#include "process/persisted_values.hpp"

namespace tavirin::process {

// Members are initialized in the order the header declares them, whatever the order here, so keep
// the two lists alike.
PersistedValues::PersistedValues(const Storage& storage)
    : name(storage.subscribe_name()),
      downloads_dir(storage.subscribe_downloads_dir()),
      prevent_screen_lock(storage.subscribe_prevent_screen_lock()),
      incoming(storage.subscribe_incoming()),
      outgoing(storage.subscribe_outgoing()),
      texts(storage.subscribe_texts()),
      name_is_asked(storage.subscribe_name_is_asked()),
      devices(storage.subscribe_devices()),
      confirm_incoming_file_removal(storage.subscribe_confirm_incoming_file_removal()),
      last_run_version(storage.subscribe_last_run_version()) {}

UserData PersistedValues::snapshot(DeviceId uuid) const {
    // Declaration order is the lock order; destruction releases them last taken first.
    auto name_ref = name.borrow();
    auto downloads_ref = downloads_dir.borrow();
    auto screen_lock_ref = prevent_screen_lock.borrow();
    auto incoming_ref = incoming.borrow();
    auto outgoing_ref = outgoing.borrow();
    auto texts_ref = texts.borrow();
    auto asked_ref = name_is_asked.borrow();
    auto devices_ref = devices.borrow();
    auto confirm_ref = confirm_incoming_file_removal.borrow();
    auto version_ref = last_run_version.borrow();

    // The guards live until the return, so writers wait while the lists are copied.
    UserData data;
    data.uuid = uuid;
    data.name = *name_ref;
    data.downloads_dir = *downloads_ref;
    data.prevent_screen_lock = *screen_lock_ref;
    data.incoming = *incoming_ref;
    data.outgoing = *outgoing_ref;
    data.text_messages = *texts_ref;
    data.name_is_asked = *asked_ref;
    // Known devices are reduced to id and name; an empty list gives an empty one.
    data.seen_devices.reserve(devices_ref->size());
    for (const KnownDevice& device : *devices_ref)
        data.seen_devices.push_back(Device{device.id, device.name});
    data.confirm_incoming_file_removal = *confirm_ref;
    data.last_run_version = *version_ref;
    return data;
}

}  // namespace tavirin::process
