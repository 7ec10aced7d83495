/*
 * Adapts Qt's network information to the connectivity signal. The constructor loads a reachability
 * backend when none is loaded and forwards its reachability and transport-medium changes to
 * report(). It also queues one initial report. Each report rebuilds the one-element kind list
 * through currentKinds() and emits it on changes_.
 */
#include "features/network_monitor/connectivity_service.h"

#include <QNetworkInformation>

namespace nimbra {

QtConnectivityService::QtConnectivityService() : context_(std::make_unique<QObject>()) {
    // A backend that is already loaded counts. Otherwise one with the Reachability feature is
    // requested, and failure leaves hasBackend_ false so that only the queued report runs.
    hasBackend_ = QNetworkInformation::instance() != nullptr ||
                  QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    if (QNetworkInformation *info = QNetworkInformation::instance(); hasBackend_ && info) {
        // context_ is the receiver, so these connections end when the service is destroyed and
        // never call report() on a dead object.
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, context_.get(), [this] { report(); });
        QObject::connect(info, &QNetworkInformation::transportMediumChanged, context_.get(), [this] { report(); });
    }
    QMetaObject::invokeMethod(context_.get(), [this] { report(); }, Qt::QueuedConnection);
}

QtConnectivityService::~QtConnectivityService() = default;

QList<ConnectivityKind> QtConnectivityService::currentKinds() const {
    const QNetworkInformation *info = QNetworkInformation::instance();
    if (!hasBackend_ || !info) return {ConnectivityKind::other};
    // Disconnected takes precedence over the medium. Any other reachability falls through to the
    // medium.
    if (info->reachability() == QNetworkInformation::Reachability::Disconnected) return {ConnectivityKind::none};
    switch (info->transportMedium()) {
    case QNetworkInformation::TransportMedium::Ethernet: return {ConnectivityKind::ethernet};
    case QNetworkInformation::TransportMedium::WiFi: return {ConnectivityKind::wifi};
    case QNetworkInformation::TransportMedium::Cellular: return {ConnectivityKind::mobile};
    case QNetworkInformation::TransportMedium::Bluetooth: return {ConnectivityKind::bluetooth};
    case QNetworkInformation::TransportMedium::Unknown: break;
    }
    return {ConnectivityKind::other};
}

void QtConnectivityService::report() { changes_.emit(currentKinds()); }

}  // namespace nimbra
