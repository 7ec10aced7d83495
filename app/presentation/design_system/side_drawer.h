#pragma once

#include "presentation/design_system/overlay.h"

class QVBoxLayout;

namespace nimbra {

// The side menu: a panel 335 pixels wide (never wider than the window) that slides
// in from the right edge over a scrim. Esc, a click on the scrim or close() shut it.
class SideDrawer final : public Overlay {
    Q_OBJECT
public:
    explicit SideDrawer(QWidget *host);

    // The panel's content, laid out top to bottom (the caller adds rows and headers).
    QVBoxLayout *contentLayout() const { return content_; }
    SurfacePanel *panel() const { return panel_; }
    int panelWidth() const;

protected:
    void layoutPanel() override;
    QRect panelArea() const override;
    QWidget *initialFocus() const override;

private:
    SurfacePanel *panel_;
    QVBoxLayout *content_;
};

}  // namespace nimbra
