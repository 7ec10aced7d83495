#pragma once

#include <QWidget>

namespace nimbra {

class TextLabel;

// A hairline on each side of a short word ("or"), between two ways of doing one thing.
class OrDivider final : public QWidget {
    Q_OBJECT
public:
    explicit OrDivider(const QString &text, QWidget *parent = nullptr);

    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TextLabel *label_;
};

}  // namespace nimbra
