#pragma once

#include <QString>
#include <QVariant>

namespace nimbra {

// A route's name and its optional arguments (each screen reads its own argument type).
struct RouteSettings {
    QString name;
    QVariant arguments;
};

}  // namespace nimbra
