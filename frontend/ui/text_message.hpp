#pragma once
// The look of one text in the chat. Never shown: the message delegate sets its text and arrows
// and renders it into a row.

#include <QWidget>
#include <memory>

#include "ui/fitted_label.hpp"

class QToolButton;
namespace Ui {
class TextMessage;
}

namespace tavirin::ui {

class TextMessage : public QWidget {
public:
    TextMessage();
    ~TextMessage() override;

    // Shows at most 400 lines at any width: a narrow chat would otherwise make a row of the
    // longest start of a text a row shows (16 KiB) thousands of lines tall.
    WrappedLabel* text() const;
    QToolButton* outgoing() const;
    QToolButton* incoming() const;

private:
    std::unique_ptr<Ui::TextMessage> ui_;
};

}  // namespace tavirin::ui
