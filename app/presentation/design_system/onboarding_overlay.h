#pragma once

#include "presentation/design_system/overlay.h"

#include <QPointer>

namespace nimbra {

class AppButton;
class TextLabel;

enum class TooltipAlignment { start, center };

// The onboarding tour's layer: the window is dimmed except for a lit cut-out around
// the target widget, and a bubble with an arrow explains it, with "next" and "skip".
// Esc counts as skip; a click on the dimmed part does nothing.
class OnboardingOverlay final : public Overlay {
    Q_OBJECT
public:
    explicit OnboardingOverlay(QWidget *host);

    // Points at `target`; `index` of `count` fills the step dots.
    void setStep(QWidget *target, const QString &title, const QString &description, TooltipAlignment alignment,
                 int index, int count);
    void setActionTexts(const QString &next, const QString &skip);
    QWidget *target() const { return target_; }
    // Where the cut-out and the bubble are, in overlay coordinates.
    QRectF highlightRect() const;
    QRect bubbleRect() const;

Q_SIGNALS:
    void nextRequested();
    void skipRequested();

protected:
    void layoutPanel() override;
    QRect panelArea() const override;
    QWidget *initialFocus() const override;
    void dismiss() override;
    void paintScrim(QPainter &painter) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class StepDots;
    SurfacePanel *bubble_;
    StepDots *dots_;
    TextLabel *title_;
    TextLabel *description_;
    AppButton *next_;
    AppButton *skip_;
    QPointer<QWidget> target_;
    TooltipAlignment alignment_ = TooltipAlignment::start;
    bool below_ = true;
};

}  // namespace nimbra
