#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>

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
        {"from 1 MiB counts whole MiB",
         file(mib, 1000, voc::progress, 1),
         {1, 0, "--r", "1.00 MB/s", ""}},
        {"3 GiB",
         file(3 * 1024 * mib, 1536 * mib + mib - 1, voc::indeterminate),
         {3072, 1536, "--r", "", ""}},
        {"an empty file is busy", file(0, 0, voc::indeterminate), {0, 0, "--r", "", ""}},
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
