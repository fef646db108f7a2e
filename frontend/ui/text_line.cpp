/*
 * Keeps a text in one of two states: short, as the line's ordinary content, or held, with the
 * whole in `held_text_` and only `summary_` on show in a read-only line. Pastes go through
 * insert_text(), which picks the state; hold() enters the held one and let_go() leaves it. The
 * textChanged handler compares the line with `summary_`, so the order in which hold() and let_go()
 * change the fields and the line matters.
 */
#include "ui/text_line.hpp"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <algorithm>
#include <limits>
#include <memory>

namespace tavirin::ui {

TextLine::TextLine(QWidget* parent) : QLineEdit(parent) {
    // Qt's default cuts whatever is set or inserted at 32,767 characters without a word.
    setMaxLength(std::numeric_limits<int>::max());
    // Whatever replaces the summary (clear(), setText(), a deletion) lets go of the held text.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& now) {
        // The summary set by hold() equals `summary_` and passes; any other content, an empty line
        // included, ends the held state.
        if (holds_text() && now != summary_) let_go();
    });
}

QString TextLine::full_text() const {
    return holds_text() ? held_text_ : text();
}

void TextLine::set_full_text(const QString& text) {
    if (text.size() > shown_limit) {
        hold(text);
        return;
    }
    let_go();
    setText(text);
}

void TextLine::insert_text(const QString& text) {
    if (holds_text()) {
        hold(held_text_ + text);
        return;
    }
    const QString now = QLineEdit::text();
    const qsizetype replaced = hasSelectedText() ? selectedText().size() : 0;
    // The selection is replaced, so it does not count: with 4000 characters of which 100 are
    // selected, 196 more make 4096 and stay in the line, while 197 are held.
    if (now.size() - replaced + text.size() <= shown_limit) {
        insert(text);
        return;
    }
    const qsizetype at = hasSelectedText() ? selectionStart() : cursorPosition();
    QString whole = now;
    whole.replace(at, replaced, text);
    hold(std::move(whole));
}

void TextLine::hold(QString text) {
    // A final newline ends the last line rather than starting another: "a\nb" and "a\nb\n" both
    // count 2.
    const qsizetype lines = text.count(QLatin1Char('\n')) + (text.endsWith('\n') ? 0 : 1);
    const QLocale locale;
    // Both fields are set before the line changes: setText() emits textChanged at once, and the
    // handler would drop the held text if the line differed from `summary_`.
    held_text_ = std::move(text);
    summary_ = tr("A text of %1 lines (%2): Send sends it whole, Backspace removes it")
                   .arg(locale.toString(lines))
                   .arg(locale.formattedDataSize(held_text_.toUtf8().size(), 1,
                                                 QLocale::DataSizeSIFormat));
    setReadOnly(true);
    setText(summary_);
    setCursorPosition(0);
}

void TextLine::let_go() {
    if (!holds_text()) return;
    // Emptied before the line is touched, so that the textChanged from clear() finds nothing held
    // and does not come back here.
    held_text_ = QString();
    setReadOnly(false);
    // Text that has already replaced the summary is the new content and stays.
    if (text() == summary_) clear();
}

void TextLine::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Paste) {
        insert_text(QGuiApplication::clipboard()->text());
        event->accept();
        return;
    }
    if (holds_text() && (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete ||
                         event == QKeySequence::Cut)) {
        let_go();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TextLine::contextMenuEvent(QContextMenuEvent* event) {
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    // The menu's own Paste would insert past the line's limits; this one goes the same way as
    // a pasting key.
    if (auto* paste = menu->findChild<QAction*>(QStringLiteral("edit-paste"))) {
        disconnect(paste, &QAction::triggered, nullptr, nullptr);
        paste->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
        connect(paste, &QAction::triggered, this,
                [this] { insert_text(QGuiApplication::clipboard()->text()); });
    }
    menu->exec(event->globalPos());
}

void TextLine::mouseReleaseEvent(QMouseEvent* event) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection()) {
        // The event ends here, since the base class would paste the selection itself.
        insert_text(clipboard->text(QClipboard::Selection));
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void TextLine::dragEnterEvent(QDragEnterEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); })) {
        // Ignored, the drag goes on to the line's parents, up to the window.
        event->ignore();
        return;
    }
    QLineEdit::dragEnterEvent(event);
}

void TextLine::dropEvent(QDropEvent* event) {
    const QString dropped = event->mimeData()->hasText() ? event->mimeData()->text() : QString();
    if (!holds_text() && text().size() + dropped.size() <= shown_limit) {
        QLineEdit::dropEvent(event);
        return;
    }
    insert_text(dropped);
    event->acceptProposedAction();
}

}  // namespace tavirin::ui
