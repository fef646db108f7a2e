#pragma once
// Taking a message out of a QVariant that a stream or a reply delivered.

#include <QMetaType>
#include <QVariant>

namespace tavirin::ui {

// A copy of the value when the variant holds exactly T; otherwise what the meta-type system can
// convert it to, which is an empty T for a value that does not convert.
template <class T>
T variant_value(const QVariant& v) {
    const QMetaType target = QMetaType::fromType<T>();
    if (v.metaType() == target) return *static_cast<const T*>(v.constData());
    T out;
    if (v.isValid()) QMetaType::convert(v.metaType(), v.constData(), target, &out);
    return out;
}

// The value in place when the variant holds exactly T, without a copy; otherwise `converted`,
// filled as `variant_value` would.
template <class T>
const T& variant_ref(const QVariant& v, T& converted) {
    if (v.metaType() == QMetaType::fromType<T>()) return *static_cast<const T*>(v.constData());
    converted = variant_value<T>(v);
    return converted;
}

// The value in place for changing, when the variant holds exactly T: without a copy when no
// other variant shares it. Otherwise `converted`, filled as `variant_value` would.
template <class T>
T& variant_own(QVariant& v, T& converted) {
    if (v.metaType() == QMetaType::fromType<T>()) return *static_cast<T*>(v.data());
    converted = variant_value<T>(v);
    return converted;
}

}  // namespace tavirin::ui
