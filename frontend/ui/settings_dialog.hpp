#pragma once
// The modal dialog for the device name, the downloads folder and the removal confirmation.

#include <QString>
#include <memory>
#include <optional>

#include "rpc/rpc.hpp"

namespace tavirin::ui {

// Runs the dialog to its end. On OK sends each value that the back end reported or the user
// edited; a value still unknown is left as it is. Stores the dialog's geometry however it ends.
void show_settings_dialog(const std::shared_ptr<rpc::Rpc>& rpc);

// The folder the user picked, or nothing when they cancelled or picked `current` again.
std::optional<QString> choose_downloads_dir(const QString& current);

}  // namespace tavirin::ui
