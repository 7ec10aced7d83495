/*
 * Builds the slide-in menu on top of Overlay. The panel is a SurfacePanel rounded on its left
 * side, holding a vertical layout. layoutPanel places it from the overlay's progress, and
 * initialFocus picks its first tab-focusable child.
 */
#include "presentation/design_system/side_drawer.h"

#include "presentation/design_system/design_tokens.h"

#include <QVBoxLayout>

#include <cmath>

namespace nimbra {

SideDrawer::SideDrawer(QWidget *host) : Overlay(host, motion::slide) {
    panel_ = new SurfacePanel(this);
    panel_->setCorners(tokens::radiusLarge, SurfacePanel::topLeft | SurfacePanel::bottomLeft);
    content_ = new QVBoxLayout(panel_);
    content_->setContentsMargins(12, 12, 12, 16);
    content_->setSpacing(2);
    setAccessibleName(tr("Menu"));
}

int SideDrawer::panelWidth() const { return std::min(tokens::drawerWidth, width()); }

void SideDrawer::layoutPanel() {
    const int w = panelWidth();
    // For example, a width of 1000, a panel of 335 and progress 0.5 put x at 832, with half the
    // panel showing.
    const int x = width() - int(std::lround(w * progress()));
    panel_->setGeometry(x, 0, w, height());
}

QRect SideDrawer::panelArea() const { return panel_->geometry(); }

QWidget *SideDrawer::initialFocus() const {
    // The first control of the menu (usually its close button).
    for (QWidget *w = panel_->nextInFocusChain(); w && w != panel_; w = w->nextInFocusChain()) {
        // Walks the focus chain until it wraps back to the panel, skipping widgets outside it.
        if (panel_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) return w;
    }
    return nullptr;
}

}  // namespace nimbra
