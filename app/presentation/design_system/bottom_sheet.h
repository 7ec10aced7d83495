#pragma once

#include "presentation/design_system/overlay.h"

class QVBoxLayout;

namespace nimbra {

// A sheet that slides up from the bottom edge over a scrim, with a grab handle; as
// wide as the window up to 560 pixels, centred, and as tall as its content (at most
// 90 % of the window). Information sheets and pickers (the sort options) use it.
class BottomSheet : public Overlay {
    Q_OBJECT
public:
    explicit BottomSheet(QWidget *host);

    QVBoxLayout *contentLayout() const { return content_; }
    SurfacePanel *panel() const { return panel_; }

    // A sheet with a title, a text and one button that closes it.
    static BottomSheet *information(QWidget *host, const QString &title, const QString &text, const QString &buttonText);

protected:
    void layoutPanel() override;
    QRect panelArea() const override;
    QWidget *initialFocus() const override;

private:
    SurfacePanel *panel_;
    QVBoxLayout *content_;
};

}  // namespace nimbra
