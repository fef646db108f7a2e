#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "paint_recorder.hpp"
#include "ui/file_message.hpp"
#include "ui/fitted_label.hpp"
#include "ui/text_message.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

constexpr std::uint64_t mib = 1u << 20;

struct Shown {
    int maximum;
    int value;
    // Which of complete, paused, progressing are visible, as "cpr" with '-' for hidden.
    std::string states;
    QString label;
    QString style;
};

Shown shown(const FileMessage& w) {
    const auto* bar = w.findChild<QProgressBar*>("progress");
    const auto* label = w.findChild<QLabel*>("label");
    std::string states;
    states += w.findChild<QToolButton*>("complete")->isHidden() ? '-' : 'c';
    states += w.findChild<QToolButton*>("paused")->isHidden() ? '-' : 'p';
    states += w.findChild<QToolButton*>("progressing")->isHidden() ? '-' : 'r';
    EXPECT_EQ(bar->minimum(), 0);
    return {bar->maximum(), bar->value(), states, label->text(), label->styleSheet()};
}

voc::FileMessage file(std::uint64_t size, std::uint64_t transferred, voc::TransferStatus status,
                      float speed = 0) {
    voc::FileMessage f;
    f.set_file_name("a.bin");
    f.set_file_size(size);
    f.set_file_transferred(transferred);
    f.set_transfer_status(status);
    f.set_mbytes_per_sec(speed);
    return f;
}

voc::FileMessage with_error(voc::FileMessage f, const voc::TaError& error) {
    *f.mutable_error() = error;
    return f;
}

voc::TaError other(const std::string& text) {
    voc::TaError e;
    e.set_other(text);
    return e;
}

TEST(FileMessage, ShowsProgressStateAndSpeedOrError) {
    struct Case {
        const char* what;
        voc::FileMessage msg;
        Shown expected;
    };
    const Case cases[] = {
        {"below 1 MiB counts bytes",
         file(mib - 1, 1000, voc::progress, 1),
         {1048575, 1000, "--r", "1.00 MB/s", ""}},
        {"1 MiB counts bytes too",
         file(mib, 1000, voc::progress, 1),
         {1048576, 1000, "--r", "1.00 MB/s", ""}},
        {"3 GiB counts pairs of bytes",
         file(3 * 1024 * mib, 1536 * mib + mib - 1, voc::indeterminate),
         {1610612736, 805830655, "--r", "", ""}},
        // A range of {0, 0} is drawn as a busy bar, also beside the check mark of a complete file.
        {"an empty file not yet begun", file(0, 0, voc::indeterminate), {1, 0, "--r", "", ""}},
        {"an empty file paused", file(0, 0, voc::paused), {1, 0, "-p-", "", ""}},
        {"an empty file complete", file(0, 0, voc::complete), {1, 1, "c--", "", ""}},
        {"speed with two decimals",
         file(100, 50, voc::progress, 12.3456f),
         {100, 50, "--r", "12.35 MB/s", ""}},
        {"paused with an error for the user",
         with_error(file(100, 50, voc::paused), test::user_friendly("not found")),
         {100, 50, "-p-", "not found", "color: red"}},
        {"paused with another error",
         with_error(file(100, 50, voc::paused), other("disk on fire")),
         {100, 50, "-p-", "Failed", "color: red"}},
        {"paused without error", file(100, 50, voc::paused), {100, 50, "-p-", "", ""}},
        // The back end shows a transfer that goes on by itself as waiting for its turn; the
        // refusal it waits out stays in the message and is not for the user.
        {"waiting for its turn after a refusal",
         with_error(file(100, 28, voc::indeterminate),
                    test::user_friendly("too many files at once")),
         {100, 28, "--r", "", ""}},
        {"complete", file(100, 100, voc::complete), {100, 100, "c--", "", ""}},
    };
    for (const auto& c : cases) {
        FileMessage widget;
        widget.set_message(c.msg);
        const Shown s = shown(widget);
        EXPECT_EQ(s.maximum, c.expected.maximum) << c.what;
        EXPECT_EQ(s.value, c.expected.value) << c.what;
        EXPECT_EQ(s.states, c.expected.states) << c.what;
        EXPECT_EQ(s.label, c.expected.label) << c.what;
        EXPECT_EQ(s.style, c.expected.style) << c.what;
        EXPECT_EQ(widget.findChild<QLabel*>("name")->text(), "a.bin") << c.what;
    }
}

// The bar keeps the share of bytes that crossed at every size a file can have, with its values
// within its int range: whole MiB from 1 MiB on once showed a 1.2 MB file at 0 % until 1 MiB had
// crossed, then at 100 % while it was still moving.
TEST(FileMessage, BarShowsTheShareOfBytesThatCrossedAtEverySize) {
    constexpr std::uint64_t int_max = std::numeric_limits<int>::max();
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t transferred;
        double percent;
    };
    const Case cases[] = {
        {"1 MiB - 1, half done", mib - 1, (mib - 1) / 2, 50},
        {"1 MiB, 1000 bytes done", mib, 1000, 0.1},
        {"1 MiB, all but one byte", mib, mib - 1, 100},
        {"1.2 MB, half done", 1'200'000, 600'000, 50},
        {"1.2 MB, 1 MiB done", 1'200'000, mib, 87.4},
        {"3 MiB, half done", 3 * mib, 3 * mib / 2, 50},
        {"1.7 MB, 59 % done", 1'700'000, 1'003'000, 59},
        {"largest size counted in bytes", int_max, int_max / 4, 25},
        {"one byte past it", int_max + 1, (int_max + 1) / 4 * 3, 75},
        {"5 GiB, 40 %", 5 * 1024 * mib, 2 * 1024 * mib, 40},
        {"3 TiB, two thirds", 3 * (mib << 20), 2 * (mib << 20), 66.7},
        {"largest file, half done", largest, largest / 2, 50},
        {"largest file, whole", largest, largest, 100},
        {"more crossed than the size", 3 * mib, 4 * mib, 100},
    };
    // One widget for all, as the delegate fills one for every row.
    FileMessage widget;
    for (const auto& c : cases) {
        widget.set_message(file(c.size, c.transferred, voc::progress));
        const Shown s = shown(widget);
        EXPECT_GT(s.maximum, 0) << c.what;
        EXPECT_GE(s.value, 0) << c.what;
        EXPECT_LE(s.value, s.maximum) << c.what;
        EXPECT_NEAR(100.0 * s.value / std::max(s.maximum, 1), c.percent, 1) << c.what;
        // Bytes while they fit, else no coarser than the smallest shift that makes them fit.
        if (c.size <= int_max) {
            EXPECT_EQ(static_cast<std::uint64_t>(s.maximum), c.size) << c.what;
        } else {
            EXPECT_GT(static_cast<std::uint64_t>(s.maximum), int_max / 2) << c.what;
        }
    }
}

TEST(FileMessage, EachFillReplacesTheLastRowsState) {
    FileMessage widget;
    widget.set_message(with_error(file(100, 50, voc::paused), other("x")));
    widget.set_message(file(100, 60, voc::progress, 2));
    EXPECT_EQ(shown(widget).style, "");
    EXPECT_EQ(shown(widget).label, "2.00 MB/s");
    widget.set_message(file(100, 100, voc::complete));
    EXPECT_EQ(shown(widget).states, "c--");
    EXPECT_EQ(shown(widget).label, "");
    // A status this widget does not know keeps the buttons and clears the label.
    widget.set_message(file(100, 100, static_cast<voc::TransferStatus>(9)));
    EXPECT_EQ(shown(widget).states, "c--");
    EXPECT_EQ(shown(widget).label, "");
}

TEST(MessageForms, HaveTheirNamedChildren) {
    FileMessage file_widget;
    for (const char* name : {"complete", "paused", "progressing", "outgoing", "incoming"}) {
        EXPECT_NE(file_widget.findChild<QToolButton*>(name), nullptr) << name;
    }
    EXPECT_EQ(file_widget.size(), QSize(391, 88));
    TextMessage text_widget;
    EXPECT_EQ(text_widget.size(), QSize(385, 52));
    EXPECT_EQ(text_widget.text()->objectName(), "text");
    EXPECT_EQ(text_widget.text()->alignment(), Qt::AlignCenter);
    EXPECT_NE(text_widget.findChild<QToolButton*>("complete"), nullptr);
}

// The lines a wrapped label paints at `width`, given the height it asked for there.
std::vector<QString> painted_lines(WrappedLabel& label, int width) {
    label.resize(width, label.heightForWidth(width));
    PaintRecorder device(label.size());
    {
        QPainter painter(&device);
        label.render(&painter);
    }
    std::vector<QString> lines;
    qreal y = -1;
    for (const auto& piece : device.pieces) {
        EXPECT_LE(piece.at.x() + piece.width, width + 1) << piece.text.toStdString();
        EXPECT_LE(piece.at.y(), label.height()) << piece.text.toStdString();
        if (lines.empty() || piece.at.y() != y) lines.emplace_back();
        lines.back() += piece.text;
        y = piece.at.y();
    }
    for (auto& line : lines) line = line.trimmed();
    return lines;
}

TEST(WrappedLabel, WrapsAtWordsOrAnywhereInALongRunAndKeepsLineBreaks) {
    WrappedLabel label;
    const QFontMetrics metrics(label.font());
    const int word = metrics.horizontalAdvance("alpha ");
    struct Case {
        QString text;
        int width;
        std::vector<QString> lines;
    };
    const Case cases[] = {
        {"alpha beta", 10 * word, {"alpha beta"}},
        {"alpha beta", word + 2, {"alpha", "beta"}},
        {"alpha\nbeta", 10 * word, {"alpha", "beta"}},
        {QString(12, 'x'),
         metrics.horizontalAdvance(QString(5, 'x')) + 1,
         {"xxxxx", "xxxxx", "xx"}},
    };
    for (const auto& c : cases) {
        label.setText(c.text);
        EXPECT_EQ(painted_lines(label, c.width), c.lines) << c.text.toStdString() << " " << c.width;
    }
    // Its wish is the whole text on one line; it can be made as narrow as a few characters.
    label.setText("alpha beta");
    EXPECT_EQ(label.sizeHint().height(), label.heightForWidth(label.sizeHint().width()));
    EXPECT_LT(label.minimumSizeHint().width(), word);
    EXPECT_GT(label.heightForWidth(word + 2), label.heightForWidth(10 * word));
}

// A long text costs what a row shows: past its line limit a label lays out nothing more, and says
// so with its note; a text marked as cut shows the note however few its lines.
TEST(WrappedLabel, ShowsAtMostItsLineLimitAndThenItsCutNote) {
    WrappedLabel label;
    label.set_cut_note("more");
    const QFontMetrics metrics(label.font());
    const int wide = metrics.horizontalAdvance(QString(40, 'x'));
    struct Case {
        const char* what;
        QString text;
        int limit;
        bool cut;
        int width;
        std::vector<QString> lines;
    };
    const Case cases[] = {
        {"past the limit", "a\nb\nc\nd\ne", 3, false, wide, {"a", "b", "c", "more"}},
        {"just at the limit", "a\nb\nc", 3, false, wide, {"a", "b", "c"}},
        {"no limit", "a\nb\nc\nd\ne", 0, false, wide, {"a", "b", "c", "d", "e"}},
        {"marked as cut", "a\nb", 3, true, wide, {"a", "b", "more"}},
        {"wrapped past the limit",
         QString(12, 'x'),
         2,
         false,
         metrics.horizontalAdvance(QString(5, 'x')) + 1,
         {"xxxxx", "xxxxx", "more"}},
    };
    for (const auto& c : cases) {
        label.setText(c.text);
        label.set_line_limit(c.limit);
        label.set_cut(c.cut);
        EXPECT_EQ(painted_lines(label, c.width), c.lines) << c.what;
        EXPECT_EQ(label.is_cut_at(c.width), c.lines.back() == "more") << c.what;
    }
}

TEST(ElidedLabel, ElidesOnlyWhatDoesNotFit) {
    ElidedLabel label;
    label.setText("holiday-photos-of-the-whole-summer.zip");
    const int whole = label.sizeHint().width();
    label.resize(whole, 20);
    EXPECT_EQ(label.shown_text(), label.text());
    label.resize(whole / 2, 20);
    const QString middle = label.shown_text();
    EXPECT_TRUE(middle.startsWith("holiday") && middle.endsWith(".zip") &&
                middle.contains(QChar(0x2026)))
        << middle.toStdString();
    label.set_elide_mode(Qt::ElideRight);
    EXPECT_TRUE(label.shown_text().endsWith(QChar(0x2026))) << label.shown_text().toStdString();
    EXPECT_LT(label.minimumSizeHint().width(), whole / 4);
}

}  // namespace
}  // namespace tavirin::ui::testing
