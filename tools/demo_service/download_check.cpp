/*
 * Runs the fetch command. It downloads one /download URL, through an HTTP proxy when one is given,
 * and checks every byte against downloadPatternByte as data arrives. It then prints the size, time
 * and speed. The exit code is 2 for bad usage, 1 for a failed or damaged download and 0 when the
 * body is intact.
 */
#include "download_check.h"

#include "demo_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTextStream>
#include <QUrl>
#include <QUrlQuery>

namespace nimbra::demo {

int runDownloadCheck(const QStringList &arguments) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    QString address;
    QString proxy;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // The last argument that is neither --proxy nor its value becomes the address.
        if (arguments[i] == QLatin1String("--proxy") && i + 1 < arguments.size()) proxy = arguments[++i];
        else address = arguments[i];
    }
    const QUrl url(address);
    bool ok = false;
    // The expected size is the URL's own bytes= value; without it, the usage text is printed.
    const qint64 expected = QUrlQuery(url).queryItemValue(QStringLiteral("bytes")).toLongLong(&ok);
    if (!url.isValid() || !ok) {
        err << "usage: demo_service fetch http://127.0.0.1:PORT/download?bytes=N [--proxy http://HOST:PORT]\n";
        return 2;
    }
    QNetworkAccessManager manager;
    if (!proxy.isEmpty()) {
        const QUrl proxyUrl(proxy);
        // A proxy URL without a port uses 8080. Without --proxy, any system proxy is bypassed.
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), quint16(proxyUrl.port(8080))));
    } else {
        manager.setProxy(QNetworkProxy::NoProxy);
    }
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    qint64 received = 0;
    qint64 firstBad = -1;
    // Checked as it arrives: a 50 MB body never sits in memory.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray piece = reply->readAll();
        for (qsizetype i = 0; i < piece.size() && firstBad < 0; ++i) {
            // Positions are absolute: received is the count before this piece, so a wrong byte is
            // reported at its offset in the whole body. After the first bad byte, comparison stops
            // but counting goes on.
            if (piece[i] != downloadPatternByte(received + i)) firstBad = received + i;
        }
        received += piece.size();
    });
    QObject::connect(reply, &QNetworkReply::finished, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    // The one-microsecond floor keeps the speed division finite.
    const double seconds = std::max(1e-6, double(clock.nsecsElapsed()) / 1e9);
    if (reply->error() != QNetworkReply::NoError) {
        err << "download failed: " << reply->errorString() << '\n';
        return 1;
    }
    // For example, 20000000 bytes in 2.00 s is about 19.07 MiB, printed as 9.5 MiB/s.
    const double mib = double(received) / (1024.0 * 1024.0);
    out << "downloaded " << received << " bytes in " << QString::number(seconds, 'f', 2) << " s ("
        << QString::number(mib / seconds, 'f', 1) << " MiB/s)";
    if (received != expected || firstBad >= 0) {
        out << ": NOT intact (" << (firstBad >= 0 ? QStringLiteral("wrong byte at %1").arg(firstBad)
                                                   : QStringLiteral("expected %1 bytes").arg(expected))
            << ")\n";
        return 1;
    }
    out << ", every byte as sent\n";
    return 0;
}

}  // namespace nimbra::demo
