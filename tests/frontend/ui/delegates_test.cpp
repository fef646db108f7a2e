/*
 * Checks how the peer and message delegates turn a row's value into text, sizes and painted
 * output. Peer text and line layout are read straight from static functions, while sizeHint and
 * paint are given rows from a small item model, with no view involved. A message delegate loads
 * the asked-for row into a renderer widget, one for files and one for texts, so the tests read
 * that widget's state after each call. Values of the wrong kind must still be measured and drawn,
 * and leave a line in the log. The last test repeats this through a real list view whose rows come
 * from the fake control service.
 */
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPaintEngine>
#include <QPainter>
#include <QStandardItemModel>
#include <QToolButton>

#include "paint_recorder.hpp"
#include "rpc/meta_types.hpp"
#include "ui/chat_model.hpp"
#include "ui/message_delegate.hpp"
#include "ui/peer_delegate.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

// The size is set explicitly, so expectations such as 13 + 3 = 16 do not depend on the platform's
// default font.
QFont font_of(int points) {
    QFont font;
    font.setPointSize(points);
    return font;
}

TEST(PeerDelegate, DefaultNamesAreCutToTheirFirstEightCharacters) {
    const std::string uuid36(36, 'a');
    struct Case {
        std::string name;
        QString shown;
    };
    // Only "user-" followed by exactly 36 characters counts as a default name: those 41 characters
    // become the 8 of "user-aaa". With 35 or 37 characters after the prefix, or a capital U, the
    // name stays whole.
    const Case cases[] = {
        {"user-" + uuid36, "user-aaa"},
        {"user-" + uuid36.substr(1), QString::fromStdString("user-" + uuid36.substr(1))},
        {"user-" + uuid36 + "a", QString::fromStdString("user-" + uuid36 + "a")},
        {"User-" + uuid36, QString::fromStdString("User-" + uuid36)},
        {"Alice", "Alice"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto t = PeerDelegate::text(peer("10.0.0.1", c.name), font_of(13));
        EXPECT_EQ(t.name, c.shown) << c.name;
        EXPECT_EQ(t.address, "10.0.0.1") << c.name;
    }
}

TEST(PeerDelegate, NameIsThreePointsLargerAndAddressThreeSmaller) {
    const auto t = PeerDelegate::text(peer("192.168.1.20", "Alice"), font_of(13));
    EXPECT_EQ(t.name_font.pointSize(), 16);
    EXPECT_EQ(t.address_font.pointSize(), 10);
}

// Gives the laid-out texts in order, and records a failure in the calling test if one of them
// wrapped onto a second line.
std::vector<QString> texts_of(const PeerDelegate::Lines& laid) {
    std::vector<QString> out;
    for (const auto& layout : laid.lines) {
        EXPECT_EQ(layout->lineCount(), 1);
        out.push_back(layout->text());
    }
    return out;
}

TEST(PeerDelegate, LaysOutNameOverAddress) {
    struct Case {
        std::string name;
        std::string ip;
        std::vector<QString> lines;
    };
    // An empty name or address gives no line at all, not an empty one.
    const Case cases[] = {
        {"Alice", "192.168.1.20", {"Alice", "192.168.1.20"}},
        {"A very long name with blanks", "10.0.0.1", {"A very long name with blanks", "10.0.0.1"}},
        {"", "10.0.0.1", {"10.0.0.1"}},
        {"Alice", "", {"Alice"}},
    };
    for (const auto& c : cases) {
        const auto laid = PeerDelegate::layout(peer(c.ip, c.name), font_of(13));
        EXPECT_EQ(texts_of(laid), c.lines) << c.name;
        // Starts at the second line, so a peer with a single line has nothing to compare. A line's
        // top must not lie above the bottom of the one before it.
        for (std::size_t i = 1; i < laid.lines.size(); ++i) {
            EXPECT_GE(laid.lines[i]->lineAt(0).y(),
                      laid.lines[i - 1]->lineAt(0).y() + laid.lines[i - 1]->lineAt(0).height())
                << c.name;
        }
    }
    // Only a name wider than the limit is elided; the address never is.
    const auto narrow =
        PeerDelegate::layout(peer("192.168.1.20", std::string(40, 'w')), font_of(13), 120);
    // The third argument, 120, limits the width, and forty w's at 16 points exceed it.
    const auto lines = texts_of(narrow);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].endsWith(QChar(0x2026))) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "192.168.1.20");
    EXPECT_EQ(texts_of(PeerDelegate::layout(peer("1.2.3.4", "Alice"), font_of(13), 120))[0],
              "Alice");
}

// One column whose row r holds values[r] under Qt::UserRole. It contains a QObject and so cannot
// be copied: pass it by reference.
struct Rows {
    QStandardItemModel model;
    Rows(const std::vector<QVariant>& values) {
        for (const auto& v : values) {
            auto* item = new QStandardItem;
            item->setData(v, Qt::UserRole);
            // The model takes ownership of the item.
            model.appendRow(item);
        }
    }
};

TEST(PeerDelegate, ARowIsItsTextPlusThreePixelsOnEverySide) {
    const voc::Peer p = peer("192.168.1.20", "Alice");
    Rows rows({QVariant::fromValue(p)});
    PeerDelegate delegate;
    QStyleOptionViewItem option;
    option.font = font_of(13);
    const QSize size = delegate.sizeHint(option, rows.model.index(0, 0));
    const QSizeF text = PeerDelegate::layout(p, option.font).size;
    // Three pixels on both sides add 6 to the width and 6 to the height.
    EXPECT_EQ(size, (text + QSizeF(6, 6)).toSize());
    EXPECT_EQ(size.height(), qRound(text.height()) + 6);
    // Two lines of 16 and 10 points are taller than one line of 13.
    EXPECT_GT(size.height(), QFontMetrics(option.font).height());
}

// A name of 63 characters in a row of 220 px: the address once ran on from the name's line.
TEST(PeerDelegate, ALongNameIsElidedOnItsOwnLineOverTheWholeAddress) {
    const std::string name = "Conference room projector of the third floor east wing room 219";
    ASSERT_EQ(name.size(), 63u);
    Rows rows({QVariant::fromValue(peer("192.0.2.12", name))});
    PeerDelegate delegate;
    QStyleOptionViewItem option;
    option.font = font_of(13);
    option.rect = QRect(0, 10, 220, 60);
    PaintRecorder device(QSize(240, 80));
    {
        // The painter has its own block so that it has ended before the recorded pieces are read.
        QPainter painter(&device);
        delegate.paint(&painter, option, rows.model.index(0, 0));
    }
    ASSERT_EQ(device.pieces.size(), 2u);
    const auto& top = device.pieces[0];
    const auto& bottom = device.pieces[1];
    EXPECT_TRUE(top.text.endsWith(QChar(0x2026))) << top.text.toStdString();
    // Without its last character, the ellipsis, the text must be a prefix of the name: it is cut
    // at its end, not in the middle.
    EXPECT_TRUE(QString::fromStdString(name).startsWith(top.text.chopped(1)))
        << top.text.toStdString();
    // Keeps the prefix check above from passing on a name cut down to almost nothing.
    EXPECT_GT(top.text.size(), 10);
    EXPECT_EQ(bottom.text, "192.0.2.12");
    EXPECT_GT(bottom.at.y(), top.at.y());
    // Both start at the row's margin, and the name ends inside the row.
    EXPECT_EQ(top.at.x(), 3);
    EXPECT_EQ(bottom.at.x(), 3);
    // QRect::right() is left + width - 1, here 219. Adding 1 gives the true edge, 220, so the name
    // must end by 217.
    EXPECT_LE(top.at.x() + top.width, option.rect.right() - 3 + 1);
    EXPECT_GE(top.at.y(), option.rect.top());
}

// Paints every row and asks for its size; returns what was logged meanwhile.
std::string paint_each_row(const QStyledItemDelegate& delegate, Rows& rows) {
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 200, 40);
    LogCapture log;
    // Only a target to paint on: the rows are drawn over one another and the pixels are not looked
    // at.
    QImage image(200, 40, QImage::Format_ARGB32);
    QPainter painter(&image);
    for (int r = 0; r < rows.model.rowCount(); ++r) {
        delegate.paint(&painter, option, rows.model.index(r, 0));
        EXPECT_TRUE(delegate.sizeHint(option, rows.model.index(r, 0)).isValid());
    }
    return log.text();
}

TEST(PeerDelegate, ARowWithoutAPeerIsDrawnEmptyAndLogged) {
    // Two kinds of bad value: a string where a peer belongs, and no value at all.
    Rows rows({QVariant::fromValue(QStringLiteral("garbage")), QVariant()});
    PeerDelegate delegate;
    const std::string logged = paint_each_row(delegate, rows);
    EXPECT_NE(logged.find("error peer row 0 holds no peer"), std::string::npos);
}

voc::Message file_message(voc::MessageDirection direction, const std::string& name) {
    voc::Message m;
    m.set_direction(direction);
    // Calling mutable_file() is what gives the message its kind.
    m.mutable_file()->set_file_name(name);
    m.mutable_file()->set_transfer_status(voc::complete);
    return m;
}

voc::Message text_message(voc::MessageDirection direction, const std::string& text) {
    voc::Message m;
    m.set_direction(direction);
    m.mutable_text()->set_text(text);
    return m;
}

QString file_name_shown(const MessageDelegate& d) {
    // The label is looked up by its object name, which must stay "name" in the renderer.
    return d.file_renderer().findChild<QLabel*>("name")->text();
}

TEST(MessageDelegate, ArrowsFollowTheDirectionOfTheMeasuredRow) {
    Rows rows({QVariant::fromValue(file_message(voc::outgoing, "a.txt")),
               QVariant::fromValue(text_message(voc::incoming, "hello"))});
    MessageDelegate delegate;
    const QStyleOptionViewItem option;
    // Measuring loads the row into the renderer, whose size and labels can then be read.
    const QSize file_size = delegate.sizeHint(option, rows.model.index(0, 0));
    EXPECT_EQ(file_size, delegate.file_renderer().sizeHint());
    // isHidden() tells a widget's own state, whereas isVisible() would also need its ancestors to
    // be on screen.
    EXPECT_FALSE(delegate.file_renderer().outgoing()->isHidden());
    EXPECT_TRUE(delegate.file_renderer().incoming()->isHidden());
    EXPECT_EQ(file_name_shown(delegate), "a.txt");

    const QSize text_size = delegate.sizeHint(option, rows.model.index(1, 0));
    EXPECT_EQ(text_size, delegate.text_renderer().sizeHint());
    EXPECT_TRUE(delegate.text_renderer().outgoing()->isHidden());
    EXPECT_FALSE(delegate.text_renderer().incoming()->isHidden());
    EXPECT_EQ(delegate.text_renderer().text()->text(), "hello");
    // The file renderer keeps its last state until the next file row.
    EXPECT_FALSE(delegate.file_renderer().outgoing()->isHidden());
}

TEST(MessageDelegate, PaintsTheRowItIsAskedForOverTheSelection) {
    Rows rows({QVariant::fromValue(file_message(voc::outgoing, "a.txt")),
               QVariant::fromValue(file_message(voc::incoming, "b.bin"))});
    MessageDelegate delegate;
    // Leaves row 1 in the renderer, so painting row 0 below passes only if paint loads its own row
    // again.
    delegate.sizeHint(QStyleOptionViewItem(), rows.model.index(1, 0));
    ASSERT_EQ(file_name_shown(delegate), "b.bin");

    const QColor highlight(10, 200, 30);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 400, 90);
    option.state = QStyle::State_Selected | QStyle::State_Enabled | QStyle::State_Active;
    option.palette.setColor(QPalette::Highlight, highlight);
    option.showDecorationSelected = true;
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    // A known background, so the highlight found at the end can only come from the painting.
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, rows.model.index(0, 0));
    painter.end();
    EXPECT_EQ(file_name_shown(delegate), "a.txt");
    EXPECT_FALSE(delegate.file_renderer().outgoing()->isHidden());
    // Painting fits the renderer to the row's rectangle, not to its own size hint.
    EXPECT_EQ(delegate.file_renderer().size(), option.rect.size());
    // The renderer draws only its children: the selection shows in the row's margin.
    EXPECT_EQ(image.pixelColor(2, option.rect.height() / 2), highlight);
}

TEST(MessageDelegate, AMessageWithoutKindIsDrawnEmptyAndLogged) {
    voc::Message unset;
    // The id is what the log line names, as there is no other content to tell the message by.
    unset.set_id(42);
    Rows rows({QVariant::fromValue(unset), QVariant()});
    MessageDelegate delegate;
    const std::string logged = paint_each_row(delegate, rows);
    EXPECT_NE(logged.find("error chat message 42 has no kind"), std::string::npos);
}

}  // namespace
}  // namespace tavirin::ui::testing

namespace tavirin::ui::testing {
namespace {

class ChatViewTest : public RpcTest {};

// The whole path of a malformed message from the back end: stream, model, view, delegate.
TEST_F(ChatViewTest, AChatWithAMessageWithoutKindIsDrawn) {
    cli::ChatRep rep;
    // Only the id is set, so this message has no kind.
    rep.mutable_inner()->add_messages()->set_id(1);
    *rep.mutable_inner()->add_messages() = text_message(voc::outgoing, "hi");
    *rep.mutable_inner()->add_messages() = file_message(voc::incoming, "a.txt");
    // Set before the model is created, so that its stream opens with these three messages.
    server.open_with("ChatStateFlow", {test::message_ptr(rep)});
    ChatModel model(rpc, voc::Peer());
    MessageDelegate delegate;
    // Declared after the model and the delegate, and so destroyed before them: the view uses both
    // but owns neither.
    QListView view;
    view.setItemDelegate(&delegate);
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    // Capturing starts before wait_gui runs the event loop that delivers the rows.
    LogCapture log;
    ASSERT_TRUE(wait_gui([&] { return model.rowCount() == 3; }));
    view.selectionModel()->select(model.index(0), QItemSelectionModel::Select);
    // grab() renders the view at once, so the delegate has painted by the time the log is read.
    const QImage image = view.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_NE(log.text().find("chat message 1 has no kind"), std::string::npos);
    EXPECT_GT(view.visualRect(model.index(2)).top(), view.visualRect(model.index(1)).top());
}

}  // namespace
}  // namespace tavirin::ui::testing
