#pragma once
// Labels that fit the width they are given instead of asking for the width of their whole text,
// so that a chat row is never wider than the chat.

#include <QLabel>
#include <QTextLayout>
#include <memory>

namespace tavirin::ui {

// Wraps its plain text at word boundaries, or anywhere in a run too long for a line; every
// character is shown, in as many lines as the width needs. Line breaks of the text are kept.
class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(QWidget* parent = nullptr);
    ~WrappedLabel() override;

    // The whole text on one line (and a line per line break).
    QSize sizeHint() const override;
    // A few characters wide, one line high: the height follows the width.
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The text laid out in lines of `width` pixels (no limit when negative), kept until the
    // text, the font or the width change.
    const QTextLayout& laid_out(qreal width) const;

    mutable std::unique_ptr<QTextLayout> layout_;
    mutable QString laid_text_;
    mutable QFont laid_font_;
    mutable qreal laid_width_ = 0;
    mutable QSizeF laid_size_;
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
