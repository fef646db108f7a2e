/*
 * Builds the widgets of one chat text from the generated form and hands out pointers to three of
 * them, which stay owned by this widget.
 */
#include "ui/text_message.hpp"

#include "ui_text_message.h"

namespace tavirin::ui {
namespace {

constexpr int line_limit = 400;

}  // namespace

TextMessage::TextMessage() : ui_(std::make_unique<Ui::TextMessage>()) {
    ui_->setupUi(this);
    ui_->text->set_line_limit(line_limit);
}

TextMessage::~TextMessage() = default;

WrappedLabel* TextMessage::text() const {
    return ui_->text;
}

QToolButton* TextMessage::outgoing() const {
    return ui_->outgoing;
}

QToolButton* TextMessage::incoming() const {
    return ui_->incoming;
}

}  // namespace tavirin::ui
