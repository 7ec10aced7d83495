/*
 * Strict decoders that give no value instead of replacement characters: decodeBase64Utf8 checks
 * the text is ASCII, decodes Base64 with errors aborting, and hands the bytes to decodeUtf8Strict.
 */
#include "core/utils/text_codecs.h"

#include <QStringDecoder>

namespace nimbra {

std::optional<QString> decodeUtf8Strict(const QByteArray &bytes) {
    // Stateless: a sequence cut off at the end of the bytes counts as an error rather than being
    // held for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

std::optional<QString> decodeBase64Utf8(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() > 0x7f) return std::nullopt;  // not Base64, and toLatin1 would mangle it
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return decodeUtf8Strict(*decoded);
}

}  // namespace nimbra
