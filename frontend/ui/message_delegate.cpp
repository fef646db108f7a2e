#include "ui/message_delegate.hpp"

#include <spdlog/spdlog.h>

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>

#include "rpc/meta_types.hpp"
#include "ui/variant_value.hpp"

namespace tavirin::ui {
namespace {

void show_direction(voc::MessageDirection direction, QToolButton* outgoing, QToolButton* incoming) {
    if (direction == voc::incoming) {
        outgoing->hide();
        incoming->show();
    } else if (direction == voc::outgoing) {
        outgoing->show();
        incoming->hide();
    }
}

}  // namespace

MessageDelegate::MessageDelegate()
    : file_(std::make_unique<FileMessage>()), text_(std::make_unique<TextMessage>()) {}

MessageDelegate::~MessageDelegate() = default;

QWidget* MessageDelegate::fill(const voc::Message& message) const {
    QWidget* renderer = nullptr;
    switch (message.type_case()) {
        case voc::Message::kFile:
            show_direction(message.direction(), file_->outgoing(), file_->incoming());
            file_->set_message(message.file());
            renderer = file_.get();
            break;
        case voc::Message::kText:
            show_direction(message.direction(), text_->outgoing(), text_->incoming());
            text_->text()->setText(QString::fromStdString(message.text().text()));
            renderer = text_.get();
            break;
        default:
            // A malformed message from the back end: the row stays empty, the window stays up.
            spdlog::error("chat message {} has no kind; drawn empty", message.id());
            return nullptr;
    }
    // The form is never shown, so no event loop lays it out again after a fill: its nested
    // layouts would keep the sizes of the row measured before and size this row by them.
    renderer->layout()->activate();
    return renderer;
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QWidget* renderer = fill(variant_value<voc::Message>(index.data(Qt::UserRole)));
    if (!renderer) return QStyledItemDelegate::sizeHint(option, index);
    QSize size = renderer->sizeHint();
    // A row as wide as its text would widen the whole chat: the view scrolls sideways and a
    // short text after a long one is drawn out of sight.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    if (view && size.width() > view->viewport()->width()) {
        size.setWidth(view->viewport()->width());
        if (renderer->hasHeightForWidth()) size.setHeight(renderer->heightForWidth(size.width()));
    }
    return size;
}

bool MessageDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event && view && event->type() == QEvent::ToolTip) {
        const auto message = variant_value<voc::Message>(index.data(Qt::UserRole));
        if (message.type_case() == voc::Message::kFile) {
            QString tip = QString::fromStdString(message.file().file_name());
            // The row cuts its error to its width like the name.
            const QString error = error_text(message.file());
            if (!error.isEmpty()) tip += QLatin1Char('\n') + error;
            QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void MessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    QWidget* renderer = fill(variant_value<voc::Message>(index.data(Qt::UserRole)));
    if (!renderer) return;
    painter->save();
    painter->translate(option.rect.topLeft());
    renderer->resize(option.rect.size());
    // Children only: the row's background and selection stay visible behind the message.
    renderer->render(painter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    painter->restore();
}

}  // namespace tavirin::ui
