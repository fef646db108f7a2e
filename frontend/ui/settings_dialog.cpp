#include "ui/settings_dialog.hpp"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QValidator>
#include <chrono>
#include <cstddef>

#include "device_name_limit.hpp"
#include "ui/scope_exit.hpp"
#include "ui/snackbar.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

// How long OK may wait for the back end to take the new name.
constexpr auto set_name_deadline = std::chrono::seconds(5);

// Which values OK may send: only those the back end reported or the user changed, so an OK
// pressed before the replies arrive blanks nothing.
struct Known {
    bool name = false;
    bool confirm = false;
    bool dir = false;
};

void send_and_forget(std::shared_ptr<rpc::Reply> reply) {
    QObject::connect(reply.get(), &rpc::Reply::finished, [reply](const QVariant&) {});
    reply->start();
}

void tell_refusal(Snackbar* bar, const QString& text, const rpc::TaError& error) {
    if (bar) {
        bar->show_error(text, error);
    } else {
        spdlog::error("{}, {}", text.toStdString(), error);
    }
}

// Sends `reply` and tells its failure in `bar`.
void send_and_tell_refusal(std::shared_ptr<rpc::Reply> reply, Snackbar* bar, const QString& text) {
    QObject::connect(reply.get(), &rpc::Reply::failed,
                     [reply, bar = QPointer<Snackbar>(bar), text](const rpc::TaError& e) {
                         tell_refusal(bar, text, e);
                     });
    send_and_forget(std::move(reply));
}

// Takes no edit that makes the name longer than the back end takes one.
class NameLength : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& input, int&) const override {
        const auto bytes = static_cast<std::size_t>(input.toUtf8().size());
        return bytes <= max_device_name_len ? Acceptable : Invalid;
    }
};

}  // namespace

bool title_bar_on_screen(const QRect& geometry, int title_height) {
    // Both ends of the strip above the client area, where the window manager draws the title
    // bar: the user must be able to reach it to move the dialog.
    const QPoint left(geometry.left(), geometry.top() - title_height);
    const QPoint right(geometry.right(), geometry.top() - title_height);
    bool left_seen = false;
    bool right_seen = false;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        left_seen = left_seen || area.contains(left);
        right_seen = right_seen || area.contains(right);
    }
    return left_seen && right_seen;
}

void place_dialog(QDialog& dialog, const QRect& saved) {
    if (!saved.isValid()) return;
    const int title = dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog);
    if (title_bar_on_screen(saved, title)) {
        dialog.setGeometry(saved);
        return;
    }
    // Left unplaced, the dialog is centred on its window when it shows.
    dialog.resize(saved.size());
}

std::optional<QString> choose_downloads_dir(const QString& current) {
    QFileDialog dialog(nullptr, QObject::tr("Select downloads directory"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    QSettings settings;
    dialog.restoreGeometry(settings.value("downloads_dir/geometry").toByteArray());
    dialog.restoreState(settings.value("downloads_dir/state").toByteArray());
    dialog.setDirectory(current);
    const ScopeExit save([&] {
        settings.setValue("downloads_dir/geometry", dialog.saveGeometry());
        settings.setValue("downloads_dir/state", dialog.saveState());
    });
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first() == current) return std::nullopt;
    return files.first();
}

void show_settings_dialog(const std::shared_ptr<rpc::Rpc>& rpc, QWidget* parent,
                          Snackbar* refusals) {
    QDialog dialog(parent);
    auto* layout = new QFormLayout(&dialog);
    // The fields take the dialog's width: a name or folder shows from its start.
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto known = std::make_shared<Known>();

    auto* name = new QLineEdit(&dialog);
    name->setValidator(new NameLength(name));
    QObject::connect(name, &QLineEdit::textEdited, [known] { known->name = true; });
    {
        auto stream = rpc->name_state_flow();
        QObject::connect(stream.get(), &rpc::Stream::finished,
                         [] { spdlog::trace("name stream ended"); });
        QObject::connect(
            stream.get(), &rpc::Stream::message, &dialog,
            [stream, edit = QPointer<QLineEdit>(name), known](const QVariant& msg) {
                spdlog::trace("name stream messageReceived");
                if (!edit) return;
                edit->setText(QString::fromStdString(variant_value<cli::NameRep>(msg).name()));
                known->name = true;
            });
        stream->start();
    }

    // The long text goes with the box across the whole row, not into the label column, where it
    // would leave the fields a sliver.
    auto* confirm =
        new QCheckBox(QObject::tr("&Ask for confirmation before removing incoming files"), &dialog);
    QObject::connect(confirm, &QCheckBox::clicked, [known] { known->confirm = true; });
    {
        auto reply = rpc->confirm_incoming_file_removal(voc::None());
        QObject::connect(reply.get(), &rpc::Reply::finished,
                         [reply, box = QPointer<QCheckBox>(confirm), known](const QVariant& msg) {
                             if (!box) return;
                             box->setChecked(variant_value<voc::Bool>(msg).inner());
                             known->confirm = true;
                         });
        reply->start();
    }

    auto* dir = new QPushButton(&dialog);
    {
        auto reply = rpc->downloads_dir(voc::None());
        QObject::connect(reply.get(), &rpc::Reply::finished,
                         [reply, button = QPointer<QPushButton>(dir), known](const QVariant& msg) {
                             if (!button) return;
                             const auto rep = variant_value<cli::DownloadsDirRep>(msg);
                             const QString path =
                                 rep.inner().has_path_uri()
                                     ? QString::fromStdString(rep.inner().path_uri())
                                     : QString();
                             button->setText(path);
                             known->dir = true;
                             // The dialog opens at the folder chosen last, which OK saves.
                             QObject::connect(button, &QPushButton::clicked, [button, known] {
                                 if (!button) return;
                                 const auto picked = choose_downloads_dir(button->text());
                                 if (button && picked) {
                                     button->setText(*picked);
                                     known->dir = true;
                                 }
                             });
                         });
        reply->start();
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QObject::tr("&OK"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QObject::tr("&Cancel"));
    layout->addRow(QObject::tr("My &name"), name);
    layout->addRow(QObject::tr("&Downloads directory"), dir);
    layout->addRow(confirm);
    layout->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    dialog.resize(400, 0);
    QSettings settings;
    // The client area's rectangle, not saveGeometry's bytes: those carry the frame as the window
    // manager drew it, and are restored with a shift on some of them.
    place_dialog(dialog, settings.value("settings_dialog/geometry").toRect());
    const ScopeExit save([&] { settings.setValue("settings_dialog/geometry", dialog.geometry()); });
    if (dialog.exec() != QDialog::Accepted) return;

    if (known->name) {
        cli::SetNameReq req;
        req.set_name(name->displayText().toStdString());
        cli::SetNameRep rep;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + set_name_deadline);
        const grpc::Status status = rpc->stub().SetName(&context, req, &rep);
        if (!status.ok()) {
            tell_refusal(refusals, QObject::tr("Failed to change the name"),
                         rpc::error_from_status(status).value_or(rpc::TaError()));
        }
    }
    if (known->confirm) {
        voc::Bool req;
        req.set_inner(confirm->isChecked());
        send_and_forget(rpc->set_confirm_incoming_file_removal(req));
    }
    if (known->dir) {
        cli::SetDownloadsDirReq req;
        req.mutable_inner()->set_path_uri(dir->text().toStdString());
        send_and_tell_refusal(rpc->set_downloads_dir(req), refusals,
                              QObject::tr("Failed to change the downloads directory"));
    }
}

}  // namespace tavirin::ui
