/*
 * Asks the source once and turns its answer into a bool; any text it gives is shown first, in a
 * modal box that delays the return.
 */
#include "ui/backend_start.hpp"

#include <QCoreApplication>
#include <QMessageBox>

namespace tavirin::ui {

bool backend_started(const StartFailureSource& start_failure) {
    const char* failure = start_failure();
    if (failure == nullptr) return true;
    QMessageBox::critical(
        nullptr, QString(),
        QCoreApplication::translate("tavirin::ui::Program", "Failed to start backend, aborting: %1")
            .arg(QString::fromUtf8(failure)),
        QMessageBox::Ok);
    return false;
}

}  // namespace tavirin::ui
