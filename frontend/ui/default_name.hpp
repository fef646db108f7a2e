#pragma once

#include <QString>

namespace tavirin::ui {

// The name a new installation gives itself: "user-" and a hyphenated UUID, 41 UTF-16 code
// units in all.
bool is_default_name(const QString& name);

}  // namespace tavirin::ui
