#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QStandardItemModel>
#include <QToolButton>

#include "rpc/meta_types.hpp"
#include "ui/chat_model.hpp"
#include "ui/message_delegate.hpp"
#include "ui/peer_delegate.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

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
        EXPECT_EQ(t.text, c.shown + "10.0.0.1") << c.name;
        EXPECT_EQ(t.line_ends, std::vector<int>{static_cast<int>(c.shown.size())}) << c.name;
    }
}

TEST(PeerDelegate, NameIsThreePointsLargerAndAddressThreeSmaller) {
    const auto t = PeerDelegate::text(peer("192.168.1.20", "Alice"), font_of(13));
    ASSERT_EQ(t.formats.size(), 2);
    EXPECT_EQ(t.formats[0].start, 0);
    EXPECT_EQ(t.formats[0].length, 5);
    EXPECT_EQ(t.formats[0].format.font().pointSize(), 16);
    EXPECT_EQ(t.formats[1].start, 5);
    EXPECT_EQ(t.formats[1].length, 12);
    EXPECT_EQ(t.formats[1].format.font().pointSize(), 10);
}

TEST(PeerDelegate, LaysOutNameOverAddress) {
    QStyleOptionViewItem option;
    option.font = font_of(13);
    struct Case {
        std::string name;
        std::string ip;
        std::vector<QString> lines;
    };
    const Case cases[] = {
        {"Alice", "192.168.1.20", {"Alice", "192.168.1.20"}},
        {"A very long name with blanks", "10.0.0.1", {"A very long name with blanks", "10.0.0.1"}},
        {"", "10.0.0.1", {"10.0.0.1"}},
        {"Alice", "", {"Alice"}},
    };
    for (const auto& c : cases) {
        const auto layout = PeerDelegate::layout(peer(c.ip, c.name), option);
        std::vector<QString> lines;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            lines.push_back(layout->text().mid(line.textStart(), line.textLength()));
            if (i > 0) {
                EXPECT_GT(line.y(), layout->lineAt(i - 1).y()) << c.name;
            }
        }
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

struct Rows {
    QStandardItemModel model;
    Rows(const std::vector<QVariant>& values) {
        for (const auto& v : values) {
            auto* item = new QStandardItem;
            item->setData(v, Qt::UserRole);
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
    const QRectF text = PeerDelegate::layout(p, option)->boundingRect();
    EXPECT_EQ(size, text.adjusted(-3, -3, 3, 3).size().toSize());
    EXPECT_EQ(size.height(), qRound(text.height()) + 6);
    // Two lines of 16 and 10 points are taller than one line of 13.
    EXPECT_GT(size.height(), QFontMetrics(option.font).height());
}

// Paints every row and asks for its size; returns what was logged meanwhile.
std::string paint_each_row(const QStyledItemDelegate& delegate, Rows& rows) {
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 200, 40);
    LogCapture log;
    QImage image(200, 40, QImage::Format_ARGB32);
    QPainter painter(&image);
    for (int r = 0; r < rows.model.rowCount(); ++r) {
        delegate.paint(&painter, option, rows.model.index(r, 0));
        EXPECT_TRUE(delegate.sizeHint(option, rows.model.index(r, 0)).isValid());
    }
    return log.text();
}

TEST(PeerDelegate, ARowWithoutAPeerIsDrawnEmptyAndLogged) {
    Rows rows({QVariant::fromValue(QStringLiteral("garbage")), QVariant()});
    PeerDelegate delegate;
    const std::string logged = paint_each_row(delegate, rows);
    EXPECT_NE(logged.find("error peer row 0 holds no peer"), std::string::npos);
}

voc::Message file_message(voc::MessageDirection direction, const std::string& name) {
    voc::Message m;
    m.set_direction(direction);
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
    return d.file_renderer().findChild<QLabel*>("name")->text();
}

TEST(MessageDelegate, ArrowsFollowTheDirectionOfTheMeasuredRow) {
    Rows rows({QVariant::fromValue(file_message(voc::outgoing, "a.txt")),
               QVariant::fromValue(text_message(voc::incoming, "hello"))});
    MessageDelegate delegate;
    const QStyleOptionViewItem option;
    const QSize file_size = delegate.sizeHint(option, rows.model.index(0, 0));
    EXPECT_EQ(file_size, delegate.file_renderer().sizeHint());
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
    delegate.sizeHint(QStyleOptionViewItem(), rows.model.index(1, 0));
    ASSERT_EQ(file_name_shown(delegate), "b.bin");

    const QColor highlight(10, 200, 30);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 400, 90);
    option.state = QStyle::State_Selected | QStyle::State_Enabled | QStyle::State_Active;
    option.palette.setColor(QPalette::Highlight, highlight);
    option.showDecorationSelected = true;
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    delegate.paint(&painter, option, rows.model.index(0, 0));
    painter.end();
    EXPECT_EQ(file_name_shown(delegate), "a.txt");
    EXPECT_FALSE(delegate.file_renderer().outgoing()->isHidden());
    EXPECT_EQ(delegate.file_renderer().size(), option.rect.size());
    // The renderer draws only its children: the selection shows in the row's margin.
    EXPECT_EQ(image.pixelColor(2, option.rect.height() / 2), highlight);
}

TEST(MessageDelegate, AMessageWithoutKindIsDrawnEmptyAndLogged) {
    voc::Message unset;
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
    rep.mutable_inner()->add_messages()->set_id(1);
    *rep.mutable_inner()->add_messages() = text_message(voc::outgoing, "hi");
    *rep.mutable_inner()->add_messages() = file_message(voc::incoming, "a.txt");
    server.open_with("ChatStateFlow", {test::message_ptr(rep)});
    ChatModel model(rpc, voc::Peer());
    MessageDelegate delegate;
    QListView view;
    view.setItemDelegate(&delegate);
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    LogCapture log;
    ASSERT_TRUE(wait_gui([&] { return model.rowCount() == 3; }));
    view.selectionModel()->select(model.index(0), QItemSelectionModel::Select);
    const QImage image = view.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_NE(log.text().find("chat message 1 has no kind"), std::string::npos);
    EXPECT_GT(view.visualRect(model.index(2)).top(), view.visualRect(model.index(1)).top());
}

}  // namespace
}  // namespace tavirin::ui::testing
