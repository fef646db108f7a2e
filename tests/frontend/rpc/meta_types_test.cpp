/*
 * Checks the equality and the QVariant behaviour of the types that travel through signals as
 * variants. The equality tests compare small hand-made values, directly and for peers also inside
 * a QVariant. The meta-type test pins the registered names and shows what a cast gives when the
 * variant holds another type or nothing.
 */
#include "rpc/meta_types.hpp"

#include <gtest/gtest.h>

#include <QMetaType>
#include <QVariant>

namespace tavirin {
namespace {

// Sets only the low half of the id; the high half stays 0, which the test of `high` relies on.
voc::Peer peer(std::uint64_t low, const std::string& ip, const std::string& name) {
    voc::Peer p;
    p.mutable_id()->set_low(low);
    p.set_ip(ip);
    p.set_name(name);
    return p;
}

TEST(PeerEquality, ComparesIdIpAndName) {
    const auto a = peer(7, "192.0.2.1", "desk");
    EXPECT_TRUE(a == peer(7, "192.0.2.1", "desk"));
    EXPECT_FALSE(a == peer(8, "192.0.2.1", "desk"));
    EXPECT_FALSE(a == peer(7, "192.0.2.2", "desk"));
    EXPECT_FALSE(a == peer(7, "192.0.2.1", "desk2"));
    auto high = a;
    high.mutable_id()->set_high(1);
    EXPECT_FALSE(a == high);
    // An absent id equals an all-zero one.
    voc::Peer no_id;
    voc::Peer zero_id;
    // Calling mutable_id() is enough to make the field present, with both halves 0.
    zero_id.mutable_id();
    EXPECT_TRUE(no_id == zero_id);
    // QVariant comparison goes through the same equality.
    EXPECT_EQ(QVariant::fromValue(a), QVariant::fromValue(peer(7, "192.0.2.1", "desk")));
    EXPECT_NE(QVariant::fromValue(a), QVariant::fromValue(high));
}

TEST(SendArguments, Equality) {
    const auto p = peer(1, "192.0.2.1", "a");
    const QList<QUrl> ab{QUrl("file:///tmp/a"), QUrl("file:///tmp/b")};
    const QList<QUrl> ba{QUrl("file:///tmp/b"), QUrl("file:///tmp/a")};
    using data::SendArguments;
    struct Case {
        SendArguments a;
        SendArguments b;
        bool equal;
    };
    // The order of the urls counts, and so does their presence: an empty list is not the same as
    // no list, as the last row shows.
    const Case cases[] = {
        {{}, {}, true},
        {{p, std::nullopt}, {p, std::nullopt}, true},
        {{p, ab}, {p, ab}, true},
        {{std::nullopt, ab}, {std::nullopt, ab}, true},
        {{p, ab}, {p, ba}, false},
        {{p, ab}, {p, QList<QUrl>{QUrl("file:///tmp/a")}}, false},
        {{p, std::nullopt}, {std::nullopt, std::nullopt}, false},
        {{p, std::nullopt}, {peer(2, "192.0.2.1", "a"), std::nullopt}, false},
        {{std::nullopt, QList<QUrl>{}}, {std::nullopt, std::nullopt}, false},
    };
    int row = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << "row " << row;
        // Compared the other way round too, so that an equality that looks at one side's optionals
        // only is caught.
        EXPECT_EQ(c.b == c.a, c.equal) << "row " << row;
        ++row;
    }
}

TEST(MetaTypes, RegisteredNamesAndCasts) {
    // The names are compared as text because code that looks a type up by name, as queued signals
    // do, depends on their exact spelling.
    EXPECT_STREQ(QMetaType::fromType<rpc::TaError>().name(), "tavirin::rpc::TaError");
    EXPECT_STREQ(QMetaType::fromType<data::SendArguments>().name(), "tavirin::data::SendArguments");
    EXPECT_STREQ(QMetaType::fromType<std::optional<voc::Message>>().name(),
                 "std::optional<voc::Message>");
    EXPECT_STREQ(QMetaType::fromType<cli::PeersRep>().name(), "cli::PeersRep");

    // A cast of a variant of another type, or of nothing, gives the default value.
    const auto args = qvariant_cast<data::SendArguments>(QVariant());
    EXPECT_FALSE(args.peer.has_value());
    EXPECT_FALSE(args.urls.has_value());
    voc::Message selected;
    selected.set_id(5);
    const auto msg =
        qvariant_cast<voc::Message>(QVariant::fromValue(std::optional<voc::Message>(selected)));
    // The variant holds an optional message, not a message, so the cast does not look inside it:
    // the id is 0 and not the 5 that was put in.
    EXPECT_EQ(msg.id(), 0u);
    EXPECT_EQ(msg.type_case(), voc::Message::TYPE_NOT_SET);

    // A value survives the round trip and stays independent of its source.
    const auto p = peer(3, "192.0.2.3", "c");
    QVariant v = QVariant::fromValue(p);
    auto back = qvariant_cast<voc::Peer>(v);
    // Changes only the copy that the cast returned; the variant must still give "c".
    back.set_name("changed");
    EXPECT_EQ(qvariant_cast<voc::Peer>(v).name(), "c");
}

}  // namespace
}  // namespace tavirin
