#pragma once
// Labels that fit the width they are given instead of asking for the width of their whole text,
// so that a chat row is never wider than the chat.

#include <QLabel>
#include <QTextLayout>
#include <memory>

namespace tavirin::ui {

// Wraps its plain text at word boundaries, or anywhere in a run too long for a line; every
// character is shown, in as many lines as the width needs, up to its line limit. Line breaks of
// the text are kept.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(QWidget* parent = nullptr);
    ~WrappedLabel() override;

    // At most `limit` lines are shown (no limit when 0), so that a long text costs what is
    // shown at any width.
    void set_line_limit(int limit);
    // Follows the last line shown, in italics, on lines of its own, when lines of the text are
    // left out at the label's width, or always while the text is marked as cut (only the start
    // of a longer one).
    void set_cut_note(const QString& note);
    void set_cut(bool cut);
    // Whether the note shows at `width`.
    bool is_cut_at(int width) const;

    // The whole text on one line (and a line per line break).
    QSize sizeHint() const override;
    // A few characters wide, one line high: the height follows the width.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text laid out in lines of `width` pixels (no limit when negative) and the size it
    // takes.
    struct Laid {
        std::unique_ptr<QTextLayout> layout;
        // The cut note, under the text; none when nothing is cut.
        std::unique_ptr<QTextLayout> note;
        QSizeF size;
    };
    Laid lay_out(qreal width) const;
    void forget_layouts();
    // The size of the text without wrapping, kept until the text or the font change.
    QSizeF natural_size() const;
    // The text wrapped at `width`, kept while the text and the font stay.
    const Laid& wrapped(qreal width) const;

    // Measuring and painting a row ask for the same sizes several times; a text of megabytes
    // is laid out in a noticeable time.
    mutable QString natural_text_;
    mutable QFont natural_font_;
    mutable QSizeF natural_;
    mutable bool natural_known_ = false;
    // The last two widths: a row is measured at one width and its label painted at another.
    struct Wrapped {
        Laid laid;
        qreal width = -1;
        QString text;
        QFont font;
    };
    mutable Wrapped wrapped_[2];

    int line_limit_ = 0;
    QString cut_note_;
    bool cut_ = false;
};

// Shows its plain text on one line, elided where the width does not hold it all.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    ~ElidedLabel() override;

    void set_elide_mode(Qt::TextElideMode mode) { mode_ = mode; }
    // What is painted at the label's present width.
    QString shown_text() const;

    // As narrow as the ellipsis; its size hint stays the whole text's.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_ = Qt::ElideMiddle;
};

}  // namespace tavirin::ui
