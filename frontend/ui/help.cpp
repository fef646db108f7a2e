#include "ui/help.hpp"

#include <spdlog/spdlog.h>

#include <QSettings>

#include "ui/variant_value.hpp"
#include "ui_help.h"

namespace tavirin::ui {
namespace {

// The key keeps its historical spelling: stored settings use it.
const char* const geometry_key = "help_dialog/geomtry";

// Writes the dialog's geometry when the showing ends, by any path.
class GeometrySaver {
public:
    GeometrySaver(QSettings& settings, const QDialog& dialog)
        : settings_(settings), dialog_(dialog) {}
    GeometrySaver(const GeometrySaver&) = delete;
    GeometrySaver& operator=(const GeometrySaver&) = delete;
    ~GeometrySaver() {
        if (!armed_) return;
        try {
            settings_.setValue(geometry_key, dialog_.saveGeometry());
        } catch (...) {
            spdlog::error("exception durring scope exit");
        }
    }
    void arm() { armed_ = true; }

private:
    QSettings& settings_;
    const QDialog& dialog_;
    bool armed_ = false;
};

}  // namespace

Help::Help(const std::shared_ptr<rpc::Rpc>& rpc) : ui_(std::make_unique<Ui::Help>()) {
    ui_->setupUi(this);
    auto reply = rpc->faq(cli::FaqReq());
    // The function holds the reply until the call ends; a dialog gone first drops both.
    connect(reply.get(), &rpc::Reply::finished, this, [this, reply](const QVariant& msg) {
        ui_->textEdit->setHtml(QString::fromStdString(variant_value<cli::FaqRep>(msg).html()));
    });
    reply->start();
}

Help::~Help() = default;

void show_help(const std::shared_ptr<rpc::Rpc>& rpc) {
    Help help(rpc);
    QSettings settings;
    help.restoreGeometry(settings.value(geometry_key).toByteArray());
    GeometrySaver saver(settings, help);
    saver.arm();
    help.exec();
}

}  // namespace tavirin::ui
