/*
 * Reduces connectivity kind lists to a single NetworkType and republishes it only when it changes.
 * The constructor subscribes to the service's signal, onConnectivity maps each list through
 * networkTypeFor, and current_ holds the last emitted type so that repeats are dropped.
 */
#include "features/network_monitor/network_monitor.h"

#include <array>
#include <utility>

namespace nimbra {

QString networkTypeName(NetworkType type) {
    switch (type) {
    case NetworkType::other: return QStringLiteral("other");
    case NetworkType::vpn: return QStringLiteral("vpn");
    case NetworkType::mobile: return QStringLiteral("mobile");
    case NetworkType::wifi: return QStringLiteral("wifi");
    case NetworkType::ethernet: return QStringLiteral("ethernet");
    }
    return {};
}

NetworkMonitor::NetworkMonitor(std::shared_ptr<AbstractConnectivityService> connectivity)
    : connectivity_(std::move(connectivity)) {
    subscription_ = connectivity_->connectivityChanges().listen(
        [this](const QList<ConnectivityKind> &kinds) { onConnectivity(kinds); });
}

NetworkType NetworkMonitor::networkTypeFor(const QList<ConnectivityKind> &kinds) {
    // Earlier entries win, so [wifi, vpn] gives vpn and an [other] entry beats everything else.
    // none and bluetooth have no entry, so [none] or [bluetooth] falls through to the final other.
    static constexpr std::array<std::pair<ConnectivityKind, NetworkType>, 5> order{{
        {ConnectivityKind::other, NetworkType::other},
        {ConnectivityKind::vpn, NetworkType::vpn},
        {ConnectivityKind::mobile, NetworkType::mobile},
        {ConnectivityKind::wifi, NetworkType::wifi},
        {ConnectivityKind::ethernet, NetworkType::ethernet},
    }};
    for (const auto &[kind, type] : order) {
        if (kinds.contains(kind)) return type;
    }
    return NetworkType::other;
}

void NetworkMonitor::onConnectivity(const QList<ConnectivityKind> &kinds) {
    const NetworkType type = networkTypeFor(kinds);
    // Reports that map to the current type emit nothing; only a change reaches listeners.
    if (current_ == type) return;
    current_ = type;
    changes_.emit(type);
}

}  // namespace nimbra
