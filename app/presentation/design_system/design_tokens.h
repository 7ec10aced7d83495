#pragma once

// The measures the shared widgets are built from (logical pixels), so that screens
// made of them line up.
namespace nimbra::tokens {

// Spacing on a 4-pixel grid.
constexpr int space2 = 2;
constexpr int space4 = 4;
constexpr int space8 = 8;
constexpr int space12 = 12;
constexpr int space16 = 16;
constexpr int space20 = 20;
constexpr int space24 = 24;
constexpr int space32 = 32;

// Corner radii.
constexpr double radiusSmall = 8;
constexpr double radiusMedium = 14;  // buttons, fields, rows
constexpr double radiusLarge = 20;   // cards, dialogs
constexpr double radiusSheet = 24;   // top corners of bottom sheets

// Control heights.
constexpr int buttonHeight = 52;
constexpr int fieldHeight = 52;
constexpr int rowHeight = 60;
constexpr int iconButtonSize = 40;
constexpr int iconSize = 22;

// Focus rings: drawn this far outside a control, this thick.
constexpr double focusRingGap = 2;
constexpr double focusRingWidth = 2;
// Controls whose ring is drawn outside their shape (buttons, fields) keep this much
// room around the shape inside their own bounds, so that layouts never clip the ring.
constexpr int focusMargin = 4;

// Overlays.
constexpr int drawerWidth = 335;
constexpr int sheetMaxWidth = 560;
constexpr int dialogMaxWidth = 400;
constexpr int toastMaxWidth = 440;
constexpr int toastTopMargin = 16;

// The connect button's full size, before the home screen scales it down.
constexpr int connectButtonSize = 180;

}  // namespace nimbra::tokens
