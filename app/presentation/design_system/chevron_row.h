#pragma once

#include "presentation/design_system/list_row.h"

namespace nimbra {

// A row that leads somewhere: an optional current value, then a chevron.
class ChevronRow final : public ListRow {
    Q_OBJECT
public:
    explicit ChevronRow(const QString &title, QWidget *parent = nullptr);

    void setValue(const QString &value);
    QString value() const { return value_; }
    // Menu items that act in place (delete, support) show no chevron.
    void setShowsChevron(bool shows);
    // A check mark in place of the chevron: the chosen option of a picker.
    void setMarked(bool marked);
    bool isMarked() const { return marked_; }

protected:
    double trailingWidth() const override;
    void paintTrailing(QPainter &painter, const QRectF &area) override;

private:
    QString value_;
    bool chevron_ = true;
    bool marked_ = false;
};

}  // namespace nimbra
