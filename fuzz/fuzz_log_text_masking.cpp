// Log texts hold what servers, subscriptions and the network sent: masking one before it
// leaves the machine must end, without a crash or a runaway pattern, with no UUID left
// and no trace of the known secret. The input's first line is the known secret, the rest
// the text.
#include "core/logger/log_text_masking.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype newline = input.indexOf(QLatin1Char('\n'));
    const QString secret = newline < 0 ? QString() : input.left(newline);
    const QString text = newline < 0 ? input : input.mid(newline + 1);

    const QString masked = nimbra::LogTextMasker({secret}).mask(text);

    static const QRegularExpression uuid(
        QStringLiteral("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"));
    if (uuid.match(masked).hasMatch()) std::abort();
    // Masks are made of '*': a secret of letters and digits cannot be pieced together again.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]+$"));
    if (secret.size() >= nimbra::LogTextMasker::kMinKnownSecretLength && plain.match(secret).hasMatch() &&
        masked.contains(secret, Qt::CaseInsensitive)) {
        std::abort();
    }
    return 0;
}
