#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace nimbra {

struct AppColors;

// How good a measured delay is. The order is the one the lists sort by.
enum class PingLevel { good, medium, bad, unknown };

class PingFormatter {
public:
    // The level of a delay text: unknown for none, "", "---", "—", "0", or a text that
    // (lower-cased, without "ms", trimmed) is no integer above 0; below 200 good,
    // 200 to 1000 medium, above 1000 bad.
    static PingLevel levelOf(const std::optional<QString> &text);
    // good, medium and bad take the success, warning and danger colours; unknown the
    // secondary text colour.
    static QColor colorOf(PingLevel level, const AppColors &colors);

    // True for a delay that stands for "not measured": none, "", "---", "—" or "0"
    // (trimmed). Such a delay shows a reload control instead of a figure.
    static bool isPlaceholder(const std::optional<QString> &text);
    // The delay followed by " ms", unless it already ends with "ms" in any case.
    static QString withUnit(const QString &delay);
    // The server list's delay cell: "" without a delay, "---" for "---", "—" or "0",
    // otherwise withUnit.
    static QString cellText(const std::optional<QString> &delay);
};

}  // namespace nimbra
