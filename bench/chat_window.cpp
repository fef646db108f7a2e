// The window under large texts: the real main window, offscreen, against the in-process fake
// control service, with one peer whose chat receives
//   - one text of 3 MB,
//   - a burst of 30 texts of 3 MB, and
//   - 30 texts of 3 MB in one update, as a chat that holds them is opened,
// each chat update re-sent whole as the back end's chat stream does, every text leaving 7 s
// after it came. For each case it prints the longest time the window's event loop was kept from
// running (the worst lateness of a 10 ms timer) from the first update until the chat is empty
// again, and the resident memory before, at the peak and a while after the texts left.
//
//   chat_window_bench [seconds to wait after the texts left, default 60]
//
// The texts are log-like: lines of about 80 characters. Run it from a Release build with the
// tests on, e.g. build/release/bench/chat_window_bench.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/support/fake_cli_server.hpp"
#include "process_figures.hpp"
#include "ui/chat_model.hpp"
#include "ui/freed_memory.hpp"
#include "ui/main_window.hpp"
#include "ui/peers_model.hpp"
#include "vocabulary.pb.h"

namespace {

using namespace tavirin;

constexpr std::size_t text_bytes = 3'000'000;
constexpr int burst = 30;
constexpr int removal_ms = 7000;

double rss_mib() {
    return static_cast<double>(bench::status_kib(::getpid(), "VmRSS:")) / 1024;
}
double peak_mib() {
    return static_cast<double>(bench::status_kib(::getpid(), "VmHWM:")) / 1024;
}
// Starts the peak over from the present resident size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string log_text(int seed) {
    std::string text;
    text.reserve(text_bytes + 100);
    for (int line = 1; text.size() < text_bytes; ++line) {
        text += "2026-12-15 19:" + std::to_string(10 + seed % 50) + " [worker " +
                std::to_string(line % 7) + "] line " + std::to_string(line) +
                ": request served, lorem ipsum dolor sit amet consectetur\n";
    }
    text.resize(text_bytes);
    return text;
}

cli::ChatRep chat(const std::vector<std::string>& texts, int first, int last) {
    cli::ChatRep rep;
    for (int i = first; i < last; ++i) {
        voc::Message* m = rep.mutable_inner()->add_messages();
        m->set_id(static_cast<std::uint64_t>(i + 1));
        m->set_direction(voc::incoming);
        m->mutable_text()->set_text(texts[static_cast<std::size_t>(i)]);
    }
    return rep;
}

// The worst lateness of a 10 ms timer on the GUI thread since `reset`.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 gap = clock_.restart();
            worst_ = std::max(worst_, gap - 10);
        });
    }
    void reset() {
        worst_ = 0;
        clock_.start();
        timer_.start();
    }
    qint64 worst() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};

struct Figures {
    qint64 stall_ms;
    double before, peak, after;
};

// Texts [0, count) arrive one update at a time (all in one when `together`), then leave one
// update at a time, each 7 s after it came, all from a thread of their own as the back end's
// stream would deliver them.
Figures run_case(test::FakeCliServer& server, ui::MainWindow& window,
                 const std::vector<std::string>& texts, int count, int after_s,
                 bool together = false) {
    QTest::qWait(2000);
    const double before = rss_mib();
    reset_peak();
    StallMeter meter;
    meter.reset();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int n = together ? count : 1; n <= count; ++n)
            server.push("ChatStateFlow", chat(texts, 0, n));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(removal_ms));
        for (int n = 1; n <= count; ++n) server.push("ChatStateFlow", chat(texts, n, count));
        done = true;
    });
    const bool empty =
        QTest::qWaitFor([&] { return done && window.chat_model()->rowCount() == 0; }, 600'000);
    sender.join();
    QTest::qWait(1000);
    const qint64 stall = meter.worst();
    const double peak = peak_mib();
    if (!empty) bench::fail("the chat did not empty");
    QTest::qWait(after_s * 1000);
    return {stall, before, peak, rss_mib()};
}

void print(const char* what, const Figures& f, int after_s) {
    std::printf(
        "%-22s longest stall %6lld ms   RSS before %6.1f MiB, peak %6.1f MiB, %d s after "
        "%6.1f MiB (%+.1f)\n",
        what, static_cast<long long>(f.stall_ms), f.before, f.peak, after_s, f.after,
        f.after - f.before);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int after_s = argc > 1 ? std::atoi(argv[1]) : 60;
    // As the program starts.
    ui::map_large_blocks_apart();
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("TavirinBench"));
    QCoreApplication::setApplicationName(QStringLiteral("ChatWindowBench"));
    QTemporaryDir settings_dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());

    std::vector<std::string> texts;
    for (int i = 0; i < burst; ++i) texts.push_back(log_text(i));

    test::FakeCliServer server;
    voc::Bool asked;
    asked.set_inner(true);
    server.answer("SetNameIsAsked", asked);
    cli::PeersRep peers;
    voc::Peer* peer = peers.add_peers();
    peer->set_ip("10.0.0.1");
    peer->set_name("sender");
    peer->mutable_id()->set_low(1);
    server.open_with("PeersStateFlow", {test::message_ptr(peers)});
    server.open_with("ChatStateFlow", {test::message_ptr(cli::ChatRep())});

    ui::MainWindow window([&] { return server.port(); }, [] {});
    window.resize(900, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) bench::fail("the window was never shown");
    auto* peer_list = window.findChild<QListView*>("peers");
    if (!QTest::qWaitFor([&] { return window.peers_model()->rowCount() == 1; }, 5000))
        bench::fail("the peer never showed");
    peer_list->selectionModel()->select(peer_list->model()->index(0, 0),
                                        QItemSelectionModel::ClearAndSelect);
    if (!server.wait_for_open_streams("ChatStateFlow", 1)) bench::fail("no chat stream");

    print("one 3 MB text", run_case(server, window, texts, 1, after_s), after_s);
    print("30 x 3 MB burst", run_case(server, window, texts, burst, after_s), after_s);
    print("30 x 3 MB at once", run_case(server, window, texts, burst, after_s, true), after_s);
    return 0;
}
