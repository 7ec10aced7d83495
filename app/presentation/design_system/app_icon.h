#pragma once

#include <QWidget>

namespace nimbra {

// The application icon, in its light- or dark-theme variant as the theme asks.
class AppIcon final : public QWidget {
    Q_OBJECT
public:
    explicit AppIcon(int size = 32, QWidget *parent = nullptr);
    void setIconSize(int size);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int size_;
};

}  // namespace nimbra
