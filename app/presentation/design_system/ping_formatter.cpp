/*
 * Turns delay strings from the server list into a quality level, a colour and display text. Each
 * entry point first treats missing, blank, dash or zero values as not measured, before any number
 * is parsed.
 */
#include "presentation/design_system/ping_formatter.h"

#include "presentation/theme/app_theme.h"

namespace nimbra {

namespace {
const QString emDash = QString(QChar(0x2014));

bool isNotMeasured(const QString &trimmed) {
    // Expects text that is already trimmed; every caller trims before calling.
    return trimmed.isEmpty() || trimmed == QStringLiteral("---") || trimmed == emDash || trimmed == QStringLiteral("0");
}
}  // namespace

PingLevel PingFormatter::levelOf(const std::optional<QString> &text) {
    if (!text) return PingLevel::unknown;
    const QString trimmed = text->trimmed();
    if (isNotMeasured(trimmed)) return PingLevel::unknown;
    // Removes every "ms" in the text, so "150 ms" and "150MS" both become "150".
    const QString digits = trimmed.toLower().remove(QStringLiteral("ms")).trimmed();
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok);
    // Non-numeric text such as "timeout", or a negative value, falls back to unknown.
    if (!ok || value <= 0) return PingLevel::unknown;
    // For example, 199 is good, 200 and 1000 are medium, and 1001 is bad.
    if (value < 200) return PingLevel::good;
    if (value <= 1000) return PingLevel::medium;
    return PingLevel::bad;
}

QColor PingFormatter::colorOf(PingLevel level, const AppColors &colors) {
    switch (level) {
    case PingLevel::good: return colors.success;
    case PingLevel::medium: return colors.warning;
    case PingLevel::bad: return colors.danger;
    case PingLevel::unknown: return colors.textSecondary;
    }
    // Reached only for a value outside the enum.
    return colors.textSecondary;
}

bool PingFormatter::isPlaceholder(const std::optional<QString> &text) {
    return !text || isNotMeasured(text->trimmed());
}

QString PingFormatter::withUnit(const QString &delay) {
    const QString trimmed = delay.trimmed();
    // The trimmed text is checked and returned, so "80ms " comes back as "80ms" without a second
    // unit.
    if (trimmed.endsWith(QStringLiteral("ms"), Qt::CaseInsensitive)) return trimmed;
    return trimmed + QStringLiteral(" ms");
}

QString PingFormatter::cellText(const std::optional<QString> &delay) {
    // Blank text gives an empty cell, distinct from the "---" shown for placeholders.
    if (!delay || delay->trimmed().isEmpty()) return QString();
    if (isNotMeasured(delay->trimmed())) return QStringLiteral("---");
    return withUnit(*delay);
}

}  // namespace nimbra
