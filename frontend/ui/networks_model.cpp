/*
 * Feeds a list model from a back-end stream of network interfaces. The constructor starts the
 * stream, whose messages go to `on_message`; there the reported interfaces are merged into the
 * sorted rows under their text key, and `changed` is emitted. The methods a view calls only read
 * those rows.
 */
#include "ui/networks_model.hpp"

#include <spdlog/spdlog.h>

#include "rpc/kept_stream.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {

QString interface_key(const voc::NetworkInterface& interface) {
    // One pass over the pattern: an address holding "%2" stays as it is.
    return QStringLiteral("%1/%2").arg(QString::fromStdString(interface.address()),
                                       QString::number(interface.address_len()));
}

NetworksModel::NetworksModel(const std::shared_ptr<rpc::Rpc>& rpc, QObject* parent)
    : SortedListModel(parent) {
    // The first lambda holds its own reference to `rpc`, so the object is still there whenever the
    // stream is opened again. The end handler is empty: a finished stream leaves the last rows in
    // place.
    auto* stream = new rpc::KeptStream(
        "networks", [rpc] { return rpc->network_interfaces_state_flow(); },
        [this](const QVariant& msg) { on_message(msg); }, [](rpc::StreamEnd) {}, this);
    stream->start();
}

NetworksModel::~NetworksModel() = default;

int NetworksModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(rows_.size());
}

QVariant NetworksModel::data(const QModelIndex& index, int role) const {
    const voc::NetworkInterface* row = row_at(rows_, index);
    if (!row || role != Qt::DisplayRole) return QVariant();
    return QStringLiteral("%1/%2 (%3)")
        .arg(QString::fromStdString(row->address()), QString::number(row->address_len()),
             QString::fromStdString(row->name()));
}

Qt::ItemFlags NetworksModel::flags(const QModelIndex& index) const {
    // The root is no item to select.
    if (!index.isValid()) return Qt::NoItemFlags;
    return SortedListModel::flags(index) | Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void NetworksModel::on_message(const QVariant& msg) {
    spdlog::trace("networks stream messageReceived");
    auto rep = variant_value<cli::NetworkInterfacesRep>(msg);
    spdlog::trace("networks state size {}", rep.inner_size());
    std::vector<voc::NetworkInterface> fresh(rep.inner().begin(), rep.inner().end());
    merge_rows(rows_, std::move(fresh), interface_key, Qt::DisplayRole);
    // Comes after the merge, so a slot that calls `rows()` reads the new state; it also fires when
    // the message brought no difference.
    emit changed();
}

}  // namespace tavirin::ui
