#pragma once

#include <QString>

#include <optional>

namespace nimbra {

// Every stored enumeration has `QString key(E)` (its persisted text) and a
// specialisation of EnumValues listing its values in declaration order.
template <typename E>
struct EnumValues;

// The value whose persisted text equals `text` exactly, or std::nullopt.
template <typename E>
std::optional<E> fromKey(const QString &text) {
    for (E value : EnumValues<E>::values) {
        if (key(value) == text) return value;
    }
    return std::nullopt;
}

}  // namespace nimbra
