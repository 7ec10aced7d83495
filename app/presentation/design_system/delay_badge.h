#pragma once

#include "presentation/design_system/painted_button.h"
#include "presentation/design_system/ping_formatter.h"

#include <optional>

namespace nimbra {

// The selected server's delay: a pill showing the figure in its level's colour, a
// shimmer while a test runs, or a reload control when nothing was measured. It can be
// clicked to test again, except while a test runs.
class DelayBadge final : public PaintedButton {
    Q_OBJECT
public:
    explicit DelayBadge(QWidget *parent = nullptr);

    void setDelay(const std::optional<QString> &delay);
    void setTesting(bool testing);
    bool isTesting() const { return isBusy(); }
    // The home screen shrinks its content on small windows.
    void setScale(double scale);

    // What the badge shows now: the text with its unit, or "" for the reload icon.
    QString shownText() const;
    PingLevel level() const { return PingFormatter::levelOf(delay_); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshAccessibleName();

    std::optional<QString> delay_;
    double scale_ = 1.0;
};

}  // namespace nimbra
