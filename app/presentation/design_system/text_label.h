#pragma once

#include "presentation/design_system/typography.h"

#include <QLabel>

namespace nimbra {

enum class TextTone { primary, secondary, disabled, accent, success, warning, danger, onAccent };

// A label in one of the type roles and colour tones, following theme changes.
class TextLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TextLabel(const QString &text = {}, TextStyle style = TextStyle::body, TextTone tone = TextTone::primary,
                       QWidget *parent = nullptr);

    void setTextStyle(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);
    void setTone(TextTone tone);
    TextTone tone() const { return tone_; }
    // One line cut with an ellipsis when it does not fit (names in cards and rows);
    // the label may then shrink below its text's width.
    void setElided(bool elided);

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyColor();
    TextTone tone_;
    bool elided_ = false;
};

}  // namespace nimbra
