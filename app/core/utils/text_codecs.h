#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nimbra {

// UTF-8 that must be valid: absent on any malformed sequence instead of U+FFFD.
std::optional<QString> decodeUtf8Strict(const QByteArray &bytes);

// Standard-alphabet Base64 of UTF-8 text, decoded strictly: absent when the text is not
// Base64 (non-ASCII characters included) or the bytes are not valid UTF-8.
std::optional<QString> decodeBase64Utf8(const QString &text);

}  // namespace nimbra
