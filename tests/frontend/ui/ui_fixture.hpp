/*
 * Builds protocol messages from plain values, and turns what a model signals and what the default
 * logger prints into text that a test can compare. A test constructs ModelEvents or LogCapture
 * before the action it checks and reads the collected text afterwards. ModelEvents stays connected
 * for the model's life, while LogCapture undoes its change when destroyed.
 */
#pragma once
// Helpers shared by the tests of the window's models and widgets.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/support/rpc_fixture.hpp"

namespace tavirin::ui::testing {

using rpc::testing::RpcTest;
using rpc::testing::wait_gui;

// A peer as the peers stream lists it; an id only when `low` is not 0.
inline voc::Peer peer(const std::string& ip, const std::string& name, std::uint64_t low = 0) {
    voc::Peer p;
    p.set_ip(ip);
    p.set_name(name);
    // Calling mutable_id() at all would mark the id as present, so it must not be touched for 0.
    if (low) p.mutable_id()->set_low(low);
    return p;
}

inline cli::PeersRep peers_rep(const std::vector<voc::Peer>& peers) {
    cli::PeersRep rep;
    for (const auto& p : peers) *rep.add_peers() = p;
    return rep;
}

inline cli::ChatRep chat_rep(const std::vector<voc::Message>& messages) {
    cli::ChatRep rep;
    // With no messages mutable_inner() is never called, so the reply then has no inner part set.
    for (const auto& m : messages) *rep.mutable_inner()->add_messages() = m;
    return rep;
}

// Every structural notification of a model, in order: "remove 0", "insert 2", "change 1 [256]",
// "reset", "layout".
class ModelEvents {
public:
    // The lambdas capture `this` and have no context object that would end the connections, so the
    // recorder must live as long as the model can signal. The tester watches the same model and
    // ends the program when the model breaks the item model contract.
    explicit ModelEvents(QAbstractItemModel* model)
        : tester_(model, QAbstractItemModelTester::FailureReportingMode::Fatal) {
        QObject::connect(
            model, &QAbstractItemModel::rowsInserted,
            [this](const QModelIndex&, int first, int last) { add("insert", first, last); });
        QObject::connect(
            model, &QAbstractItemModel::rowsRemoved,
            [this](const QModelIndex&, int first, int last) { add("remove", first, last); });
        QObject::connect(model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b, const QList<int>& r) {
                             std::string roles;
                             for (int role : r) roles += " [" + std::to_string(role) + "]";
                             add("change", a.row(), b.row(), roles);
                         });
        QObject::connect(model, &QAbstractItemModel::modelReset,
                         [this] { log.push_back("reset"); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged,
                         [this] { log.push_back("layout"); });
    }

    std::vector<std::string> take() { return std::exchange(log, {}); }

    std::vector<std::string> log;

private:
    // A single row 2 gives "insert 2", rows 2 to 4 give "insert 2-4"; the roles of a change come
    // last.
    void add(const char* what, int first, int last, const std::string& extra = "") {
        std::string line = std::string(what) + " " + std::to_string(first);
        if (last != first) line += "-" + std::to_string(last);
        log.push_back(line + extra);
    }

    QAbstractItemModelTester tester_;
};

// Collects what the default logger writes while it lives.
class LogCapture {
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        // Level and message only: an info message "ready" is captured as "info ready", with no
        // time stamp to upset comparisons.
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::string text() const { return out_.str(); }

private:
    // Declared before sink_, which keeps a reference to this stream and so has to be destroyed
    // first.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tavirin::ui::testing
