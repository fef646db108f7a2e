/*
 * Checks how the peer, chat and network list models turn complete snapshots of a list into sorted
 * rows and row signals. A reply reaches a model either straight through on_message, wrapped in a
 * QVariant, or over a stream of the fake server, in which case the test has to run the event loop
 * with wait_gui. ModelEvents notes the row signals as short strings, and take() hands over what
 * has gathered and starts afresh, so a test can drop the signals of the first fill and compare
 * those of the next. Expected rows are written as strings too, built from what the model returns
 * for its indexes.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "ui/chat_model.hpp"
#include "ui/networks_model.hpp"
#include "ui/peers_model.hpp"
#include "ui_fixture.hpp"

namespace tavirin::ui::testing {
namespace {

using test::message_ptr;
using StreamEnd = test::FakeCliServer::StreamEnd;

// Gives the tests here a suite name of their own; rpc and server come from RpcTest.
class ModelTest : public RpcTest {};

// Reads through data(Qt::UserRole) and not from the replies, so a comparison covers both the order
// of the rows and the value they hand out. A row without a Peer in its variant would come out as a
// single space, because value() then yields a default Peer.
std::vector<std::string> ips_and_names(const PeersModel& model) {
    std::vector<std::string> out;
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto p = model.index(r).data(Qt::UserRole).value<voc::Peer>();
        out.push_back(p.ip() + " " + p.name());
    }
    return out;
}

// The address decides which old row a new peer belongs to; the name does not. Going from {a, c} to
// {b, c, d}: a is gone, so remove 0; b takes its place with insert 0; c, now at row 1, is reported
// as changed; d follows with insert 2.
TEST_F(ModelTest, PeersMergeRowByRowWithoutReset) {
    struct Case {
        const char* what;
        std::vector<voc::Peer> before;
        std::vector<voc::Peer> after;
        // Row numbers hold at the moment of each signal, which is why removing three rows from the
        // top reads "remove 0" three times. The number in brackets is the role, 256 being
        // Qt::UserRole.
        std::vector<std::string> events;
        std::vector<std::string> rows;
    };
    const auto a = peer("10.0.0.1", "a");
    const auto b = peer("10.0.0.2", "b");
    const auto c = peer("10.0.0.3", "c");
    const Case cases[] = {
        {"an empty list removes every row from the top",
         {a, b, c},
         {},
         {"remove 0", "remove 0", "remove 0"},
         {}},
        {"the same list again only changes",
         {a, b, c},
         {c, a, b},
         {"change 0 [256]", "change 1 [256]", "change 2 [256]"},
         {"10.0.0.1 a", "10.0.0.2 b", "10.0.0.3 c"}},
        {"a new address removes and inserts",
         {a, b},
         {a, peer("10.0.0.5", "b")},
         {"change 0 [256]", "remove 1", "insert 1"},
         {"10.0.0.1 a", "10.0.0.5 b"}},
        {"a new name under the same address updates in place",
         {a, b},
         {a, peer("10.0.0.2", "renamed")},
         {"change 0 [256]", "change 1 [256]"},
         {"10.0.0.1 a", "10.0.0.2 renamed"}},
        {"equal addresses both become rows",
         {},
         {peer("10.0.0.1", "x"), peer("10.0.0.1", "x")},
         {"insert 0", "insert 1"},
         {"10.0.0.1 x", "10.0.0.1 x"}},
        {"addresses order by bytes, a prefix first, high bytes last",
         {},
         {peer("10.0.0.2", "2"), peer("\xc3\xa9", "e"), peer("10.0.0.10", "10"),
          peer("10.0.0.1", "1"), peer("z", "z")},
         {"insert 0", "insert 1", "insert 2", "insert 3", "insert 4"},
         {"10.0.0.1 1", "10.0.0.10 10", "10.0.0.2 2", "z z", "\xc3\xa9 e"}},
        {"removes and inserts interleave in list order",
         {a, c},
         {b, c, peer("10.0.0.4", "d")},
         {"remove 0", "insert 0", "change 1 [256]", "insert 2"},
         {"10.0.0.2 b", "10.0.0.3 c", "10.0.0.4 d"}},
    };
    for (const auto& c : cases) {
        PeersModel model(rpc);
        ModelEvents events(&model);
        model.on_message(QVariant::fromValue(peers_rep(c.before)));
        // Drops the signals of the first fill, so that the next take() holds just those of the
        // merge.
        events.take();
        model.on_message(QVariant::fromValue(peers_rep(c.after)));
        EXPECT_EQ(events.take(), c.events) << c.what;
        EXPECT_EQ(ips_and_names(model), c.rows) << c.what;
    }
}

TEST_F(ModelTest, PeersFollowTheirStreamAndAValueOfAnotherTypeEmptiesTheList) {
    server.open_with("PeersStateFlow", {message_ptr(peers_rep({peer("10.0.0.2", "b")}))});
    PeersModel model(rpc);
    // Has to be attached before wait_gui runs the event loop, or the insert of the opening reply
    // could be missed.
    ModelEvents events(&model);
    ASSERT_TRUE(wait_gui([&] { return model.rowCount() == 1; }));
    server.push("PeersStateFlow", peers_rep({peer("10.0.0.1", "a"), peer("10.0.0.2", "b")}));
    ASSERT_TRUE(wait_gui([&] { return model.rowCount() == 2; }));
    EXPECT_EQ(ips_and_names(model), (std::vector<std::string>{"10.0.0.1 a", "10.0.0.2 b"}));
    // A variant of a foreign type counts as an empty list: both rows go, from the top.
    model.on_message(QVariant::fromValue(QStringLiteral("not a reply")));
    EXPECT_EQ(model.rowCount(), 0);
    // In order: b arrives, a is put before it and b is reported again at row 1, then the foreign
    // value removes both.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"insert 0", "insert 0", "change 1 [256]",
                                                       "remove 0", "remove 0"}));
    // The list is empty by now, so index(0) is an invalid index and its data an invalid variant.
    EXPECT_FALSE(model.index(0).data(Qt::UserRole).isValid());
}

TEST_F(ModelTest, TheEndOfThePeerStreamEndsTheEventLoop) {
    server.open_with("PeersStateFlow", {}, StreamEnd::finish);
    PeersModel model(rpc);
    QTimer deadline;
    deadline.setSingleShot(true);
    // Keeps a failure from hanging: if the model does not end the loop within 5 seconds, exec()
    // returns 7, which the check below tells apart from 0.
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    deadline.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

TEST_F(ModelTest, DropsOfLocalFilesNameThePeerUnderThem) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QUrl file_url = QUrl::fromLocalFile(file);
    const QUrl dir_url = QUrl::fromLocalFile(dir.path());

    PeersModel model(rpc);
    ModelEvents events(&model);
    model.on_message(QVariant::fromValue(peers_rep({peer("10.0.0.1", "a", 5)})));
    std::vector<data::SendArguments> sent;
    QObject::connect(&model, &PeersModel::send,
                     [&](const data::SendArguments& args) { sent.push_back(args); });

    // One existing local file among the URLs is enough to accept a drop; a folder, a missing path,
    // a web address or an empty list is not.
    struct Accept {
        QList<QUrl> urls;
        bool accepted;
    };
    const Accept accepts[] = {
        {{file_url}, true},
        {{dir_url, file_url}, true},
        {{dir_url}, false},
        {{QUrl::fromLocalFile(dir.filePath("missing"))}, false},
        {{QUrl("https://example.org/a.txt")}, false},
        {{}, false},
    };
    for (const auto& a : accepts) {
        QMimeData mime;
        mime.setUrls(a.urls);
        // Row and column -1 with an invalid parent is how Qt describes a drop on the view itself,
        // outside its items.
        EXPECT_EQ(model.canDropMimeData(&mime, Qt::CopyAction, -1, -1, QModelIndex()), a.accepted)
            << a.urls.size();
    }
    // Text that happens to be a file name does not count, as it carries no URLs.
    QMimeData text_only;
    text_only.setText("a.txt");
    EXPECT_FALSE(model.canDropMimeData(&text_only, Qt::CopyAction, -1, -1, QModelIndex()));

    QMimeData mixed;
    mixed.setUrls({dir_url, file_url});
    // A drop on an item has that item as parent and so names its peer. The next one falls between
    // items, with a row but no parent, and is sent without a peer. Both pass on the whole URL
    // list, the folder included.
    EXPECT_TRUE(model.dropMimeData(&mixed, Qt::CopyAction, -1, -1, model.index(0)));
    EXPECT_TRUE(model.dropMimeData(&mixed, Qt::CopyAction, 1, 0, QModelIndex()));
    // Stops the test here if a signal is missing, since the lines below index into sent and
    // dereference the peer.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].peer.has_value());
    EXPECT_TRUE(*sent[0].peer == peer("10.0.0.1", "a", 5));
    EXPECT_EQ(sent[0].urls, (QList<QUrl>{dir_url, file_url}));
    EXPECT_FALSE(sent[1].peer.has_value());
    EXPECT_EQ(sent[1].urls, (QList<QUrl>{dir_url, file_url}));
    // Qt views offer a row as a drop target only if it carries this flag.
    EXPECT_TRUE(model.flags(model.index(0)).testFlag(Qt::ItemIsDropEnabled));
}

// The kind picks which member of the oneof is filled, so kFile with id 7 gives a file named "f7".
// TYPE_NOT_SET matches neither line and leaves the message without content.
voc::Message message(voc::MessageDirection direction, int kind, std::uint64_t id) {
    voc::Message m;
    m.set_id(id);
    m.set_direction(direction);
    if (kind == voc::Message::kFile) m.mutable_file()->set_file_name("f" + std::to_string(id));
    if (kind == voc::Message::kText) m.mutable_text()->set_text("t" + std::to_string(id));
    return m;
}

// Writes each row as direction, kind and id, such as "in file 3", the three parts that the chat's
// order is made of.
std::vector<std::string> chat_rows(const ChatModel& model) {
    std::vector<std::string> out;
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto m = model.index(r).data(Qt::UserRole).value<voc::Message>();
        const char* dir = m.direction() == voc::incoming ? "in" : "out";
        const char* kind = m.has_file() ? "file" : m.has_text() ? "text" : "unset";
        out.push_back(std::string(dir) + " " + kind + " " + std::to_string(m.id()));
    }
    return out;
}

TEST_F(ModelTest, ChatOpensItsPeersStreamAndOrdersByDirectionKindAndId) {
    using M = voc::Message;
    voc::Peer partner = peer("10.0.0.1", "a", 9);
    // The two halves of the id get different values, 3 and 9, so that a request with them swapped
    // or with one left out is noticed below.
    partner.mutable_id()->set_high(3);
    server.open_with("ChatStateFlow", {message_ptr(chat_rep({
                                          message(voc::outgoing, M::kFile, 1),
                                          message(voc::incoming, M::kText, 50),
                                          message(voc::outgoing, M::kText, 2),
                                          message(voc::incoming, M::kFile, 7),
                                          message(voc::incoming, M::TYPE_NOT_SET, 100),
                                          message(voc::incoming, M::kFile, 3),
                                      }))});
    auto model = std::make_unique<ChatModel>(rpc, partner);
    ModelEvents events(model.get());
    EXPECT_TRUE(model->peer() == partner);
    ASSERT_TRUE(wait_gui([&] { return model->rowCount() == 6; }));
    // Direction outranks kind and kind outranks id: the unset message with id 100 stands before
    // file 3, and incoming text 50 before outgoing file 1.
    EXPECT_EQ(chat_rows(*model),
              (std::vector<std::string>{"in unset 100", "in file 3", "in file 7", "in text 50",
                                        "out file 1", "out text 2"}));
    const auto requests = server.requests_of<cli::ChatReq>("ChatStateFlow");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].deviceid().high(), 3u);
    EXPECT_EQ(requests[0].deviceid().low(), 9u);

    // A text and a file of one id are different rows.
    events.take();
    server.push("ChatStateFlow", chat_rep({message(voc::outgoing, M::kText, 1),
                                           message(voc::outgoing, M::kFile, 1)}));
    ASSERT_TRUE(wait_gui([&] { return model->rowCount() == 2; }));
    // The four incoming rows go first, each from row 0. Outgoing file 1 is then row 0 and equal to
    // the new one, so it gives no signal. Text 1 sorts before text 2 and is inserted at 1, which
    // moves text 2 to row 2, where it is removed.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"remove 0", "remove 0", "remove 0",
                                                       "remove 0", "insert 1", "remove 2"}));
    EXPECT_FALSE(model->flags(model->index(0)).testFlag(Qt::ItemIsDropEnabled));

    // The model owns its stream: dropping it cancels the call.
    model.reset();
    EXPECT_TRUE(server.wait_for_cancelled("ChatStateFlow", 1));
}

// The chat stream re-sends the whole chat at every change, and a view measures all its rows
// again at each changed one: only a row whose message changed is reported.
TEST_F(ModelTest, ChatReportsOnlyTheRowsThatChanged) {
    using M = voc::Message;
    const M file = message(voc::incoming, M::kFile, 1);
    const M text = message(voc::incoming, M::kText, 2);
    // Keeps direction, kind and id, so it meets its old row again and differs in content alone.
    M progressed = file;
    progressed.mutable_file()->set_file_transferred(10);
    M edited = text;
    edited.mutable_text()->set_text("t2 again");
    struct Case {
        const char* what;
        std::vector<M> after;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"the same chat again", {file, text}, {}},
        {"a file that progressed", {progressed, text}, {"change 0 [256]"}},
        {"a text of another content", {file, edited}, {"change 1 [256]"}},
        {"a row gone", {text}, {"remove 0"}},
    };
    for (const auto& c : cases) {
        ChatModel model(rpc, peer("10.0.0.1", "a"));
        ModelEvents events(&model);
        model.on_message(QVariant::fromValue(chat_rep({file, text})));
        events.take();
        model.on_message(QVariant::fromValue(chat_rep(c.after)));
        EXPECT_EQ(events.take(), c.events) << c.what;
        // Must hold before the loop below, which indexes the model's rows by the expected count.
        ASSERT_EQ(model.rows().size(), c.after.size()) << c.what;
        for (std::size_t r = 0; r < c.after.size(); ++r)
            EXPECT_EQ(model.rows()[r].SerializeAsString(), c.after[r].SerializeAsString())
                << c.what << " row " << r;
    }
}

// The model takes new rows out of a state that is its own; one another holder shares stays
// whole for it.
TEST_F(ModelTest, ChatTakesRowsOnlyFromAStateNoOneElseHolds) {
    using M = voc::Message;
    const cli::ChatRep rep =
        chat_rep({message(voc::incoming, M::kText, 1), message(voc::outgoing, M::kFile, 2)});
    ChatModel model(rpc, peer("10.0.0.1", "a"));
    // Kept in a named variant during the call, unlike the temporaries passed elsewhere, so the
    // model is not the sole holder of the state. If it moved the messages out anyway, the variant
    // would no longer serialize like rep.
    const QVariant shared = QVariant::fromValue(rep);
    model.on_message(shared);
    EXPECT_EQ(qvariant_cast<cli::ChatRep>(shared).SerializeAsString(), rep.SerializeAsString());
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows()[0].SerializeAsString(), rep.inner().messages(0).SerializeAsString());
}

TEST_F(ModelTest, ARefusedChatStaysEmpty) {
    server.refuse("ChatStateFlow", test::user_friendly("unknown device"));
    ChatModel model(rpc, peer("10.0.0.1", "a"));
    // Shows that the chat was really asked for, so the zero rows below do not merely mean that no
    // request was made.
    ASSERT_TRUE(server.wait_for_calls("ChatStateFlow", 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(model.rowCount(), 0);
}

voc::NetworkInterface interface(const std::string& address, std::uint32_t len,
                                const std::string& name) {
    voc::NetworkInterface i;
    i.set_address(address);
    i.set_address_len(len);
    i.set_name(name);
    return i;
}

TEST_F(ModelTest, NetworksOrderByTheirTextAndSignalEachMerge) {
    cli::NetworkInterfacesRep rep;
    *rep.add_inner() = interface("192.168.1.9", 24, "eth0");
    *rep.add_inner() = interface("192.168.1.10", 24, "wlan0");
    *rep.add_inner() = interface("10.0.0.1", 8, "tun0");
    server.open_with("NetworkInterfacesStateFlow", {message_ptr(rep)});
    NetworksModel model(rpc);
    ModelEvents events(&model);
    int changed = 0;
    // The signal may come only once the merge is through: a listener already sees as many rows in
    // the model as in rows().
    QObject::connect(&model, &NetworksModel::changed, [&] {
        ++changed;
        EXPECT_EQ(model.rowCount(), static_cast<int>(model.rows().size()));
    });
    ASSERT_TRUE(wait_gui([&] { return changed == 1; }));
    std::vector<QString> shown;
    for (int r = 0; r < model.rowCount(); ++r) shown.push_back(model.index(r).data().toString());
    EXPECT_EQ(shown, (std::vector<QString>{"10.0.0.1/8 (tun0)", "192.168.1.10/24 (wlan0)",
                                           "192.168.1.9/24 (eth0)"}));
    // rows() follows the displayed order, so a row number from a view can index it. There is no
    // Qt::UserRole value to ask for instead.
    EXPECT_EQ(model.rows()[1].name(), "wlan0");
    EXPECT_FALSE(model.index(0).data(Qt::UserRole).isValid());

    events.take();
    server.push("NetworkInterfacesStateFlow", rep);
    ASSERT_TRUE(wait_gui([&] { return changed == 2; }));
    // An identical list still reports its rows, here under role 0, Qt::DisplayRole, and raises
    // changed a second time.
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"change 0 [0]", "change 1 [0]", "change 2 [0]"}));
}

}  // namespace
}  // namespace tavirin::ui::testing
