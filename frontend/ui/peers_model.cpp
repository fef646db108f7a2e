/*
 * Turns a back-end stream of peers into list rows, and files dropped on the list into send
 * requests. Stream messages are merged into the rows by address. A drop is tested by
 * `canDropMimeData`; `dropMimeData` then joins its URLs with the peer it landed on and emits
 * `send`, leaving the rows untouched.
 */
#include "ui/peers_model.hpp"

#include <spdlog/spdlog.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QMimeData>

#include "rpc/kept_stream.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {

PeersModel::PeersModel(const std::shared_ptr<rpc::Rpc>& rpc, QObject* parent)
    : SortedListModel(parent) {
    auto* stream = new rpc::KeptStream(
        "peers", [rpc] { return rpc->peers_state_flow(); },
        [this](const QVariant& msg) { on_message(msg); },
        [](rpc::StreamEnd) { QCoreApplication::quit(); }, this);
    stream->start();
}

PeersModel::~PeersModel() = default;

int PeersModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(rows_.size());
}

QVariant PeersModel::data(const QModelIndex& index, int role) const {
    const voc::Peer* peer = row_at(rows_, index);
    if (!peer || role != Qt::UserRole) return QVariant();
    // The variant holds a copy of the peer, so a value already handed out stays valid when a later
    // merge changes `rows_`.
    return QVariant::fromValue(*peer);
}

bool PeersModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                 const QModelIndex&) const {
    if (!data || !data->hasUrls()) return false;
    for (const QUrl& url : data->urls()) {
        // A URL that is not local gives an empty path, and neither that nor a folder counts as a
        // file. One match is enough: a folder dropped together with a text file is accepted.
        if (QFileInfo(url.toLocalFile()).isFile()) return true;
    }
    return false;
}

bool PeersModel::dropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                              const QModelIndex& parent) {
    data::SendArguments args;
    if (const voc::Peer* peer = row_at(rows_, parent)) args.peer = *peer;
    // The URLs go out unfiltered, so the receiver of `send` can meet folders as well.
    args.urls = data ? data->urls() : QList<QUrl>();
    emit send(args);
    return true;
}

Qt::ItemFlags PeersModel::flags(const QModelIndex& index) const {
    // The root takes drops on the free area below the rows; it is no item to select.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return SortedListModel::flags(index) | Qt::ItemIsSelectable | Qt::ItemIsEnabled |
           Qt::ItemIsDropEnabled;
}

void PeersModel::on_message(const QVariant& msg) {
    spdlog::trace("peers stream messageReceived");
    auto rep = variant_value<cli::PeersRep>(msg);
    spdlog::trace("peers state size {}", rep.peers_size());
    std::vector<voc::Peer> fresh(rep.peers().begin(), rep.peers().end());
    // std::string compares bytes as unsigned values, a prefix before its extensions.
    merge_rows(
        rows_, std::move(fresh), [](const voc::Peer& p) -> const std::string& { return p.ip(); },
        Qt::UserRole);
}

}  // namespace tavirin::ui
