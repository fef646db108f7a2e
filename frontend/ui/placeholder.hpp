#pragma once
// A text in the middle of an empty list view ("No peers"). While `hidden` answers true it
// shrinks to 1 x 1 px and draws nothing.

#include <QString>
#include <QWidget>
#include <functional>

namespace tavirin::ui {

class Placeholder : public QWidget {
public:
    // A child of `view`. `hidden` must not be empty.
    Placeholder(std::function<bool()> hidden, const QString& text, QWidget* view);
    ~Placeholder() override;

    // Call whenever the answer of `hidden` may have changed: places the text again and
    // repaints. The view's resizes are followed without it.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    std::function<bool()> hidden_;
    QString text_;
};

}  // namespace tavirin::ui
