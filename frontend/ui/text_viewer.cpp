/*
 * Opens a new window for each call and returns while it is still on show. The text is copied into
 * the view, so the window does not depend on `message` or `peer` afterwards.
 */
#include "ui/text_viewer.hpp"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace tavirin::ui {

void show_whole_text(const voc::Message& message, const voc::Peer& peer, QWidget* parent) {
    auto* window = new QWidget(parent, Qt::Window);
    // Without this a closed window would only be hidden, and keep its text until the parent goes.
    window->setAttribute(Qt::WA_DeleteOnClose);
    const QString name = QString::fromStdString(peer.name());
    window->setWindowTitle(
        message.direction() == voc::outgoing
            ? QCoreApplication::translate("TextViewer", "Text to %1").arg(name)
            : QCoreApplication::translate("TextViewer", "Text from %1").arg(name));
    auto* layout = new QVBoxLayout(window);
    // Made for large texts: it lays out only the lines in view.
    auto* view = new QPlainTextEdit(window);
    view->setObjectName("textViewer");
    view->setReadOnly(true);
    // Breaks inside a word too long for the width.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setPlainText(QString::fromStdString(message.text().text()));
    layout->addWidget(view);
    window->resize(700, 500);
    window->show();
}

}  // namespace tavirin::ui
