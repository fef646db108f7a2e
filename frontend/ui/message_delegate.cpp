#include "ui/message_delegate.hpp"

#include <spdlog/spdlog.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>

#include "rpc/meta_types.hpp"
#include "ui/fitted_label.hpp"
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

// The form is never shown, so no event loop lays it out again after a fill: its nested layouts
// would keep the sizes of the row measured before and size this row by them.
QWidget* settled(QWidget* renderer) {
    renderer->layout()->activate();
    return renderer;
}

// The look the model gives a text row; none for other rows and for models that give none.
std::shared_ptr<const ChatText> look_of(const QModelIndex& index) {
    return index.data(chat_text_role).value<std::shared_ptr<const ChatText>>();
}

}  // namespace

MessageDelegate::MessageDelegate()
    : file_(std::make_unique<FileMessage>()), text_(std::make_unique<TextMessage>()) {}

MessageDelegate::~MessageDelegate() = default;

QWidget* MessageDelegate::fill(const QModelIndex& index,
                               const std::shared_ptr<const ChatText>& text) const {
    if (text) return fill_text(*text);
    const auto message = variant_value<voc::Message>(index.data(Qt::UserRole));
    if (message.type_case() == voc::Message::kText) return fill_text(*chat_text(message));
    if (message.type_case() != voc::Message::kFile) {
        // A malformed message from the back end: the row stays empty, the window stays up.
        spdlog::error("chat message {} has no kind; drawn empty", message.id());
        return nullptr;
    }
    show_direction(message.direction(), file_->outgoing(), file_->incoming());
    file_->set_message(message.file());
    return settled(file_.get());
}

QWidget* MessageDelegate::fill_text(const ChatText& text) const {
    show_direction(text.direction, text_->outgoing(), text_->incoming());
    WrappedLabel* label = text_->text();
    label->setText(text.shown);
    label->set_cut(text.cut);
    label->set_cut_note(QCoreApplication::translate(
                            "TextMessage", "\u2026 Double-click to read the whole text (%1).")
                            .arg(QLocale().formattedDataSize(static_cast<qint64>(text.bytes), 1,
                                                             QLocale::DataSizeSIFormat)));
    return settled(text_.get());
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const int width = view ? view->viewport()->width() : -1;
    const std::shared_ptr<const ChatText> text = look_of(index);
    if (text && text->width == width && text->font == option.font && text->size.isValid())
        return text->size;
    if (text && over_budget()) {
        if (view) later_ = const_cast<QAbstractItemView*>(view);
        return provisional_size(*text, width);
    }
    QWidget* renderer = fill(index, text);
    if (!renderer) return QStyledItemDelegate::sizeHint(option, index);
    QSize size = renderer->sizeHint();
    // A row as wide as its text would widen the whole chat: the view scrolls sideways and a
    // short text after a long one is drawn out of sight.
    if (view && size.width() > width) {
        size.setWidth(width);
        if (renderer->hasHeightForWidth()) size.setHeight(renderer->heightForWidth(size.width()));
    }
    if (text) {
        text->size = size;
        text->width = width;
        text->font = option.font;
    }
    return size;
}

bool MessageDelegate::over_budget() const {
    if (turn_.isValid()) return turn_.elapsed() >= measuring_budget.count();
    turn_.start();
    QTimer::singleShot(0, const_cast<MessageDelegate*>(this), [this] {
        turn_.invalidate();
        const QPointer<QAbstractItemView> view = later_;
        later_.clear();
        if (view) view->doItemsLayout();
    });
    return false;
}

QSize MessageDelegate::provisional_size(const ChatText& text, int width) const {
    if (text.size.isValid())
        return QSize(width < 0 ? text.size.width() : width, text.size.height());
    // A row never measured is given no more than its true height, the form's least or its
    // lines unwrapped: the rows measured next only add to the chat's height, and a scroll bar
    // they bring stays, whose narrower rows can only be taller.
    const QFontMetrics metrics = text_->text()->fontMetrics();
    const auto lines = static_cast<int>(text.shown.count(QLatin1Char('\n')));
    const int height = metrics.height() + lines * metrics.lineSpacing();
    return QSize(std::max(width, 0), std::max(text_->minimumSizeHint().height(), height));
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
    QWidget* renderer = fill(index, look_of(index));
    if (!renderer) return;
    painter->save();
    // A row still at its provisional size draws nothing over its neighbours.
    painter->setClipRect(option.rect, Qt::IntersectClip);
    painter->translate(option.rect.topLeft());
    renderer->resize(option.rect.size());
    // Children only: the row's background and selection stay visible behind the message.
    renderer->render(painter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    painter->restore();
}

}  // namespace tavirin::ui
