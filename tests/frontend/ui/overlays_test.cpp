#include <QDialog>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSettings>
#include <QTextEdit>
#include <QTimer>

#include "ui/help.hpp"
#include "ui/placeholder.hpp"
#include "ui/snackbar.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

// The bar stands 10 % in from both sides and 10 px above the bottom of its parent, 30 px high.
void expect_bar_in(const QWidget& bar, const QWidget& parent) {
    const int side = parent.width() / 10;
    EXPECT_EQ(bar.geometry().left(), side);
    EXPECT_EQ(parent.rect().right() - bar.geometry().right(), side);
    EXPECT_EQ(parent.rect().bottom() - bar.geometry().bottom(), 10);
    EXPECT_EQ(bar.height(), 30);
}

// Resizing a shown widget delivers its resize at once; no event is processed before the checks,
// so no paint can have placed the bar.
TEST(Snackbar, FollowsItsParentsSizeWithoutPainting) {
    QWidget parent;
    parent.resize(500, 300);
    parent.show();
    Snackbar bar(&parent);
    EXPECT_EQ(bar.size(), QSize(1, 1));
    bar.show(QString());
    expect_bar_in(bar, parent);
    parent.resize(811, 402);
    expect_bar_in(bar, parent);
    EXPECT_EQ(bar.minimumSize(), bar.maximumSize());
}

TEST(Snackbar, ShowsErrorsForTheUserWithTheirTextAndLogsEveryError) {
    QWidget parent;
    Snackbar bar(&parent);
    LogCapture log;
    bar.show_error("Failed to send", rpc::TaError(rpc::UserFriendly{"not connected"}));
    EXPECT_EQ(bar.entries().back().text, "Failed to send, not connected");
    bar.show_error("Failed to send", rpc::TaError(rpc::Other{"socket closed"}));
    EXPECT_EQ(bar.entries().back().text, "Failed to send");
    EXPECT_EQ(bar.entries().size(), 2u);
    const std::string text = log.text();
    EXPECT_NE(text.find("error Failed to send, UserFriendly { not connected }"), std::string::npos);
    EXPECT_NE(text.find("error Failed to send, Other { socket closed }"), std::string::npos);
}

TEST(Snackbar, EachNoticeLeavesTwoSecondsAfterItCame) {
    QWidget parent;
    parent.resize(400, 200);
    parent.show();
    auto bar = std::make_unique<Snackbar>(&parent);
    QElapsedTimer clock;
    clock.start();
    // Each time is read before its notice starts its timer, so whole milliseconds of the
    // clock never make a notice look early.
    const qint64 first_at = clock.elapsed();
    bar->show("first");
    // The second notice comes 1000 ms later (the scenario, not a sleep for a condition).
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock.elapsed() >= 1000; }, 5000));
    ASSERT_EQ(bar->entries().size(), 1u);
    const qint64 second_at = clock.elapsed();
    bar->show("second");
    EXPECT_EQ(bar->entries().back().text, "second");

    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->entries().size() == 1; }, 5000));
    EXPECT_GE(clock.elapsed() - first_at, 2000);
    EXPECT_LT(clock.elapsed() - second_at, 2000);
    EXPECT_EQ(bar->entries().back().text, "second");
    expect_bar_in(*bar, parent);

    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->entries().empty(); }, 5000));
    EXPECT_GE(clock.elapsed() - second_at, 2000);
    EXPECT_EQ(bar->size(), QSize(1, 1));

    // Pending timers die with the snackbar.
    bar->show("late");
    bar.reset();
    QCoreApplication::processEvents();
}

TEST(Placeholder, StandsCentredAtItsTextsSizeUntilHidden) {
    QWidget view;
    view.resize(400, 300);
    view.show();
    bool rows = false;
    Placeholder placeholder([&] { return rows; }, "No peers", &view);
    const QFontMetrics metrics(placeholder.font());
    const QSize text(metrics.horizontalAdvance("No peers") + 2, metrics.height() + 2);
    EXPECT_EQ(placeholder.size(), text);
    EXPECT_EQ(placeholder.geometry().center(), view.rect().center());

    view.resize(641, 203);
    EXPECT_EQ(placeholder.geometry().center(), view.rect().center());
    EXPECT_EQ(placeholder.size(), text);

    rows = true;
    placeholder.refresh();
    EXPECT_EQ(placeholder.size(), QSize(1, 1));
    rows = false;
    placeholder.refresh();
    EXPECT_EQ(placeholder.size(), text);
}

// Runs `step` on the dialog of the next modal showing, from inside its event loop.
void on_next_dialog(std::function<void(QDialog&)> step) {
    QTimer::singleShot(0, [step = std::move(step)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        step(*dialog);
    });
}

class HelpTest : public RpcTest {
protected:
    void SetUp() override { QSettings().remove("help_dialog/geomtry"); }
};

// The help dialog's text becomes the answered page.
bool shows_faq(QDialog& dialog) {
    auto* text = dialog.findChild<QTextEdit*>("textEdit");
    return wait_gui([&] { return text->toPlainText() == "How do I send a file?"; });
}

TEST_F(HelpTest, ShowsTheFaqAndKeepsItsGeometryHoweverClosed) {
    cli::FaqRep faq;
    faq.set_html("<p>How do I send a file?</p>");
    server.answer("Faq", faq);

    on_next_dialog([](QDialog& dialog) {
        EXPECT_EQ(dialog.size(), QSize(633, 465));
        EXPECT_TRUE(dialog.windowTitle().isEmpty());
        EXPECT_TRUE(dialog.findChild<QTextEdit*>("textEdit")->isReadOnly());
        EXPECT_TRUE(shows_faq(dialog));
        dialog.resize(700, 500);
        dialog.accept();
    });
    show_help(rpc);

    on_next_dialog([](QDialog& dialog) {
        EXPECT_EQ(dialog.size(), QSize(700, 500));
        EXPECT_TRUE(shows_faq(dialog));
        dialog.resize(650, 480);
        QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    show_help(rpc);

    on_next_dialog([](QDialog& dialog) {
        EXPECT_EQ(dialog.size(), QSize(650, 480));
        // Closed only once its answer is in: a dialog closed earlier drops its call.
        EXPECT_TRUE(shows_faq(dialog));
        dialog.reject();
    });
    show_help(rpc);
    EXPECT_EQ(server.calls("Faq"), 3u);
}

// A page longer than the dialog opens at its top, and the scroll bar says so.
TEST_F(HelpTest, ALongPageOpensAtItsTopWithTheScrollBarThere) {
    QString html = "<h3>First question</h3>";
    for (int i = 0; i < 60; ++i) html += QString("<p>Answer line %1</p>").arg(i);
    cli::FaqRep faq;
    faq.set_html(html.toStdString());
    server.answer("Faq", faq);

    int value = -1;
    int minimum = -1;
    int maximum = -1;
    int top_block = -1;
    on_next_dialog([&](QDialog& dialog) {
        auto* text = dialog.findChild<QTextEdit*>("textEdit");
        ASSERT_TRUE(wait_gui([&] { return text->toPlainText().startsWith("First question"); }));
        // What the answer changed is laid out and painted before the user sees it.
        QCoreApplication::processEvents();
        QScrollBar* bar = text->verticalScrollBar();
        value = bar->value();
        minimum = bar->minimum();
        maximum = bar->maximum();
        top_block = text->cursorForPosition(QPoint(0, 0)).blockNumber();
        dialog.accept();
    });
    show_help(rpc);
    EXPECT_GT(maximum, minimum);
    EXPECT_EQ(value, minimum);
    EXPECT_EQ(top_block, 0);
}

TEST_F(HelpTest, AFailedFaqLeavesTheTextEmptyAndAClosedDialogDropsItsCall) {
    server.fail("Faq", test::user_friendly("no"));
    {
        Help help(rpc);
        ASSERT_TRUE(server.wait_for_calls("Faq", 1));
        QCoreApplication::processEvents();
        EXPECT_TRUE(help.findChild<QTextEdit*>("textEdit")->toPlainText().isEmpty());
    }
    server.hold("Faq");
    {
        Help help(rpc);
        ASSERT_TRUE(server.wait_for_calls("Faq", 2));
    }
    EXPECT_TRUE(server.wait_for_cancelled("Faq", 1));
}

}  // namespace
}  // namespace tavirin::ui::testing
