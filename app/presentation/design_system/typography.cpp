/*
 * Builds fonts for the text roles from one shared family, which is held in a function-local
 * static. loadApplicationFonts registers each .otf and .ttf file in the fonts folder in name
 * order, and the first family reported by a registered file becomes the family; when there is
 * none, the system's general font family is used. family() fills the slot lazily when fonts were
 * never loaded. font() combines the family, the scaled pixel size, the role's weight and, for two
 * roles, letter spacing.
 */
#include "presentation/design_system/typography.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>

namespace nimbra {

namespace {

QString &familySlot() {
    // As a function-local static, it is created on first use, so it does not depend on the order
    // in which statics are initialised.
    static QString family;
    return family;
}

QString systemSansFamily() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); }

QFont::Weight defaultWeight(TextStyle style) {
    switch (style) {
    case TextStyle::display: return QFont::Bold;
    case TextStyle::title: return QFont::DemiBold;
    case TextStyle::body: return QFont::Normal;
    case TextStyle::label: return QFont::DemiBold;
    case TextStyle::caption: return QFont::Medium;
    }
    return QFont::Normal;
}

}  // namespace

QString Typography::loadApplicationFonts(const QString &assetsDir) {
    QString loaded;
    const QDir dir(assetsDir + QStringLiteral("/fonts"));
    const QStringList files = dir.entryList({QStringLiteral("*.otf"), QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const int id = QFontDatabase::addApplicationFont(dir.filePath(file));
        // addApplicationFont returns -1 when a file cannot be loaded, and such files are skipped.
        if (id < 0) continue;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // Only the first family found is kept, but every readable file is still registered.
        if (!families.isEmpty() && loaded.isEmpty()) loaded = families.first();
    }
    familySlot() = loaded.isEmpty() ? systemSansFamily() : loaded;
    // The default font is set only when a GUI application object exists; under a plain
    // QCoreApplication the family is still recorded.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        QGuiApplication::setFont(font(TextStyle::body));
    }
    return familySlot();
}

QString Typography::family() {
    if (familySlot().isEmpty()) familySlot() = systemSansFamily();
    return familySlot();
}

double Typography::nominalPixelSize(TextStyle style) {
    switch (style) {
    case TextStyle::display: return 32;
    case TextStyle::title: return 22;
    case TextStyle::body: return 16;
    case TextStyle::label: return 15;
    case TextStyle::caption: return 13;
    }
    return 16;
}

QFont Typography::font(TextStyle style, std::optional<QFont::Weight> weight) {
    QFont f(family());
    // Sizes are rounded after scaling: body 16 × 0.92 = 14.72 → 15 px, caption 13 × 0.92 = 11.96 →
    // 12 px, display 32 × 0.92 = 29.44 → 29 px; qMax keeps at least 1 px.
    f.setPixelSize(qMax(1, qRound(nominalPixelSize(style) * textScale)));
    f.setWeight(weight.value_or(defaultWeight(style)));
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    // Display text is tightened to 98 % spacing and titles to 99 %.
    if (style == TextStyle::display) f.setLetterSpacing(QFont::PercentageSpacing, 98);
    if (style == TextStyle::title) f.setLetterSpacing(QFont::PercentageSpacing, 99);
    return f;
}

}  // namespace nimbra
