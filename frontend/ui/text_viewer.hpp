#pragma once
// The whole of one text, in a window of its own: a chat row shows only the start of a long text,
// and here every line of it can be read, selected and copied.

#include "vocabulary.pb.h"

class QWidget;

namespace tavirin::ui {

// Opens a read-only view of `message`'s whole text, a text exchanged with `peer`, as a window
// of `parent` that goes when it is closed.
void show_whole_text(const voc::Message& message, const voc::Peer& peer, QWidget* parent);

}  // namespace tavirin::ui
