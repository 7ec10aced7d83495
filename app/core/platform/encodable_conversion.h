#pragma once

#include "platform_codec/encodable_value.h"

#include <QVariant>

namespace nimbra {

// QVariant <-> channel values. Null is an invalid QVariant; texts are QString, byte arrays
// QByteArray, lists QVariantList and maps QVariantMap (whose keys are texts: a map from
// the host with other keys gets their text form). Integers that fit take 32 bits.
host::EncodableValue toEncodable(const QVariant &value);
QVariant fromEncodable(const host::EncodableValue &value);

}  // namespace nimbra
