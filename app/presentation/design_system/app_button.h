#pragma once

#include "presentation/design_system/icons.h"
#include "presentation/design_system/painted_button.h"

#include <optional>

namespace nimbra {

enum class ButtonVariant {
    primary,      // the accent fill: the one main action of a screen
    secondary,    // outlined: the alternative action
    text,         // accent text without a frame: links such as "try again"
    destructive,  // the danger fill: deleting
};

// The client's push button: rounded, full-height touch target, optional leading icon,
// and a busy state that shows a spinner in place of the label and ignores clicks.
class AppButton final : public PaintedButton {
    Q_OBJECT
public:
    explicit AppButton(const QString &text = {}, ButtonVariant variant = ButtonVariant::primary,
                       QWidget *parent = nullptr);

    void setVariant(ButtonVariant variant);
    ButtonVariant variant() const { return variant_; }
    void setLeadingIcon(std::optional<Icon> icon);
    // A smaller button (36 high) for use inside fields and bars.
    void setCompact(bool compact);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ButtonVariant variant_;
    std::optional<Icon> icon_;
    bool compact_ = false;
};

}  // namespace nimbra
