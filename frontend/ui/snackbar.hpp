#pragma once
// Short notices over the lower part of a list: a grey bar with one line of white text. Each
// notice stays 2000 ms; the bar shows the newest one and older notices never come back.

#include <QString>
#include <QWidget>
#include <vector>

#include "rpc/ta_error.hpp"

namespace tavirin::ui {

class Snackbar : public QWidget {
public:
    struct Entry {
        int id;
        QString text;
    };

    // A child of `parent`, whose size it follows.
    explicit Snackbar(QWidget* parent);
    ~Snackbar() override;

    using QWidget::show;
    // Adds a notice for 2000 ms.
    void show(const QString& text);
    // Logs the failure; shows "text, error text" for an error written for the user, else the
    // text alone.
    void show_error(const QString& text, const rpc::TaError& error);

    // Oldest first; the bar draws the last.
    const std::vector<Entry>& entries() const { return entries_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void remove(int id);
    // 1 x 1 while empty, else the bar's rectangle in the parent.
    void place();

    std::vector<Entry> entries_;
};

}  // namespace tavirin::ui
