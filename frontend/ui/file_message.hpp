#pragma once
// The look of one file transfer in the chat: name, progress, state, direction and speed or
// error. Never shown: the message delegate fills it and renders it into a row.

#include <QWidget>
#include <memory>

#include "vocabulary.pb.h"

class QToolButton;
namespace Ui {
class FileMessage;
}

namespace tavirin::ui {

// What a row says of its transfer's error: the error's own text when it is written for the user,
// "Failed" for any other; empty when the row shows none (only a paused transfer shows one).
QString error_text(const voc::FileMessage& msg);

class FileMessage : public QWidget {
public:
    FileMessage();
    ~FileMessage() override;

    // Fills name, progress, state buttons and label from one transfer. The direction arrows are
    // the caller's.
    void set_message(const voc::FileMessage& msg);

    QToolButton* outgoing() const;
    QToolButton* incoming() const;

private:
    std::unique_ptr<Ui::FileMessage> ui_;
};

}  // namespace tavirin::ui
