// The program's start-up decision: a back end that could not start is reported in a critical
// message box, and no window follows.
#include "ui/backend_start.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <optional>

namespace tavirin::ui {
namespace {

// What a message box showed while the decision was made; the box is answered with its Ok.
struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    bool parentless = false;
    QList<QAbstractButton*>::size_type buttons = 0;
};

std::optional<ShownBox> decide(const char* failure, bool* started) {
    std::optional<ShownBox> shown;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        shown = ShownBox{box->icon(), box->windowTitle(), box->text(), box->parent() == nullptr,
                         box->buttons().size()};
        if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
            ok->click();
        } else {
            box->close();
        }
    });
    watch.start();
    *started = backend_started([failure] { return failure; });
    return shown;
}

TEST(BackendStart, ABackEndThatRunsShowsNoBox) {
    bool started = false;
    EXPECT_EQ(decide(nullptr, &started).has_value(), false);
    EXPECT_TRUE(started);
}

TEST(BackendStart, AFailedStartIsShownInACriticalBoxWithItsReason) {
    bool started = true;
    const auto shown = decide("the data folder is in use by another instance", &started);
    EXPECT_FALSE(started);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->icon, QMessageBox::Critical);
    EXPECT_TRUE(shown->title.isEmpty());
    EXPECT_TRUE(shown->parentless);
    EXPECT_EQ(shown->buttons, 1);
    EXPECT_EQ(shown->text.toStdString(),
              "Failed to start backend, aborting: the data folder is in use by another instance");
}

}  // namespace
}  // namespace tavirin::ui
