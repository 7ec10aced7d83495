/*
 * Builds the bottom sheet as a panel with rounded top corners, holding a grab handle above a
 * content column that callers fill through contentLayout(). layoutPanel sizes the panel to its
 * layout's height at the chosen width, caps that height, and places the panel so that only the
 * share given by progress() rises above the host's bottom edge. initialFocus hands focus to the
 * first tab-focusable widget inside the panel. information() assembles a ready-made sheet with a
 * title, a text and a button that closes it.
 */
#include "presentation/design_system/bottom_sheet.h"

#include "presentation/design_system/app_button.h"
#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/text_label.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace nimbra {

namespace {
// The small bar at the top of a sheet that says it can be pulled away.
class GrabHandle final : public QWidget {
public:
    explicit GrabHandle(QWidget *parent) : QWidget(parent) {
        setFixedHeight(14);
        repaintOnThemeChange(this);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColors().outline);
        // A 36 by 4 pixel bar, centred across the widget and 2 pixels below the top of its
        // 14-pixel strip.
        const QRectF bar(width() / 2.0 - 18, 2, 36, 4);
        painter.drawRoundedRect(bar, 2, 2);
    }
};
}  // namespace

BottomSheet::BottomSheet(QWidget *host) : Overlay(host, motion::slide) {
    panel_ = new SurfacePanel(this);
    panel_->setCorners(tokens::radiusSheet, SurfacePanel::topLeft | SurfacePanel::topRight);
    auto *column = new QVBoxLayout(panel_);
    column->setContentsMargins(24, 8, 24, 24);
    column->setSpacing(0);
    column->addWidget(new GrabHandle(panel_));
    column->addSpacing(10);
    // The content column is nested inside the panel's column, below the handle and a 10-pixel gap,
    // so callers' widgets never sit above the handle.
    content_ = new QVBoxLayout();
    content_->setSpacing(8);
    column->addLayout(content_);
}

void BottomSheet::layoutPanel() {
    const int w = std::min(tokens::sheetMaxWidth, width());
    QLayout *layout = panel_->layout();
    // Height-for-width is preferred so word-wrapped labels get the height they need at width w.
    // For example, in a 600-pixel-high window, a 300-pixel panel at progress 0.5 shows 150 pixels
    // at y = 450.
    int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
    h = std::min(h, int(height() * 0.9));
    const int visible = int(std::lround(h * progress()));
    panel_->setGeometry((width() - w) / 2, height() - visible, w, h);
}

QRect BottomSheet::panelArea() const { return panel_->geometry(); }

QWidget *BottomSheet::initialFocus() const {
    // The walk starts after the panel and stops on returning to it or on null. The ancestor check
    // skips chain members outside the panel, and nullptr means nothing inside takes focus.
    for (QWidget *w = panel_->nextInFocusChain(); w && w != panel_; w = w->nextInFocusChain()) {
        if (panel_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) return w;
    }
    return nullptr;
}

BottomSheet *BottomSheet::information(QWidget *host, const QString &title, const QString &text, const QString &buttonText) {
    auto *sheet = new BottomSheet(host);
    auto *titleLabel = new TextLabel(title, TextStyle::title, TextTone::primary, sheet->panel());
    titleLabel->setWordWrap(true);
    auto *textLabel = new TextLabel(text, TextStyle::body, TextTone::secondary, sheet->panel());
    textLabel->setWordWrap(true);
    auto *button = new AppButton(buttonText, ButtonVariant::primary, sheet->panel());
    // The connection has the sheet as its context, so it goes away together with the sheet.
    QObject::connect(button, &QAbstractButton::clicked, sheet, &BottomSheet::close);
    sheet->contentLayout()->addWidget(titleLabel);
    sheet->contentLayout()->addWidget(textLabel);
    sheet->contentLayout()->addSpacing(16);
    sheet->contentLayout()->addWidget(button);
    sheet->setAccessibleName(title);
    return sheet;
}

}  // namespace nimbra
