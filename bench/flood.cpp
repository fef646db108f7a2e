// Floods from a hostile peer: four network namespaces, a real peer A (device 0), the target
// back end B (device 1), a flooding host (device 2) and a host for a newcomer (device 3). The
// flood runs as this program again, inside device 2's namespace. Prints B's peak resident
// memory, its resident memory a minute after the flood, the bytes B wrote to the disk (its
// /proc io, its log included) and how often and how large it saved its user data, the bytes of
// log B wrote (the lines of the clipboard stand-in left out), and whether B still lists A and
// takes a file from it.
//
//   flood_bench hellos    [count, default 10000] [name bytes, default 1048576]
//   flood_bench texts     [count, default 20000] [text bytes, default 1024]
//                         (160000 fills B's memory of received texts, 131,072 entries, and more)
//   flood_bench offers    [count, default 20000]
//   flood_bench greetings [count, default 4200]
//   flood_bench raw-texts     [seconds, default 30] [text bytes, default 1000000]
//   flood_bench raw-big-texts [texts per device, default 30] [text bytes, default 8000000]
//   flood_bench shared-texts  [seconds, default 30] [largest text bytes, default 8000000]
//   flood_bench four-shared-texts [seconds, default 30] [largest text bytes, default 8000000]
//   flood_bench empty-offers  [devices, default 4096]
//   flood_bench open-receives [devices, default 2] [receives per device, default 256]
//
// The raw texts come from eight made-up api2 devices on the flooding host, each on a control
// connection of its own, as fast as B takes them; raw-texts sends every 31st text as 8 MB.
//
// shared-texts keeps B's texts budget full from one made-up api2 device on the flooding host:
// it waits for each answer, tries the largest text after each one taken and halves its text
// after each refusal (back to the largest once even a short one is refused), so that any room
// made when B lets texts go is taken again at once. After a lead of 5 s an honest made-up device on
// device 3 sends a short text every 3 s until the flood ends; it tells how many B accepted and
// refused, and how long after its first text the first was accepted. four-shared-texts does
// the same from four flooding hosts (devices 2 to 5, a made-up device each), each keeping its
// own address's share full; the honest device is device 6 then.
//
// Halfway through either, a new name is set through B's control service; it tells how long
// until a saved file held it.
//
// TAVIRIN_FLOOD_STOP=1 with either: 3 s before the flood's end a new name is set through B's
// control service, and half a second later B is stopped; it tells how long the stop took,
// whether B logged that its final save did not end in time, and whether the saved file holds
// the new name. The figures after the flood are then left out.
//
// empty-offers: each made-up api2 device on the flooding host greets on a connection of its own,
// offers a file, sends FileSize(1) and then SendFail, with no byte of the file. B then tells the
// files left in its downloads folder at the flood's end and a minute after, whether a greeting
// from device 3 with a new id is answered and, like the greetings, whether a new device is
// listed; the incoming records and known devices it saved are counted at its restart.
//
// open-receives: each made-up api2 device on the flooding host offers files of 64 MiB, opens a
// transport for each (a dialled data connection and UseTransportId) and sends no byte; it tells
// how many receives were opened and when B closed their transports. A sends B a file of 4 MiB
// from the flood's 15th second.
//
// After the Hellos (made-up ids) and the greetings (an api2 greeting with a made-up id on each
// connection, closed after the answer) it also tells whether a device never seen before is
// listed: after the flood (a whole back end on the flooding host for the greetings, an honest
// Hello from device 3 for the Hellos) and after B restarted (a back end on device 3, or another
// honest Hello), with B's resident memory once it has started again with what it saved.
//
// TAVIRIN_FLOOD_LOG=<file> keeps the target's whole log in that file.
//
// Needs root (network namespaces); run it from the build tree of a Release build with the
// tests on (see bench/flood.sh).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api2.pb.h"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "backend_pair.hpp"
#include "core/time.hpp"
#include "e2e/control.hpp"
#include "e2e/raw_peer.hpp"
#include "netns/netns.hpp"
#include "process_figures.hpp"
#include "service/api/api_client.hpp"
#include "service/api/wire_ids.hpp"

namespace {

using namespace tavirin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using bench::fail;

// ---- the flooding side (inside device 2's namespace)

constexpr std::uint64_t flooder_id = 0xF100D;

asio::awaitable<int> hellos(asio::ip::address target, std::size_t count, std::size_t name_len) {
    auto client = co_await service::api::ApiClient::connect(target);
    if (!client) co_return 1;
    const std::string name(name_len, 'h');
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ::api::HelloReq hello;
        hello.set_name(name);
        *hello.mutable_id() = service::api::id_to_proto(absl::MakeUint128(flooder_id, i + 1));
        auto rep = co_await client->hello(hello);
        if (rep.ok()) ++answered;
    }
    std::printf("flood: %zu of %zu Hellos answered\n", answered, count);
    co_return 0;
}

asio::awaitable<int> texts(asio::ip::address target, std::size_t count, std::size_t text_len) {
    auto client = co_await service::api::ApiClient::connect(target);
    if (!client) co_return 1;
    const auto id = service::api::id_to_proto(flooder_id);
    ::api::HelloReq hello;
    hello.set_name("flooder");
    *hello.mutable_id() = id;
    if (!(co_await client->hello(hello)).ok()) co_return 1;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        ::api::SendMessageReq message;
        *message.mutable_id() = id;
        message.mutable_ts()->set_inner(static_cast<std::uint64_t>(UtcTime::now().unix_millis()));
        std::string text = std::to_string(i) + " ";
        text.resize(text_len, 't');
        message.set_text(std::move(text));
        auto rep = co_await client->send_message(message);
        if (rep.ok()) ++answered;
    }
    std::printf("flood: %zu of %zu texts answered\n", answered, count);
    co_return 0;
}

// A known device over api2 that offers `count` files and never sends a size.
int offers(const asio::ip::address_v4& target, std::size_t count) {
    e2e::RawPeer peer(target);
    if (!peer.greet(0, flooder_id, "flooder")) return 1;
    std::atomic<std::uint64_t> received{0};
    // Everything B answers is read and dropped, so that its writer never waits on us.
    std::thread drain([&] {
        while (auto msg = peer.next(Clock::now() + 24h)) received += 4 + msg->ByteSizeLong();
    });
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        api2::Msg offer;
        offer.set_id(100 + i);
        auto* req = offer.mutable_send_task_req();
        *req->mutable_task_id() = service::api::id_to_proto(absl::MakeUint128(0xBAD, i + 1));
        req->set_file_name("offer-" + std::to_string(i) + ".bin");
        req->mutable_sync_record()->mutable_ts()->set_inner(
            static_cast<std::uint64_t>(UtcTime::now().unix_millis()));
        req->mutable_sync_record()->set_action(api2::Resume);
        if (!peer.send(offer)) break;
        ++sent;
    }
    std::printf("flood: %zu of %zu offers sent, %llu bytes answered\n", sent, count,
                static_cast<unsigned long long>(received.load()));
    // The offers wait for their sizes on B's side; the connection stays until they ended.
    std::this_thread::sleep_for(40s);
    peer.shut();
    drain.join();
    return 0;
}

// A text sent now, as an api2 request of this id.
api2::Msg text_message(std::uint64_t id, std::string text) {
    api2::Msg msg;
    msg.set_id(id);
    msg.mutable_send_message_req()->mutable_ts()->set_inner(
        static_cast<std::uint64_t>(UtcTime::now().unix_millis()));
    msg.mutable_send_message_req()->set_text(std::move(text));
    return msg;
}

// Eight made-up devices, each on a control connection of its own, send texts as fast as B takes
// them: texts of `len` bytes (every 31st of 8 MB) for `amount` seconds, or, with `timed` off,
// `amount` texts of `len` bytes each. A thread per connection reads and counts B's answers.
int raw_texts(const asio::ip::address_v4& target, std::size_t amount, std::size_t len, bool timed) {
    constexpr int peers = 8;
    const auto end = Clock::now() + std::chrono::seconds(amount);
    std::atomic<std::size_t> sent{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> flooders;
    for (int k = 0; k < peers; ++k) {
        flooders.emplace_back([&, k] {
            e2e::RawPeer peer(target);
            bool open = peer.greet(flooder_id, k + 1, "flooder " + std::to_string(k));
            if (!open) return;
            std::thread answers([&] {
                while (auto msg = peer.next(Clock::now() + 24h)) {
                    if (msg->has_send_message_rep()) ++taken;
                    if (msg->has_error()) ++refused;
                }
            });
            for (std::size_t i = 1; open && (timed ? Clock::now() < end : i <= amount); ++i) {
                std::string body = std::to_string(k) + "/" + std::to_string(i) + " ";
                body.resize(timed && i % 31 == 0 ? 8'000'000 : len, 't');
                open = peer.send(text_message(1 + i, std::move(body)));
                if (open) ++sent;
            }
            std::this_thread::sleep_for(2s);  // the last answers; a bench, not a test
            peer.shut();
            answers.join();
        });
    }
    for (auto& flooder : flooders) flooder.join();
    std::printf("flood: %zu texts sent by %d devices, %zu taken, %zu refused\n", sent.load(), peers,
                taken.load(), refused.load());
    return 0;
}

// One made-up device (`device`) keeps B's texts budget full for `seconds`: one text at a time, each
// answer awaited; a text of `largest` bytes after each one taken, halved after each refusal, so
// that the room left is filled to within `shortest` bytes; once a text that short is refused too,
// the next is the largest again.
int halving_texts(const asio::ip::address_v4& target, std::size_t seconds, std::size_t largest,
                  std::uint64_t device) {
    constexpr std::size_t shortest = 64;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    e2e::RawPeer peer(target);
    if (!peer.greet(flooder_id, device, "flooder " + std::to_string(device))) return 1;
    std::size_t taken = 0;
    std::size_t refused = 0;
    std::uint64_t bytes_taken = 0;
    std::optional<double> first_refusal;
    std::size_t len = largest;
    for (std::uint64_t i = 2; Clock::now() < end; ++i) {
        std::string body = std::to_string(i) + " ";
        body.resize(std::max(len, body.size()), 't');
        if (!peer.send(text_message(i, std::move(body)))) break;
        const auto answer = peer.answer_to(i, 30s);
        if (!answer) break;
        if (answer->has_send_message_rep()) {
            ++taken;
            bytes_taken += len;
            len = largest;
            continue;
        }
        ++refused;
        if (!first_refusal)
            first_refusal = std::chrono::duration<double>(Clock::now() - start).count();
        len = len <= shortest ? largest : len / 2;
    }
    peer.shut();
    std::printf("flood: %zu texts taken (%.1f MiB), %zu refused, the first refusal after %.1f s\n",
                taken, static_cast<double>(bytes_taken) / (1 << 20), refused,
                first_refusal.value_or(-1));
    return 0;
}

// An honest made-up device: after `lead` seconds, a short text every 3 s until `seconds` after
// its start, each answer awaited until the next is due. Prints each text's fate (+ accepted,
// - refused, ? unanswered) and when the first was accepted, from its first text.
int honest_texts(const asio::ip::address_v4& target, std::size_t seconds, std::size_t lead) {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    e2e::RawPeer peer(target);
    if (!peer.greet(0x4E3, 7, "honest")) return 1;
    const auto first = start + std::chrono::seconds(lead);
    std::this_thread::sleep_until(first);
    std::string fates;
    std::optional<double> first_taken;
    std::size_t taken = 0;
    std::size_t refused = 0;
    std::uint64_t i = 2;
    for (auto due = first; due < end; due += 3s, ++i) {
        std::this_thread::sleep_until(due);
        if (!peer.send(text_message(i, "hi " + std::to_string(i - 1)))) break;
        const auto answer = peer.answer_to(i, 3s);
        if (answer && answer->has_send_message_rep()) {
            ++taken;
            fates += '+';
            if (!first_taken)
                first_taken = std::chrono::duration<double>(Clock::now() - first).count();
        } else if (answer && answer->has_error()) {
            ++refused;
            fates += '-';
        } else {
            fates += '?';
        }
    }
    peer.shut();
    std::printf("honest: %zu texts, %zu accepted, %zu refused (%s); the first accepted after ",
                fates.size(), taken, refused, fates.c_str());
    if (first_taken)
        std::printf("%.1f s\n", *first_taken);
    else
        std::printf("never\n");
    return 0;
}

// A SendTaskMsg of the task `task` as an api2 request of this id.
api2::Msg task_message(std::uint64_t id, const voc::U128& task) {
    api2::Msg msg;
    msg.set_id(id);
    *msg.mutable_send_task_msg()->mutable_task_id() = task;
    return msg;
}

// The offer of a file of the task `task`, as an api2 request of this id.
api2::Msg file_offer(std::uint64_t id, const voc::U128& task, const std::string& name) {
    api2::Msg offer;
    offer.set_id(id);
    auto* req = offer.mutable_send_task_req();
    *req->mutable_task_id() = task;
    req->set_file_name(name);
    req->mutable_sync_record()->mutable_ts()->set_inner(
        static_cast<std::uint64_t>(UtcTime::now().unix_millis()));
    req->mutable_sync_record()->set_action(api2::Resume);
    return offer;
}

// B's FilePos for the task `task` (true), or its RecvFail, an error, a close or 10 s (false).
bool file_pos_of(e2e::RawPeer& peer, const voc::U128& task) {
    const auto end = Clock::now() + 10s;
    while (auto msg = peer.next(end)) {
        if (msg->has_error()) return false;
        if (!msg->has_send_task_msg()) continue;
        const auto& task_msg = msg->send_task_msg();
        if (task_msg.task_id().SerializeAsString() != task.SerializeAsString()) continue;
        if (task_msg.has_file_pos()) return true;
        if (task_msg.has_recv_fail() || task_msg.has_cancel()) return false;
    }
    return false;
}

// An offer of the task `task` with FileSize(size), up to B's FilePos; false when B refused it.
bool offer_up_to_file_pos(e2e::RawPeer& peer, std::uint64_t& next_id, const voc::U128& task,
                          std::uint64_t size) {
    const auto offer_id = next_id++;
    // B refuses a second offer of a name it is receiving: each task's name is its own.
    const auto name = "offer-" + std::to_string(task.high()) + "-" + std::to_string(task.low());
    if (!peer.send(file_offer(offer_id, task, name + ".bin"))) return false;
    const auto rep = peer.answer_to(offer_id);
    if (!rep || !rep->has_send_task_rep()) return false;
    auto size_msg = task_message(next_id++, task);
    size_msg.mutable_send_task_msg()->set_file_size(size);
    return peer.send(size_msg) && file_pos_of(peer, task);
}

// Made-up devices, each on a connection of its own: greets, offers a file, sends FileSize(1)
// and then SendFail without a byte. The last 16 connections stay open, so that B reads each
// SendFail before its connection closes.
int empty_offers(const asio::ip::address_v4& target, std::size_t devices) {
    std::size_t greeted = 0;
    std::size_t file_pos = 0;
    std::deque<std::unique_ptr<e2e::RawPeer>> open;
    for (std::size_t i = 0; i < devices; ++i) {
        auto peer = std::make_unique<e2e::RawPeer>(target);
        if (!peer->greet(flooder_id, i + 1, "made up " + std::to_string(i))) continue;
        ++greeted;
        std::uint64_t next_id = 2;
        const auto task = service::api::id_to_proto(absl::MakeUint128(0xBAD, i + 1));
        if (offer_up_to_file_pos(*peer, next_id, task, 1)) ++file_pos;
        auto failed = task_message(next_id++, task);
        failed.mutable_send_task_msg()->mutable_send_fail()->set_other("made up");
        peer->send(failed);
        open.push_back(std::move(peer));
        if (open.size() > 16) open.pop_front();
    }
    open.clear();
    std::printf("flood: %zu of %zu devices greeted, %zu offers got FilePos\n", greeted, devices,
                file_pos);
    return 0;
}

// Made-up devices, each on a control connection of its own, open `per_device` receives of
// 64 MiB each with a dialled transport and send no byte; then watch the transports until B has
// closed them all, or 90 s.
int open_receives(const asio::ip::address_v4& target, std::size_t devices, std::size_t per_device) {
    std::vector<std::unique_ptr<e2e::RawPeer>> controls;
    std::vector<std::unique_ptr<e2e::RawPeer>> transports;
    std::size_t refused = 0;
    const auto started = Clock::now();
    for (std::size_t k = 0; k < devices; ++k) {
        auto control = std::make_unique<e2e::RawPeer>(target);
        const std::uint64_t device = 0x5000 + k;
        if (!control->greet(flooder_id, device, "receiver " + std::to_string(k))) continue;
        std::uint64_t next_id = 2;
        for (std::size_t i = 0; i < per_device; ++i) {
            const auto task = service::api::id_to_proto(absl::MakeUint128(device, i + 1));
            if (!offer_up_to_file_pos(*control, next_id, task, 64ull << 20)) {
                ++refused;
                continue;
            }
            const auto transport_id = service::api::id_to_proto(absl::MakeUint128(~device, i + 1));
            auto transport = std::make_unique<e2e::RawPeer>(target);
            api2::Msg greeting;
            greeting.set_id(1);
            *greeting.mutable_open_data_req()->mutable_device_id() =
                service::api::id_to_proto(absl::MakeUint128(flooder_id, device));
            *greeting.mutable_open_data_req()->mutable_transport_id() = transport_id;
            if (!transport->send(greeting)) continue;
            const auto rep = transport->answer_to(1);
            if (!rep || !rep->has_open_data_rep()) continue;
            auto use = task_message(next_id++, task);
            *use.mutable_send_task_msg()->mutable_use_transport_id() = transport_id;
            if (control->send(use)) transports.push_back(std::move(transport));
        }
        controls.push_back(std::move(control));
    }
    const double opening = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("flood: %zu receives opened with a transport in %.1f s, %zu refused\n",
                transports.size(), opening, refused);
    // B's answers on the control connections are left unread: a few bytes each.
    const auto opened = Clock::now();
    std::string closed_at;
    std::size_t closed = 0;
    for (int second = 1; second <= 90 && closed < transports.size(); ++second) {
        std::this_thread::sleep_until(opened + std::chrono::seconds(second));
        closed = static_cast<std::size_t>(std::count_if(
            transports.begin(), transports.end(), [](auto& t) { return t->closed_by_peer(); }));
        if (second % 15 == 0 || closed == transports.size())
            closed_at += " " + std::to_string(closed) + " at " + std::to_string(second) + " s;";
    }
    std::printf("flood: transports closed by B after the last opened:%s %zu of %zu\n",
                closed_at.c_str(), closed, transports.size());
    return 0;
}

// One connection per made-up device id: the control greeting, its answer, and the close.
int greetings(const asio::ip::address_v4& target, std::size_t count) {
    std::size_t answered = 0;
    for (std::size_t i = 0; i < count; ++i) {
        e2e::RawPeer peer(target);
        if (peer.greet(flooder_id, i + 1, "made up " + std::to_string(i))) ++answered;
    }
    std::printf("flood: %zu of %zu greetings answered\n", answered, count);
    return 0;
}

// One control greeting with an id never used before; 0 when it was answered.
int honest_greeting(const asio::ip::address_v4& target) {
    e2e::RawPeer peer(target);
    return peer.greet(0x4E3, 9, "newcomer") ? 0 : 2;
}

// One honest Hello with an id never used before; 0 when it was answered.
asio::awaitable<int> honest_hello(asio::ip::address target, std::uint64_t id) {
    auto client = co_await service::api::ApiClient::connect(target);
    if (!client) co_return 1;
    ::api::HelloReq hello;
    hello.set_name("newcomer");
    *hello.mutable_id() = service::api::id_to_proto(absl::MakeUint128(0x4E3, id));
    auto rep = co_await client->hello(hello);
    co_return rep.ok() ? 0 : 2;
}

int flood(const std::string& mode, const std::string& target, std::size_t count, std::size_t len) {
    const auto ip = asio::ip::make_address_v4(target);
    if (mode == "offers") return offers(ip, count);
    if (mode == "greetings") return greetings(ip, count);
    if (mode == "greet") return honest_greeting(ip);
    if (mode == "empty-offers") return empty_offers(ip, count);
    if (mode == "open-receives") return open_receives(ip, count, len);
    if (mode == "raw-texts") return raw_texts(ip, count, len, true);
    if (mode == "raw-big-texts") return raw_texts(ip, count, len, false);
    if (mode == "shared-texts") return halving_texts(ip, count, len, 1);
    if (mode.rfind("shared-texts:", 0) == 0)
        return halving_texts(ip, count, len, std::stoull(mode.substr(mode.find(':') + 1)));
    if (mode == "honest-texts") return honest_texts(ip, count, len);
    async::Runtime runtime(async::RuntimeOptions{.workers = 2});
    auto done = async::block_on(runtime.handle(), mode == "hellos"  ? hellos(ip, count, len)
                                                  : mode == "hello" ? honest_hello(ip, count)
                                                                    : texts(ip, count, len));
    runtime.shutdown();
    return done.ok() ? done.value() : 1;
}

// ---- the measuring side

// The saves of a user-data file seen from outside: each save replaces the file by a rename, so a
// new inode is a new save. A thread looks every 20 ms (saves come seconds apart) until stopped,
// and keeps the count of saves, their bytes in all and the largest file.
class SavesSeen {
public:
    explicit SavesSeen(fs::path file)
        : file_(std::move(file)), thread_([this](std::stop_token stop) { watch(stop); }) {}

    struct Figures {
        std::size_t saves = 0;
        std::uint64_t bytes = 0;
        std::uint64_t largest = 0;
    };
    // What was seen so far; the thread goes on.
    Figures figures() {
        std::lock_guard lock(mutex_);
        return counted_;
    }

private:
    void watch(const std::stop_token& stop) {
        std::uint64_t inode = 0;
        while (!stop.stop_requested()) {
            struct ::stat st {};
            if (::stat(file_.c_str(), &st) == 0 && st.st_ino != inode) {
                const auto size = static_cast<std::uint64_t>(st.st_size);
                std::lock_guard lock(mutex_);
                // The file found at the start is not one of the saves counted.
                if (inode != 0) {
                    ++counted_.saves;
                    counted_.bytes += size;
                    counted_.largest = std::max(counted_.largest, size);
                }
                inode = st.st_ino;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    fs::path file_;
    std::mutex mutex_;
    Figures counted_;
    std::jthread thread_;
};

// The device's own name in a saved user-data file: its first "name" (only the uuid comes before
// it), read from the file's first bytes; "unreadable" when it is not there.
std::string saved_name(const fs::path& user_data) {
    std::ifstream in(user_data);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    const auto at = head.find("\"name\":\"");
    const auto end = at == std::string::npos ? at : head.find('"', at + 8);
    return end == std::string::npos ? "unreadable" : head.substr(at + 8, end - (at + 8));
}

// Sets B's name through `control` and answers how many seconds later a saved user-data file
// first held it (the file is read at each save, a new inode), nothing when none did within 60 s.
std::optional<double> seconds_until_saved(e2e::Control& control, const fs::path& user_data,
                                          const std::string& name) {
    struct ::stat st {};
    std::uint64_t inode = ::stat(user_data.c_str(), &st) == 0 ? st.st_ino : 0;
    const auto set = Clock::now();
    if (!control.set_name(name).ok()) return std::nullopt;
    while (Clock::now() < set + 60s) {
        if (::stat(user_data.c_str(), &st) == 0 && st.st_ino != inode) {
            inode = st.st_ino;
            if (saved_name(user_data) == name)
                return std::chrono::duration<double>(Clock::now() - set).count();
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// How many lines of the back end's log on device `device` hold `text`: its log is one of the
// process logs in the device's folder, read a line at a time (the clipboard lines may add up to
// gigabytes).
std::size_t log_lines_with(const netns::Device& device, const std::string& text) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(device.home().parent_path())) {
        if (entry.path().filename().string().rfind("process-", 0) != 0) continue;
        std::ifstream log(entry.path());
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// The bytes of log lines, without the lines the clipboard stand-in prints for each text.
std::uint64_t log_bytes(const std::string& output) {
    std::istringstream lines(output);
    std::uint64_t bytes = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("clipboard: ", 0) != 0) bytes += line.size() + 1;
    return bytes;
}

// The texts and files B still holds with the flooding device.
std::optional<int> records_with(e2e::Control& control, e2e::DeviceId with) {
    auto chat = control.chat(with);
    auto first = chat->wait([](const cli::ChatRep&) { return true; }, 30s);
    if (!first) return std::nullopt;
    return first->inner().messages_size();
}

// The entries between two keys of a saved "user-data.json", counted by a key each entry holds
// once; -1 when it cannot be read.
long saved_entries(const fs::path& user_data, const std::string& from_key,
                   const std::string& to_key, const std::string& entry_key) {
    std::ifstream in(user_data);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto from = text.find("\"" + from_key + "\"");
    const auto to = text.find("\"" + to_key + "\"");
    if (from == std::string::npos || to == std::string::npos || to < from) return -1;
    const auto key = "\"" + entry_key + "\"";
    long count = 0;
    for (auto at = text.find(key, from); at < to; at = text.find(key, at + 1)) ++count;
    return count;
}

struct Newcomers {
    int listed_before = -1;    // the peers B listed just before the first newcomer
    long saved_devices = -1;   // the known devices B saved before its restart
    long saved_incoming = -1;  // the incoming records B saved before its restart
    bool after_flood = false;
    bool after_restart = false;
    long rss_restarted = -1;  // KiB, B once it lists A again after the restart
};

// Whether B lists a device it has never seen, after the flood and after a restart. The new
// devices of the greeting and empty offer floods are whole back ends (on the flooding host, then
// on device 3); the Hello flood's are honest Hellos from device 3.
Newcomers newcomers_after(const std::string& mode, netns::Network& network,
                          bench::BackendPair& pair) {
    const auto self = fs::read_symlink("/proc/self/exe").string();
    const auto b_address = network.device(1).address().to_string();
    const bool whole_backends = mode != "hellos";
    std::vector<netns::Process> newcomers;
    auto newcomer_listed = [&](int device, std::uint64_t hello_id) {
        if (whole_backends) {
            newcomers.push_back(network.device(device).spawn({BACKEND_HOST_PATH}));
        } else {
            auto hello = network.device(device).spawn(
                {self, "--flood", "hello", b_address, std::to_string(hello_id), "0"});
            if (hello.wait_for(30s) != 0) return false;
        }
        const auto address = network.device(device).address().to_string();
        return pair.controls[1]->wait_for_peer(address, 60s).has_value();
    };
    Newcomers seen;
    const auto listed = pair.controls[1]->peers()->wait([](const cli::PeersRep&) { return true; });
    if (listed) seen.listed_before = listed->peers_size();
    seen.after_flood = newcomer_listed(whole_backends ? 2 : 3, 1);

    pair.controls[1].reset();
    pair.hosts[1].stop(std::chrono::seconds(20));
    const auto user_data = network.device(1).data_home() / "orvelt/tavirin/user-data.json";
    seen.saved_devices =
        saved_entries(user_data, "seen_devices", "confirm_incoming_file_removal", "id");
    seen.saved_incoming = saved_entries(user_data, "incoming", "outgoing", "sync_record");
    pair.hosts[1] = network.device(1).spawn({BACKEND_HOST_PATH});
    pair.controls[1] = e2e::Control::connect(network.device(1));
    if (!pair.controls[1]) return seen;
    if (pair.controls[1]->wait_for_peer(network.device(0).address().to_string(), 60s))
        seen.rss_restarted = bench::status_kib(pair.hosts[1].pid(), "VmRSS:");
    seen.after_restart = newcomer_listed(3, 2);
    for (auto& host : newcomers) host.stop();
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--flood")
        return flood(argv[2], argv[3], std::stoull(argv[4]), std::stoull(argv[5]));
    if (argc < 2)
        fail(
            "usage: flood_bench hellos|texts|offers|greetings|raw-texts|raw-big-texts|shared-texts|"
            "four-shared-texts|empty-offers|open-receives [count] [bytes]");
    const std::string mode = argv[1];
    const bool four_shared = mode == "four-shared-texts";
    const bool shared = mode == "shared-texts" || four_shared;
    // The texts floods keep their hosts' shares full: on request B is stopped in the flood's
    // last seconds, half a second after a new name was set through its control service.
    const bool stop_in_flood = shared && std::getenv("TAVIRIN_FLOOD_STOP") != nullptr;
    const bool raw = mode == "raw-texts" || mode == "raw-big-texts" || shared;
    const bool empty_offers = mode == "empty-offers";
    const bool receives = mode == "open-receives";
    std::size_t count = mode == "hellos"      ? 10000
                        : mode == "greetings" ? 4200
                        : empty_offers        ? 4096
                        : receives            ? 2
                        : raw                 ? 30
                                              : 20000;
    std::size_t len = mode == "hellos"                    ? (1 << 20)
                      : mode == "raw-texts"               ? 1'000'000
                      : mode == "raw-big-texts" || shared ? 8'000'000
                      : receives                          ? 256
                                                          : 1024;
    if (argc > 2) count = std::stoull(argv[2]);
    if (argc > 3) len = std::stoull(argv[3]);

    std::string error;
    bool unavailable = false;
    // Devices 2 to 5 flood in the four-address form, and the honest device is the last.
    const int flooding_hosts = four_shared ? 4 : 1;
    auto network = netns::Network::create(3 + flooding_hosts, &error, &unavailable);
    if (!network) fail("no network namespaces: " + error);
    auto pair = bench::start_backend_pair(*network, error);
    if (!pair) fail(error);
    auto& hosts = pair->hosts;
    auto& controls = pair->controls;
    const auto a_address = network->device(0).address().to_string();
    const auto b_address = network->device(1).address().to_string();
    const pid_t b = hosts[1].pid();
    const long rss_before = bench::status_kib(b, "VmRSS:");
    const double cpu_before = bench::cpu_seconds(b);
    const double load_before = bench::load_average();
    const long long written_before = bench::io_bytes(b, "write_bytes:");
    const auto user_data = network->device(1).data_home() / "orvelt/tavirin/user-data.json";
    auto saves = std::make_unique<SavesSeen>(user_data);

    const auto started = Clock::now();
    std::vector<netns::Process> flooders;
    for (int k = 0; k < flooding_hosts; ++k) {
        const auto flood_mode = four_shared ? "shared-texts:" + std::to_string(k + 1) : mode;
        flooders.push_back(network->device(2 + k).spawn(
            {fs::read_symlink("/proc/self/exe").string(), "--flood", flood_mode, b_address,
             std::to_string(count), std::to_string(len)}));
    }
    // The honest device sends from the flood's fifth second to its end.
    constexpr std::size_t honest_lead = 5;
    std::optional<netns::Process> honest;
    if (shared)
        honest = network->device(2 + flooding_hosts)
                     .spawn({fs::read_symlink("/proc/self/exe").string(), "--flood", "honest-texts",
                             b_address, std::to_string(count), std::to_string(honest_lead)});
    // Halfway through a texts flood the user names the device anew: how long until it is saved.
    std::optional<double> name_saved_after;
    if (shared) {
        std::this_thread::sleep_until(started + std::chrono::seconds(count / 2));
        name_saved_after = seconds_until_saved(*controls[1], user_data, "named during the flood");
        std::printf("B: a name set halfway through the flood was saved %s\n",
                    name_saved_after ? (std::to_string(*name_saved_after) + " s later").c_str()
                                     : "not within 60 s");
    }
    if (stop_in_flood) {
        std::this_thread::sleep_until(started + std::chrono::seconds(count) - 3s);
        const std::string name = "named just before the stop";
        const auto named = controls[1]->set_name(name);
        std::this_thread::sleep_for(500ms);
        const long peak = bench::status_kib(b, "VmHWM:");
        const long long written = bench::io_bytes(b, "write_bytes:") - written_before;
        const auto seen = saves->figures();
        controls.clear();
        const auto stopping = Clock::now();
        const int status = hosts[1].stop(30s);
        const double stop_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
        saves.reset();
        const auto saved = saved_name(user_data);
        const auto saved_size = fs::file_size(user_data);
        for (auto& flooder : flooders) flooder.stop(30s);
        if (honest) honest->stop(30s);
        for (auto& host : hosts) host.stop();
        std::printf(
            "B: stopped %.1f s into the flood, %.1f s after SIGTERM (status %d); SetName %s; the "
            "saved name %s; \"did not end in time\" %zu times\n",
            std::chrono::duration<double>(stopping - started).count(), stop_seconds, status,
            named.ok() ? "confirmed" : "failed",
            saved == name ? "is the new one" : ("is not: " + saved).c_str(),
            log_lines_with(network->device(1),
                           "the final save of the user data did not end in time"));
        std::printf(
            "B: RSS before %.1f MiB, peak %.1f MiB; %.1f MB written before the stop; user data "
            "saved %zu times, %.1f MB in all, the largest %.1f MB, at the stop %.1f MB\n",
            rss_before / 1024.0, peak / 1024.0, static_cast<double>(written) / 1e6, seen.saves,
            static_cast<double>(seen.bytes) / 1e6, static_cast<double>(seen.largest) / 1e6,
            static_cast<double>(saved_size) / 1e6);
        return 0;
    }
    // While the receives wait for their bytes, A sends B a file of 4 MiB.
    std::optional<std::string> honest_send_failed;
    double honest_send_seconds = 0;
    if (receives) {
        std::this_thread::sleep_for(15s);
        const auto file = network->device(0).home() / "during-the-flood.bin";
        bench::write_noise_file(file, 4 << 20);
        const auto sending = Clock::now();
        honest_send_failed = bench::send_until_complete(*pair, file, 60s);
        honest_send_seconds = std::chrono::duration<double>(Clock::now() - sending).count();
    }
    std::optional<int> ended;
    for (auto& flooder : flooders) {
        while (!(ended = flooder.wait_for(1s))) {
        }
    }
    std::optional<int> honest_ended;
    while (honest && !(honest_ended = honest->wait_for(1s))) {
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long rss_at_end = bench::status_kib(b, "VmRSS:");
    const double cpu_flood = bench::cpu_seconds(b) - cpu_before;
    const double load_at_end = bench::load_average();
    const long long written_in_flood = bench::io_bytes(b, "write_bytes:") - written_before;
    const auto saved_in_flood = saves->figures();
    const long peak_in_flood = bench::status_kib(b, "VmHWM:");
    // The files the offers without bytes left, and whether a device never seen is answered.
    // The count of files in B's downloads folder, the first three named with their sizes.
    auto downloads = [&] {
        long count = 0;
        std::string named;
        for (const auto& entry : fs::directory_iterator(network->device(1).downloads())) {
            if (++count <= 3)
                named += " " + entry.path().filename().string() + " (" +
                         std::to_string(entry.file_size()) + " bytes)";
        }
        return std::to_string(count) + named;
    };
    std::string downloads_at_end;
    std::optional<int> newcomer_greeting;
    if (empty_offers) {
        downloads_at_end = downloads();
        auto greeting = network->device(3).spawn(
            {fs::read_symlink("/proc/self/exe").string(), "--flood", "greet", b_address, "1", "0"});
        newcomer_greeting = greeting.wait_for(30s);
    }
    std::this_thread::sleep_for(60s);
    const auto downloads_after = empty_offers ? downloads() : std::string();
    const long peak = bench::status_kib(b, "VmHWM:");
    const long rss_after = bench::status_kib(b, "VmRSS:");
    const double cpu_after = bench::cpu_seconds(b) - cpu_before - cpu_flood;
    const long long written_after =
        bench::io_bytes(b, "write_bytes:") - written_before - written_in_flood;
    saves.reset();
    // The Hellos and greetings come with ids of their own; the texts and offers from one device.
    const auto held = mode == "hellos" || mode == "greetings" || raw || empty_offers || receives
                          ? std::nullopt
                          : records_with(*controls[1], flooder_id);

    const bool lists_a = controls[1]->wait_for_peer(a_address, 30s).has_value();
    const auto file = network->device(0).home() / "after-the-flood.bin";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'f');
    const bool moved = !bench::send_until_complete(*pair, file, 120s);
    const bool newcomer_flood = mode == "hellos" || mode == "greetings" || empty_offers;
    const auto newcomers = newcomer_flood ? newcomers_after(mode, *network, *pair) : Newcomers{};
    controls.clear();
    for (auto& host : hosts) host.stop();
    std::printf("flood: %s, %zu of %zu bytes, %.1f s (flooder status %d)\n", mode.c_str(), count,
                len, flood_seconds, *ended);
    for (auto& flooder : flooders) std::printf("%s", flooder.output().c_str());
    if (honest) std::printf("(honest status %d)\n%s", *honest_ended, honest->output().c_str());
    if (receives)
        std::printf(
            "A: a file of 4 MiB sent during the flood %s after %.1f s\n",
            honest_send_failed ? ("failed (" + *honest_send_failed + ")").c_str() : "complete",
            honest_send_seconds);
    if (empty_offers)
        std::printf(
            "B: files in its downloads folder at the flood's end %s, a minute after %s; a new "
            "device's greeting %s\n",
            downloads_at_end.c_str(), downloads_after.c_str(),
            newcomer_greeting == 0 ? "answered" : "not answered");
    std::printf(
        "B: RSS before %.1f MiB, peak %.1f MiB, at the flood's end %.1f MiB, a minute "
        "after %.1f MiB\n",
        rss_before / 1024.0, peak / 1024.0, rss_at_end / 1024.0, rss_after / 1024.0);
    std::printf("B: peak RSS %.1f MiB by the flood's end\n", peak_in_flood / 1024.0);
    std::printf("B: CPU %.1f s during the flood, %.1f s in the minute after\n", cpu_flood,
                cpu_after);
    // write_bytes counts B's log too, which the benches write to a file.
    std::printf(
        "B: %.1f MB written during the flood, %.1f MB in the minute after (log included); user "
        "data saved %zu times during the flood, %.1f MB in all, the largest %.1f MB\n",
        static_cast<double>(written_in_flood) / 1e6, static_cast<double>(written_after) / 1e6,
        saved_in_flood.saves, static_cast<double>(saved_in_flood.bytes) / 1e6,
        static_cast<double>(saved_in_flood.largest) / 1e6);
    std::printf("B: texts and files held with the flooder a minute after: %s\n",
                held ? std::to_string(*held).c_str() : "-");
    std::printf("machine: load %.2f before, %.2f at the flood's end\n", load_before, load_at_end);
    // The raw texts leave gigabytes of clipboard lines in B's log: not read here.
    if (!raw) {
        std::printf("B: log %.2f MB\n", static_cast<double>(log_bytes(hosts[1].output())) / 1e6);
        // The whole log of B, to read where its bytes went.
        if (const char* keep = std::getenv("TAVIRIN_FLOOD_LOG"))
            std::ofstream(keep) << hosts[1].output();
    }
    std::printf("B: lists A %s, takes a file from A %s\n", lists_a ? "yes" : "no",
                moved ? "yes" : "no");
    if (newcomer_flood) {
        std::printf("B: lists %d peers, a new device after the flood %s, after its restart %s\n",
                    newcomers.listed_before, newcomers.after_flood ? "yes" : "no",
                    newcomers.after_restart ? "yes" : "no");
        std::printf(
            "B: RSS %.1f MiB once started again with the %ld known devices and %ld incoming "
            "records it saved\n",
            newcomers.rss_restarted / 1024.0, newcomers.saved_devices, newcomers.saved_incoming);
    }
    return 0;
}
