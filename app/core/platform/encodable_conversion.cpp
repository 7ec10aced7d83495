/*
 * Converts recursively between QVariant and the host channel's EncodableValue. toEncodable
 * switches on the variant's type id and maps each kind to a bool, an integer, a double, a string,
 * bytes, a list or a map. fromEncodable visits the alternative held and builds the matching
 * QVariant. Lists and maps recurse element by element.
 */
#include "core/platform/encodable_conversion.h"

#include <QVariantList>
#include <QVariantMap>

namespace nimbra {

using host::EncodableBytes;
using host::EncodableList;
using host::EncodableMap;
using host::EncodableValue;

EncodableValue toEncodable(const QVariant &value) {
    // Both an invalid and a null variant become the empty value.
    if (!value.isValid() || value.isNull()) return {};
    switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    // Types of 32 bits or less are sent as int32.
    case QMetaType::UChar: return static_cast<std::int32_t>(value.toInt());
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qint64 n = value.toLongLong();
        // Wider integers take int32 when they fit: 5 stays int32, while 3000000000 becomes int64.
        if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<std::int32_t>(n);
        return static_cast<std::int64_t>(n);
    }
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    // Strings go over the channel as UTF-8.
    case QMetaType::QString: return value.toString().toStdString();
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return EncodableBytes(bytes.begin(), bytes.end());
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        EncodableList list;
        // A QStringList converts through toList, so each element becomes a string value.
        for (const QVariant &item : value.toList()) list.push_back(toEncodable(item));
        return list;
    }
    case QMetaType::QVariantMap:
    // A hash converts through toMap, so its keys come out in sorted order.
    case QMetaType::QVariantHash: {
        EncodableMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.cbegin(); it != source.cend(); ++it)
            map.insert_or_assign(EncodableValue(it.key().toStdString()), toEncodable(it.value()));
        return map;
    }
    default:
        // Any other type is sent in its text form if it has one, and as null otherwise.
        if (value.canConvert<QString>()) return value.toString().toStdString();
        return {};
    }
}

QVariant fromEncodable(const EncodableValue &value) {
    return std::visit(
        [](const auto &x) -> QVariant {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                return x;
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                // int32 comes back as int and int64 as qint64, so the width chosen on the way in
                // is kept.
                return static_cast<int>(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return static_cast<qint64>(x);
            } else if constexpr (std::is_same_v<T, double>) {
                return x;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The bytes are read as UTF-8.
                return QString::fromUtf8(x.data(), static_cast<qsizetype>(x.size()));
            } else if constexpr (std::is_same_v<T, EncodableBytes>) {
                return QByteArray(reinterpret_cast<const char *>(x.data()), static_cast<qsizetype>(x.size()));
            } else if constexpr (std::is_same_v<T, EncodableList>) {
                QVariantList list;
                list.reserve(static_cast<qsizetype>(x.size()));
                for (const auto &item : x) list.append(fromEncodable(item));
                return list;
            } else {
                QVariantMap map;
                for (const auto &[key, item] : x) {
                    // Keys of any type are turned into text, so a key 7 becomes "7". Keys that end
                    // up with the same text keep only the last value inserted.
                    const QVariant k = fromEncodable(key);
                    map.insert(k.toString(), fromEncodable(item));
                }
                return map;
            }
        },
        value.variant());
}

}  // namespace nimbra
