/*
 * Tests how the network monitor reduces a list of connectivity kinds to one network type and
 * republishes it. A scripted service stands in for the platform's connectivity reports and lets a
 * test push lists through its signal by hand. The monitor listens to that signal, keeps the
 * current type and publishes only when the type differs from the last one. The last test uses the
 * Qt-backed service to check that a monitor created after the service still receives the service's
 * first report.
 */
#include "features/network_monitor/connectivity_service.h"
#include "features/network_monitor/network_monitor.h"
#include "test_support.h"

using namespace nimbra;
using K = ConnectivityKind;

namespace {

class ScriptedConnectivity final : public AbstractConnectivityService {
public:
    Signal<QList<ConnectivityKind>> changes;
    Signal<QList<ConnectivityKind>> &connectivityChanges() override { return changes; }
};

}  // namespace

TEST(NetworkMonitor, TheFirstKindInPriorityOrderDecides) {
    // Read together, the cases give the order other, vpn, mobile, wifi, ethernet: {vpn, other}
    // yields other. An empty list, or kinds with no type of their own (none, bluetooth), also fall
    // back to other.
    const std::pair<QList<K>, NetworkType> cases[] = {
        {{}, NetworkType::other},
        {{K::ethernet}, NetworkType::ethernet},
        {{K::wifi, K::ethernet}, NetworkType::wifi},
        {{K::ethernet, K::mobile, K::wifi}, NetworkType::mobile},
        {{K::wifi, K::vpn}, NetworkType::vpn},
        {{K::vpn, K::other}, NetworkType::other},
        {{K::none}, NetworkType::other},
        {{K::bluetooth}, NetworkType::other},
    };
    for (const auto &[kinds, type] : cases) {
        EXPECT_EQ(networkTypeName(NetworkMonitor::networkTypeFor(kinds)), networkTypeName(type)) << kinds.size();
    }
}

TEST(NetworkMonitor, PublishesOnlyChanges) {
    auto connectivity = std::make_shared<ScriptedConnectivity>();
    NetworkMonitor monitor(connectivity);
    QStringList published;
    auto sub = monitor.networkTypeChanges().listen([&](NetworkType t) { published << networkTypeName(t); });
    EXPECT_EQ(monitor.currentNetworkType(), std::nullopt);
    // Seven reports yield four publications. Wifi is published. Wifi with ethernet stays wifi.
    // Ethernet is published and its repeat is dropped. Empty becomes other, none is still other,
    // and vpn is published.
    for (const QList<K> &kinds : {QList<K>{K::wifi}, QList<K>{K::wifi, K::ethernet}, QList<K>{K::ethernet},
                                  QList<K>{K::ethernet}, QList<K>{}, QList<K>{K::none}, QList<K>{K::vpn}}) {
        connectivity->changes.emit(kinds);
    }
    EXPECT_EQ(published, (QStringList{"wifi", "ethernet", "other", "vpn"}));
    EXPECT_EQ(monitor.currentNetworkType(), NetworkType::vpn);
}

TEST(NetworkMonitor, TheQtServiceReportsOnceAfterCreation) {
    auto service = std::make_shared<QtConnectivityService>();
    QList<QList<K>> reports;
    auto sub = service->connectivityChanges().listen([&](const QList<K> &kinds) { reports << kinds; });
    NetworkMonitor monitor(service);  // listens after creation and still gets the first report
    test::processEvents();
    ASSERT_EQ(reports.size(), 1);
    ASSERT_EQ(reports.first().size(), 1);
    EXPECT_TRUE(monitor.currentNetworkType().has_value());
    // Without a backend the service reports the single kind other. With a backend the kind depends
    // on the machine, so only the report count and the presence of a type are checked.
    if (!service->hasBackend()) {
        EXPECT_EQ(reports.first(), QList<K>{K::other});
        EXPECT_EQ(monitor.currentNetworkType(), NetworkType::other);
    }
}
