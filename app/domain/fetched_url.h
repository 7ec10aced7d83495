#pragma once

#include <QMap>
#include <QString>

namespace nimbra {

// The answer of an HTTP GET made through the tunnel.
struct FetchedUrl {
    QString body;
    QMap<QString, QString> responseHeaders;
    int statusCode = 0;
};

}  // namespace nimbra
