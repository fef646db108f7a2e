#pragma once
// The modal dialog for the device name, the downloads folder and the removal confirmation.

#include <QRect>
#include <QString>
#include <memory>
#include <optional>

#include "rpc/rpc.hpp"

class QDialog;
class QWidget;

namespace tavirin::ui {

class Snackbar;

// Runs the dialog to its end. On OK sends each value that the back end reported or the user
// edited; a value still unknown is left as it is. A value the back end refuses is told with its
// reason in `refusals` while that lives (and logged). Stores the dialog's geometry however it
// ends; the next run takes the saved position back only while its title bar lies on a current
// screen, else the dialog opens centred on `parent`.
void show_settings_dialog(const std::shared_ptr<rpc::Rpc>& rpc, QWidget* parent = nullptr,
                          Snackbar* refusals = nullptr);

// Whether the title bar above a window's client area `geometry` lies on the screens.
bool title_bar_on_screen(const QRect& geometry, int title_height);
// Gives `dialog` its saved client rectangle when its title bar lies on a current screen, else
// only the saved size; an invalid rectangle changes nothing.
void place_dialog(QDialog& dialog, const QRect& saved);

// The folder the user picked, or nothing when they cancelled or picked `current` again.
std::optional<QString> choose_downloads_dir(const QString& current);

}  // namespace tavirin::ui
