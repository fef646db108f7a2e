#pragma once
// The FAQ page that the back end produces, shown in a dialog.

#include <QDialog>
#include <memory>

#include "rpc/rpc.hpp"

namespace Ui {
class Help;
}

namespace tavirin::ui {

class Help : public QDialog {
public:
    // Builds the form and asks the back end for the page; a failed call leaves it empty.
    explicit Help(const std::shared_ptr<rpc::Rpc>& rpc);
    ~Help() override;

private:
    std::unique_ptr<Ui::Help> ui_;
};

// Shows the help dialog modally with the geometry of its last showing, and stores its geometry
// under "help_dialog/geomtry" however it is closed.
void show_help(const std::shared_ptr<rpc::Rpc>& rpc);

}  // namespace tavirin::ui
