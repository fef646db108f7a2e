/*
 * Keeps one map entry per running lane under a shared mutex, so a wake either marks that lane or
 * starts one.
 */
#include "process/device_lanes.hpp"

namespace tavirin::process {

DeviceLanes::Lane::~Lane() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->woken.erase(device_);
}

void DeviceLanes::Lane::look() {
    std::lock_guard lock(state_->mutex);
    state_->woken[device_] = false;
}

bool DeviceLanes::Lane::may_end() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->woken[device_]) return false;
        state_->woken.erase(device_);
    }
    // Without the state the destructor erases nothing; otherwise it could drop the entry of a lane
    // started since the unlock.
    state_.reset();
    return true;
}

void DeviceLanes::wake(DeviceId device) {
    {
        std::lock_guard lock(state_->mutex);
        auto [running, started] = state_->woken.try_emplace(device, false);
        if (!started) {
            running->second = true;
            return;
        }
    }
    (void)lanes_.spawn(start_(Lane(state_, device)));
}

}  // namespace tavirin::process
