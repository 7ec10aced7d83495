/*
 * Table-driven checks of PingFormatter: how a delay text maps to a PingLevel, which colour each
 * level takes in the light and dark themes, the text of the server list's delay cell, and whether
 * the delay badge shows a reload placeholder instead of a figure.
 */
#include "presentation/design_system/ping_formatter.h"
#include "presentation/theme/app_theme.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {
// A single em dash, one of the texts that count as no measurement.
const QString emDash = QString(QChar(0x2014));
}

TEST(PingFormatter, LevelsFollowTheThresholds) {
    struct Case {
        std::optional<QString> text;
        PingLevel level;
    };
    // Only whole numbers count, with an optional "ms" in any case and surrounding spaces. 1 to 199
    // is good, 200 to 1000 is medium and anything above 1000 is bad. Zero, negatives, decimals,
    // words and dashes are unknown, and a figure too large for 32 bits is still bad.
    const Case cases[] = {
        {std::nullopt, PingLevel::unknown},
        {QString(), PingLevel::unknown},
        {QStringLiteral("---"), PingLevel::unknown},
        {emDash, PingLevel::unknown},
        {QStringLiteral("0"), PingLevel::unknown},
        {QStringLiteral(" 0 "), PingLevel::unknown},
        {QStringLiteral("0ms"), PingLevel::unknown},
        {QStringLiteral("-5"), PingLevel::unknown},
        {QStringLiteral("timeout"), PingLevel::unknown},
        {QStringLiteral("85.5"), PingLevel::unknown},
        {QStringLiteral("1"), PingLevel::good},
        {QStringLiteral("85"), PingLevel::good},
        {QStringLiteral(" 85 ms "), PingLevel::good},
        {QStringLiteral("85MS"), PingLevel::good},
        {QStringLiteral("199"), PingLevel::good},
        {QStringLiteral("200"), PingLevel::medium},
        {QStringLiteral("1000ms"), PingLevel::medium},
        {QStringLiteral("1001"), PingLevel::bad},
        {QStringLiteral("99999999999"), PingLevel::bad},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PingFormatter::levelOf(c.text), c.level) << (c.text ? c.text->toStdString() : "(none)");
    }
}

TEST(PingFormatter, LightThemeColoursOfTheLevels) {
    const AppColors light = AppColors::light();
    EXPECT_EQ(PingFormatter::colorOf(PingLevel::good, light), QColor::fromRgba(0xFF389B3D));
    EXPECT_EQ(PingFormatter::colorOf(PingLevel::medium, light), QColor::fromRgba(0xFFEB9A20));
    EXPECT_EQ(PingFormatter::colorOf(PingLevel::bad, light), QColor::fromRgba(0xFFC62828));
    // Unknown uses the theme's secondary text colour, in both themes, rather than a level colour.
    EXPECT_EQ(PingFormatter::colorOf(PingLevel::unknown, light), light.textSecondary);
    const AppColors dark = AppColors::dark();
    EXPECT_EQ(PingFormatter::colorOf(PingLevel::unknown, dark), dark.textSecondary);
    EXPECT_NE(PingFormatter::colorOf(PingLevel::good, dark), PingFormatter::colorOf(PingLevel::bad, dark));
}

TEST(PingFormatter, UnitAndCellTexts) {
    struct Case {
        std::optional<QString> delay;
        QString cell;     // the server list's delay cell
        bool placeholder; // the badge shows a reload control
    };
    // A bare number gains " ms", and a figure that already ends in ms keeps its own spelling.
    // Dashes and zero become "---", and a missing or empty delay gives an empty cell. Any other
    // text, such as "n/a", also gets " ms" and is not a placeholder.
    const Case cases[] = {
        {std::nullopt, QString(), true},
        {QString(), QString(), true},
        {QStringLiteral("---"), QStringLiteral("---"), true},
        {emDash, QStringLiteral("---"), true},
        {QStringLiteral("0"), QStringLiteral("---"), true},
        {QStringLiteral("85"), QStringLiteral("85 ms"), false},
        {QStringLiteral("85ms"), QStringLiteral("85ms"), false},
        {QStringLiteral("85 MS"), QStringLiteral("85 MS"), false},
        {QStringLiteral("120Ms"), QStringLiteral("120Ms"), false},
        {QStringLiteral("n/a"), QStringLiteral("n/a ms"), false},
    };
    for (const auto &c : cases) {
        const std::string name = c.delay ? c.delay->toStdString() : "(none)";
        EXPECT_EQ(PingFormatter::cellText(c.delay), c.cell) << name;
        EXPECT_EQ(PingFormatter::isPlaceholder(c.delay), c.placeholder) << name;
    }
}
