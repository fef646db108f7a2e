/*
 * Tests prefix and length (5 + 36 = 41), not the UUID's form.
 */
#include "ui/default_name.hpp"

namespace tavirin::ui {

bool is_default_name(const QString& name) {
    return name.startsWith(QStringLiteral("user-"), Qt::CaseSensitive) && name.size() == 41;
}

}  // namespace tavirin::ui
