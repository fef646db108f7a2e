// Many files dropped at once on a peer behind a slow link all arrive, on both sides, without
// anyone doing anything: the transfers that wait their turn behind the others' bytes for longer
// than a receive waits for a byte are not cut for it, and an attempt that ends anyway goes on by
// itself.
#include <set>

#include "e2e/backends.hpp"

namespace tavirin::e2e {
namespace {

using CrowdedLink = Backends;

TEST_F(CrowdedLink, ManyFilesToAPeerBehindASlowLinkAllArrive) {
    // More sends than a device runs at once behind 16 kbit/s: the link drops most of what they
    // send at first, and some of them get no byte across for longer than a receive waits for one
    // while the others' bytes arrive.
    constexpr int files = 20;
    constexpr std::uint64_t size = 4'000;
    ASSERT_TRUE(start_pair());
    for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(limit_rate_into(i, "16kbit", "3kb", "1s"));
    std::vector<std::string> names;
    std::vector<std::filesystem::path> sources;
    for (int i = 0; i < files; ++i) {
        names.push_back("crowded-" + std::to_string(i) + ".bin");
        sources.push_back(make_file(0, names.back(), size + static_cast<std::uint64_t>(i)));
    }
    std::unique_ptr<Watch<cli::ChatRep>> chats[2] = {control(0).chat(id(1)),
                                                     control(1).chat(id(0))};
    for (const auto& source : sources) {
        const auto sent = control(0).send_file(id(1), source.string());
        ASSERT_TRUE(sent.ok()) << error_text(sent);
    }
    // A finished record leaves the chat a few seconds later: every reply counts.
    for (int i : {0, 1}) {
        const auto direction = i == 0 ? voc::outgoing : voc::incoming;
        std::set<std::string> complete;
        const auto all = chats[i]->wait(
            [&](const cli::ChatRep& chat) {
                for (const auto& name : names) {
                    const auto file = find_file(chat, name, direction);
                    if (file && file->file().transfer_status() == voc::complete)
                        complete.insert(name);
                }
                return complete.size() == names.size();
            },
            180s);
        EXPECT_TRUE(all) << "device " << i << " has " << complete.size() << " of " << files
                         << " complete\n"
                         << logs();
    }
    for (int i = 0; i < files; ++i)
        EXPECT_TRUE(same_bytes(sources[i], device(1).downloads() / names[i]));
}

}  // namespace
}  // namespace tavirin::e2e
