#pragma once
// The line a text to send is typed or pasted into. A short text is edited in the line as usual.
// A long one (a pasted log) is held whole beside the line, which shows its size instead: a line
// edit lays out its whole text again at every key press, and a text of a mebibyte would stop
// the window for seconds at each. Nothing put into the line is ever cut.

#include <QLineEdit>
#include <QString>

namespace tavirin::ui {

class TextLine : public QLineEdit {
public:
    // Characters the line shows and edits itself; a longer text is held.
    static constexpr int shown_limit = 4096;

    explicit TextLine(QWidget* parent);

    // The text to send: the one held, else the line's own.
    QString full_text() const;
    // Puts `text` into the line in place of what it had, held when it is long.
    void set_full_text(const QString& text);
    // A held text is always longer than the line shows: empty means none is held.
    bool holds_text() const { return !held_text_.isEmpty(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // A drag that carries local files (a file manager's also offers their names as text) is
    // left to the window, which sends the files as a drop anywhere on it does.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Inserts `text` where the user put it: in place of the selection, or after a held text.
    void insert_text(const QString& text);
    void hold(QString text);
    void let_go();

    QString held_text_;
    QString summary_;
};

}  // namespace tavirin::ui
