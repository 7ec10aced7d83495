#pragma once

#include <QWidget>

namespace nimbra {

// The top bar of the code-entry and activation screens: the application icon and name.
class AuthTopBar final : public QWidget {
    Q_OBJECT
public:
    explicit AuthTopBar(const QString &title, QWidget *parent = nullptr);
};

}  // namespace nimbra
