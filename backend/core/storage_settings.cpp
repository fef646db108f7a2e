// Storage: the single values. Each setter stores and publishes under the value's lock, so
// that the channel always ends on the value stored last, also when two setters race.
#include "core/storage.hpp"

namespace tavirin {

Result<DeviceId> Storage::own_id() const {
    std::lock_guard lock(own_id_mutex_);
    if (!own_id_) return TaError::invariant("own device id is not loaded yet");
    return *own_id_;
}

void Storage::set_own_id(DeviceId id) {
    std::lock_guard lock(own_id_mutex_);
    own_id_ = id;
}

std::string Storage::name() const {
    std::lock_guard lock(name_mutex_);
    return name_;
}

void Storage::set_name(std::string name) {
    name = cut_device_name(std::move(name));
    std::lock_guard lock(name_mutex_);
    name_ = name;
    name_channel_.send_replace(std::move(name));
}

NetworkInterface Storage::current_interface() const {
    std::lock_guard lock(current_interface_mutex_);
    return current_interface_;
}

void Storage::set_current_interface(NetworkInterface interface) {
    std::lock_guard lock(current_interface_mutex_);
    chosen_interface_ = interface;
    current_interface_ = interface;
    // Stored either way; subscribers wake only for a real change (name, type, address,
    // prefix length or default flag, absent equal only to absent).
    current_interface_channel_.send_if_changed(std::move(interface));
}

void Storage::reselect_interface(const Reselect& decide) {
    std::lock_guard lock(current_interface_mutex_);
    auto next = decide(current_interface_, chosen_interface_);
    if (!next) return;
    current_interface_ = *next;
    current_interface_channel_.send_if_changed(std::move(*next));
}

NetworkInterfaces Storage::interfaces() const {
    std::lock_guard lock(interfaces_mutex_);
    return interfaces_;
}

void Storage::set_interfaces(NetworkInterfaces interfaces) {
    std::lock_guard lock(interfaces_mutex_);
    interfaces_ = interfaces;
    interfaces_channel_.send_replace(std::move(interfaces));
}

void Storage::set_prevent_screen_lock(bool on) {
    // Only a change is published: the state stream and the saver have nothing to do otherwise.
    prevent_screen_lock_.send_if_changed(on);
}

Uri Storage::downloads_dir() const {
    std::lock_guard lock(downloads_dir_mutex_);
    if (downloads_dir_) return *downloads_dir_;
    return os_->default_downloads_dir();
}

void Storage::set_downloads_dir(std::optional<Uri> dir) {
    std::lock_guard lock(downloads_dir_mutex_);
    downloads_dir_ = dir;
    downloads_dir_channel_.send_replace(std::move(dir));
}

bool Storage::set_name_is_asked(bool asked) {
    // Readers take the atomic without waiting; only writers queue here.
    std::lock_guard lock(flag_writers_mutex_);
    name_is_asked_channel_.send(asked);
    return name_is_asked_.exchange(asked);
}

bool Storage::confirm_incoming_file_removal() const {
    return confirm_incoming_file_removal_.load();
}

void Storage::set_confirm_incoming_file_removal(bool confirm) {
    std::lock_guard lock(flag_writers_mutex_);
    confirm_incoming_file_removal_.store(confirm);
    confirm_removal_channel_.send_replace(confirm);
}

void Storage::set_last_run_version(std::optional<Version> version) {
    std::lock_guard lock(last_run_version_mutex_);
    last_run_version_ = version;
    last_run_version_channel_.send_replace(std::move(version));
}

std::optional<Version> Storage::replace_last_run_version(std::optional<Version> version) {
    std::lock_guard lock(last_run_version_mutex_);
    std::swap(last_run_version_, version);
    last_run_version_channel_.send(last_run_version_);
    return version;
}

void Storage::set_settings_loaded(bool loaded) {
    settings_loaded_.send_replace(loaded);
}

}  // namespace tavirin
