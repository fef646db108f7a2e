#include "ui/text_message.hpp"

#include "ui_text_message.h"

namespace tavirin::ui {

TextMessage::TextMessage() : ui_(std::make_unique<Ui::TextMessage>()) {
    ui_->setupUi(this);
}

TextMessage::~TextMessage() = default;

QLabel* TextMessage::text() const {
    return ui_->text;
}

QToolButton* TextMessage::outgoing() const {
    return ui_->outgoing;
}

QToolButton* TextMessage::incoming() const {
    return ui_->incoming;
}

}  // namespace tavirin::ui
