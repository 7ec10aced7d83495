#pragma once

#include "presentation/design_system/list_row.h"

namespace nimbra {

// A row with a switch at its end; a click anywhere on the row flips it, and screen
// readers see one checkable control named by the title.
class SwitchRow final : public ListRow {
    Q_OBJECT
public:
    explicit SwitchRow(const QString &title, QWidget *parent = nullptr);
    double switchPosition() const { return position_.value(); }

protected:
    double trailingWidth() const override;
    void paintTrailing(QPainter &painter, const QRectF &area) override;

private:
    Animation position_;
};

}  // namespace nimbra
