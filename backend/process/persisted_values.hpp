#pragma once
// The ten persisted values of Storage as one set of receivers, always in the same order:
// name, downloads folder, screen-lock setting, incoming, outgoing, texts, name-asked flag,
// known devices, removal confirmation, last-run version. A snapshot takes the read guards of
// all ten in that order and holds them together, so it is one consistent UserData.

#include <memory>

#include "core/records.hpp"
#include "core/storage.hpp"

namespace tavirin::process {

struct PersistedValues {
    // Each receiver starts with the current value counted as seen.
    explicit PersistedValues(const Storage& storage);

    Storage::Subscriber<std::string> name;
    Storage::Subscriber<std::optional<Uri>> downloads_dir;
    Storage::Subscriber<bool> prevent_screen_lock;
    Storage::Subscriber<IncomingList> incoming;
    Storage::Subscriber<OutgoingList> outgoing;
    Storage::Subscriber<TextList> texts;
    Storage::Subscriber<bool> name_is_asked;
    Storage::Subscriber<std::vector<KnownDevice>> devices;
    Storage::Subscriber<bool> confirm_incoming_file_removal;
    Storage::Subscriber<std::optional<Version>> last_run_version;

    // The values as last published, without marking them seen.
    UserData snapshot(DeviceId uuid) const;
};

}  // namespace tavirin::process
