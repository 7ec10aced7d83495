#pragma once

#include "presentation/design_system/icons.h"
#include "presentation/design_system/painted_button.h"

#include <optional>

namespace nimbra {

enum class RowTone { normal, danger };

// A settings-style row: an optional icon in a tinted tile, a title, an optional
// secondary line of up to two lines, and a trailing part drawn by the subclass.
// Rows sit in cards; they paint only their hover and press states and a divider.
class ListRow : public PaintedButton {
    Q_OBJECT
public:
    explicit ListRow(const QString &title, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return text(); }
    void setSubtitle(const QString &subtitle);
    QString subtitle() const { return subtitle_; }
    void setLeadingIcon(std::optional<Icon> icon);
    void setTone(RowTone tone);
    // A hairline under the row, inset to the text, between rows of one card.
    void setShowsDivider(bool shows);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The width reserved at the right for the trailing part, and its painting.
    virtual double trailingWidth() const = 0;
    virtual void paintTrailing(QPainter &painter, const QRectF &area) = 0;

private:
    double textLeft() const;
    QRectF subtitleRect(double width) const;

    QString subtitle_;
    std::optional<Icon> icon_;
    RowTone tone_ = RowTone::normal;
    bool divider_ = false;
};

}  // namespace nimbra
