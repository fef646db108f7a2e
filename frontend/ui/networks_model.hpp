#pragma once
// The network interfaces as NetworkInterfacesStateFlow reports them, ordered by the text
// "address/prefix". Rows show as "address/prefix (name)"; the owner reads the row values
// through `rows`.

#include <memory>
#include <vector>

#include "rpc/meta_types.hpp"
#include "rpc/rpc.hpp"
#include "ui/sorted_list_model.hpp"

namespace tavirin::ui {

class NetworksModel : public SortedListModel {
    Q_OBJECT

public:
    explicit NetworksModel(const std::shared_ptr<rpc::Rpc>& rpc, QObject* parent = nullptr);
    ~NetworksModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const std::vector<voc::NetworkInterface>& rows() const { return rows_; }

    // One message of the stream: a cli::NetworkInterfacesRep.
    void on_message(const QVariant& msg);

signals:
    // After every merge, once the rows are up to date.
    void changed();

private:
    std::vector<voc::NetworkInterface> rows_;
};

// "address/prefix", the sort key: compared as text, so 192.168.1.10/24 comes before
// 192.168.1.9/24.
QString interface_key(const voc::NetworkInterface& interface);

}  // namespace tavirin::ui
