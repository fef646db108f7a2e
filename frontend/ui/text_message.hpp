#pragma once
// The look of one text in the chat. Never shown: the message delegate sets its text and arrows
// and renders it into a row.

#include <QWidget>
#include <memory>

class QLabel;
class QToolButton;
namespace Ui {
class TextMessage;
}

namespace tavirin::ui {

class TextMessage : public QWidget {
public:
    TextMessage();
    ~TextMessage() override;

    QLabel* text() const;
    QToolButton* outgoing() const;
    QToolButton* incoming() const;

private:
    std::unique_ptr<Ui::TextMessage> ui_;
};

}  // namespace tavirin::ui
