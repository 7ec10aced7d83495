#pragma once

#include <QFont>
#include <QString>

#include <optional>

namespace nimbra {

// The type scale: one family (Inter, shipped with the client) in five roles.
enum class TextStyle {
    display,  // the connection timer, large figures
    title,    // screen and sheet titles
    body,     // running text and row titles
    label,    // buttons, tabs, emphasised short texts
    caption,  // secondary lines, hints, badges
};

class Typography {
public:
    // Every screen's text is set at 0.92 of the nominal sizes.
    static constexpr double textScale = 0.92;

    // Loads the fonts under `assetsDir`/fonts into the application once and makes the
    // family the application's default font. Returns the family in use: "Inter", or
    // the system's sans family when the files are missing or unreadable.
    static QString loadApplicationFonts(const QString &assetsDir);

    static QString family();
    // The font of a role at the text scale; `weight` overrides the role's weight.
    static QFont font(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    // The nominal pixel size of a role before the text scale.
    static double nominalPixelSize(TextStyle style);
};

}  // namespace nimbra
