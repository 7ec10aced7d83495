/*
 * Runs the nimbractl commands against services taken from a ServiceRegistry. runCtlCommand matches
 * the first argument and, where one is needed, the argument count, then awaits one coroutine per
 * command. Each command writes results to out and errors to err, and returns a CtlExit code. A
 * std::exception thrown by any command becomes one error line and kExitError, and an unmatched
 * command prints the usage and returns kExitUsage. connect installs SIGINT and SIGTERM handlers
 * that set a file-level atomic flag, which its wait loop polls every 100 ms.
 */
#include "ctl_commands.h"

#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "domain/json.h"
#include "core/utils/utils.h"
#include "features/auth/activation_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "core/async/scheduler.h"
#include "domain/connection_events.h"
#include "domain/ping_result.h"
#include "features/timer/timer_events.h"
#include "features/singbox/singbox_service.h"
#include "features/vpn_config/vpn_config_helpers.h"
#include "features/vpn_connection/vpn_manager.h"
#include "features/vpn_config/vpn_config_repository.h"

#include <QDateTime>
#include <QFileInfo>

#include <atomic>
#include <csignal>

namespace nimbra {

// runCtlCommand prints this to err when no command or argument count matches; the caller then gets
// kExitUsage.
QString ctlUsage() {
    return QStringLiteral(
        "usage: nimbractl [--data-dir DIR] <command>\n"
        "  link CODE_OR_URL           link the account; exit 0 when active, 3 when inactive or rejected\n"
        "  status [--json]            account status, expiry, traffic and announcement\n"
        "  servers [--refresh] [--json]  the server list\n"
        "  select ID                  choose the server\n"
        "  favorite ID | unfavorite ID\n"
        "  unlink                     forget the subscription\n"
        "  config [--json] [--reveal] the core configuration connect would start, secrets masked\n"
        "  ping [--json]              delay test of every server, results as they arrive\n"
        "  connect                    connect to the selected server until Ctrl-C or SIGTERM\n"
        "  logs                       the core's log (singbox.log in the data folder)\n"
        "                             unless --reveal; --json prints only the configuration\n"
        "  version | data-dir\n");
}

namespace {

// Writes dumpJson's text, ending with a newline, so each JSON result takes one line.
void print(QTextStream &out, const Json &json) { out << dumpJson(json) << '\n'; }

// saveSubscriptionAndNotify reports whether the account is active. The outcome maps to exit codes:
// active gives kExitOk, and anything else gives kExitInactive after the saved URL is cleared.
QCoro::Task<int> link(ServiceRegistry &r, const QString &code, QTextStream &out) {
    auto logger = r.get<Logger>();
    auto repository = r.get<AbstractSubscriptionRepository>();
    const bool active = co_await ActivationBloc::saveSubscriptionAndNotify(
        code, logger, repository, r.get<AbstractSubscriptionUseCase>(), r.get<EventBus>());
    if (!active) {
        // As on the activation screen: an account that is not active is not kept.
        co_await repository->setSubscriptionUrl(QString());
        // The input is validated only after the save has failed. Input that fails validation is
        // reported as rejected, and valid input as inactive.
        const bool rejected = !ActivationBloc::isValidSubscriptionInput(code);
        out << (rejected ? "rejected: the address does not belong to the service\n" : "inactive\n");
        // A last error code is shown only for valid but inactive input, and only when the use case
        // recorded a failed check; "unknown" stands in for a missing code.
        if (!rejected && SubscriptionUseCase::lastCheckFailed())
            out << "last error: " << SubscriptionUseCase::lastErrorCode().value_or(QStringLiteral("unknown")) << '\n';
        co_return kExitInactive;
    }
    out << "active\n";
    co_return kExitOk;
}

// Reads everything first and then prints it either as one JSON object or as text lines. It always
// returns kExitOk, even when nothing is linked.
QCoro::Task<int> status(ServiceRegistry &r, bool json, QTextStream &out) {
    auto prefs = r.get<Preferences>();
    auto useCase = r.get<AbstractSubscriptionUseCase>();
    const std::optional<QString> url = co_await prefs->subscriptionUrl();
    // A stored but empty URL counts as unlinked, so isSubscribed and getExpireDate are not asked
    // in that case.
    const bool linked = url && !url->isEmpty();
    const bool active = linked ? co_await useCase->isSubscribed() : false;
    // The expiry timestamp comes from preferences whether or not an account is linked, so JSON
    // output can show an expire value with linked false.
    const std::optional<qint64> expire = co_await prefs->subscriptionExpireTimestamp();
    const std::optional<QDateTime> expireDate = linked ? co_await useCase->getExpireDate() : std::nullopt;
    const TrafficInfo traffic = co_await useCase->getCachedTrafficInfo();
    const std::optional<QString> announce = co_await useCase->getCachedAnnounce();
    std::optional<qint64> daysLeft;
    // An expiry of 0 means unlimited and gets no daysLeft. Otherwise the remaining seconds are
    // divided by 86400, truncating, and negatives are clamped. For example, 200000 s left gives 2
    // days, and an expiry in the past gives 0.
    if (expire && *expire > 0) {
        daysLeft = std::max<qint64>(0, (*expire - QDateTime::currentSecsSinceEpoch()) / 86400);
    }
    if (json) {
        Json o = Json::object();
        o["linked"] = linked;
        o["active"] = active;
        o["expire"] = expire ? Json(*expire) : Json(nullptr);
        o["expireDate"] = expireDate ? Json(toUtf8(expireDate->toString(Qt::ISODate))) : Json(nullptr);
        o["unlimited"] = expire && *expire == 0;
        o["daysLeft"] = daysLeft ? Json(*daysLeft) : Json(nullptr);
        o["trafficUsed"] = traffic.trafficUsed ? Json(*traffic.trafficUsed) : Json(nullptr);
        o["trafficLimit"] = traffic.trafficLimit ? Json(*traffic.trafficLimit) : Json(nullptr);
        o["announce"] = announce ? Json(toUtf8(*announce)) : Json(nullptr);
        // lastErrorCode is null unless the last check failed; a failure without a code gives an
        // empty string.
        o["lastErrorCode"] = SubscriptionUseCase::lastCheckFailed()
                                 ? Json(toUtf8(SubscriptionUseCase::lastErrorCode().value_or(QString())))
                                 : Json(nullptr);
        print(out, o);
        co_return kExitOk;
    }
    out << "linked: " << (linked ? "yes" : "no") << '\n';
    // An unlinked account prints only "linked: no".
    if (!linked) co_return kExitOk;
    out << "active: " << (active ? "yes" : "no") << '\n';
    if (SubscriptionUseCase::lastCheckFailed())
        out << "check failed: " << SubscriptionUseCase::lastErrorCode().value_or(QString()) << '\n';
    if (expire && *expire == 0) out << "expires: never\n";
    else if (expireDate) out << "expires: " << expireDate->toString(Qt::ISODate) << " (" << daysLeft.value_or(0) << " days left)\n";
    if (traffic.trafficUsed && traffic.trafficLimit)
        out << "traffic: " << *traffic.trafficUsed << " of " << *traffic.trafficLimit << " bytes used\n";
    if (announce && !announce->isEmpty()) out << "announcement: " << *announce << '\n';
    co_return kExitOk;
}

// Servers are identified by ip(). The selected server is marked by comparing IPs, so any servers
// sharing an IP would all show as selected.
QCoro::Task<int> servers(ServiceRegistry &r, bool refresh, bool json, QTextStream &out) {
    auto repository = r.get<AbstractServersRepository>();
    const QList<VpnConfiguration> list = co_await repository->getServers(refresh);
    const std::optional<VpnConfiguration> selected = co_await repository->getSelectedServer();
    const QString selectedId = selected ? selected->ip() : QString();
    if (json) {
        Json array = Json::array();
        for (const auto &server : list) {
            Json o = server.toJson();
            // The tag comes from the first configuration's URL, or from an empty string when the
            // server has none.
            const QString url = server.user.configurations.isEmpty() ? QString() : server.user.configurations.first().url;
            o["tag"] = toUtf8(Utils::extractTagFromUrl(url));
            o["selected"] = server.ip() == selectedId;
            array.push_back(std::move(o));
        }
        print(out, array);
        co_return kExitOk;
    }
    for (const auto &server : list) {
        out << (server.ip() == selectedId ? "* " : "  ") << server.ip() << "  " << server.user.region.countryCode << "  "
            << server.user.title << (server.user.isFavorite ? "  ★" : "") << '\n';
    }
    // The "no servers" line appears only in text mode; JSON prints an empty array.
    if (list.isEmpty()) out << "no servers\n";
    co_return kExitOk;
}

// The id is checked against the list without a refresh before it is stored. An unknown id leaves
// the preference untouched and gives kExitError.
QCoro::Task<int> select(ServiceRegistry &r, const QString &id, QTextStream &out, QTextStream &err) {
    const QList<VpnConfiguration> list = co_await r.get<AbstractServersRepository>()->getServers(false);
    bool known = false;
    for (const auto &server : list) known = known || server.ip() == id;
    if (!known) {
        err << "nimbractl: no server with id " << id << '\n';
        co_return kExitError;
    }
    co_await r.get<Preferences>()->setCurrentServerId(id);
    out << "selected " << id << '\n';
    co_return kExitOk;
}

// The selected server's URL decides which form is printed: a complete configuration loaded as JSON
// text, or a compact one built from share links.
QCoro::Task<int> config(ServiceRegistry &r, bool json, bool reveal, QTextStream &out, QTextStream &err) {
    auto repository = r.get<AbstractVpnConfigRepository>();
    const auto url = co_await repository->getSelectedServerConfigUrl();
    if (!url) {
        err << "nimbractl: no server selected\n";
        co_return kExitError;
    }
    Json configuration;
    QString summary;
    if (isCompleteConfiguration(*url)) {
        const auto text = co_await repository->loadFullJsonConfig();
        if (!text) {
            err << "nimbractl: Failed to load full JSON config from subscription\n";
            co_return kExitError;
        }
        configuration = parseJson(*text);
        // Missing keys count through empty defaults. For example, a configuration without "dns"
        // reports 0 DNS servers.
        summary = QStringLiteral("full configuration: %1 outbound(s), %2 route rule(s), %3 DNS server(s)")
                      .arg(configuration.value("outbounds", Json::array()).size())
                      .arg(configuration.value("route", Json::object()).value("rules", Json::array()).size())
                      .arg(configuration.value("dns", Json::object()).value("servers", Json::array()).size());
    } else {
        configuration = (co_await repository->loadConfig()).toJson();
        summary = QStringLiteral("compact configuration: %1 server link(s)").arg(configuration["outboundsLinks"].size());
    }
    // Masking happens after the summary is built, so the counts describe the unmasked
    // configuration.
    if (!reveal) configuration = maskedConfigForLog(configuration);
    // --json removes only the summary line; the configuration itself is printed in both modes.
    if (!json) out << summary << (reveal ? QString() : QStringLiteral(" (secrets masked; --reveal shows them)")) << '\n';
    out << QString::fromStdString(configuration.dump(2)) << '\n';
    co_return kExitOk;
}

// Shared between the signal handler and connect's wait loop. It is atomic because the handler may
// run between any two steps of the loop.
std::atomic<bool> stopRequested{false};
// Given C linkage to match the handler type that std::signal expects; its only action is to set
// the flag.
extern "C" void requestStop(int) { stopRequested = true; }

// Waits, polling a flag that the signal handler sets, until Ctrl-C or SIGTERM.
void watchInterrupts() {
    // The flag is cleared before the handlers are installed, so a stop left over from earlier does
    // not end the new wait at once.
    stopRequested = false;
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
}

// A failed test comes back as a delay that sorts last; it reads "unreachable", never "0 ms".
QString delayText(const PingResult &result) {
    // Otherwise the delay string is followed by " ms" and the method in parentheses. For example,
    // delay "120" gives "120 ms (" plus the method plus ")".
    if (pingDelaySortValue(result.delay) == 999999) return QStringLiteral("unreachable");
    return result.delay + QStringLiteral(" ms (") + result.method + QLatin1Char(')');
}

// Only SingboxService is initialised; the servers are listed without a refresh, and an empty list
// ends with kExitOk before any test starts.
QCoro::Task<int> ping(ServiceRegistry &r, bool json, QTextStream &out) {
    auto vpn = r.get<AbstractVpnManager>();
    // Only the core: the desktop's proxy is connect's business (a window may be connected).
    co_await r.get<SingboxService>()->init();
    const QList<VpnConfiguration> list = co_await r.get<AbstractServersRepository>()->getServers(false);
    if (list.isEmpty()) {
        out << "no servers\n";
        co_return kExitOk;
    }
    // In JSON mode the listener stays empty, so nothing is printed until the full result map
    // arrives.
    PartialPingListener partial;
    if (!json) {
        // Each partial batch is printed and flushed at once. The lambda captures out by reference,
        // which holds because out outlives the awaited test.
        partial = [&out](const QMap<QString, PingResult> &results) {
            for (auto it = results.cbegin(); it != results.cend(); ++it) {
                out << "  " << it.key() << "  " << delayText(*it) << '\n';
            }
            out.flush();
        };
    }
    // The task is stored first and then moved into co_await.
    auto testing = vpn->getServersPing(list, partial);
    const QMap<QString, PingResult> results = co_await std::move(testing);
    if (json) {
        Json object = Json::object();
        for (auto it = results.cbegin(); it != results.cend(); ++it) {
            object[toUtf8(it.key())] = Json{{"delay", toUtf8(it->delay)}, {"method", toUtf8(it->method)}};
        }
        print(out, object);
        co_return kExitOk;
    }
    out << "results:\n";
    // Text mode prints the full list again under "results:", after the lines already printed as
    // partial results.
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        out << "  " << it.key() << "  " << delayText(*it) << '\n';
    }
    co_return kExitOk;
}

// Each bus subscription is kept in a local for the whole coroutine, and the lambdas capture locals
// by reference, so the handlers stay valid until connect returns.
QCoro::Task<int> connect(ServiceRegistry &r, QTextStream &out, QTextStream &err) {
    // From the start: an interrupt while connecting still ends in a clean disconnect.
    watchInterrupts();
    auto vpn = r.get<AbstractVpnManager>();
    auto bus = r.get<EventBus>();
    auto scheduler = r.get<Scheduler>();
    Subscription states = bus->on<VpnStateChanged>([&out](const VpnStateChanged &event) {
        out << "state: " << connectionStatusName(event.status) << '\n';
        out.flush();
    });
    Subscription ticks = bus->on<OnTimerTick>([&out](const OnTimerTick &tick) {
        out << "connected " << tick.time << '\n';
        out.flush();
    });
    int failures = 0;
    std::optional<QString> tunUnavailable;  // the core's error when it could not create the tunnel
    Subscription failed = bus->on<VpnStartFailed>([&failures, &tunUnavailable](const VpnStartFailed &event) {
        ++failures;
        // Only a tunUnavailable error keeps its detail, and later failures of that kind overwrite
        // it; every failure raises the count.
        if (event.errorCode == ErrorCode::tunUnavailable) tunUnavailable = event.detail;
    });
    std::optional<QString> lostCause;
    Subscription lost = bus->on<VpnTunnelLost>([&lostCause](const VpnTunnelLost &event) { lostCause = event.cause; });
    co_await vpn->init();
    co_await vpn->subscribeToVpnState();
    co_await vpn->enableVpn();
    // Without this pause, a VpnStartFailed event sent just after enableVpn returns could be missed
    // by the checks below.
    co_await scheduler->delay(std::chrono::milliseconds(200));  // lets the failure event arrive
    if (tunUnavailable) {
        err << tunUnavailableAdvice(tunUnavailableDetail(*tunUnavailable)) << '\n';
        co_return kExitError;
    }
    // A start is treated as failed when any failure event arrived or the manager still reports
    // Disconnected.
    if (failures > 0 || vpn->currentStatus() == ConnectionStatus::Disconnected) {
        err << "nimbractl: the connection could not be started (see nimbractl logs, or singbox.log in the data folder)\n";
        co_return kExitError;
    }
    // The manager has already cleared the proxy and stopped the timer when the loss arrives.
    while (!stopRequested && !lostCause) co_await scheduler->delay(std::chrono::milliseconds(100));
    // A lost tunnel ends with kExitError and no disableVpn call.
    if (lostCause) {
        err << tunnelLostNotice(*lostCause) << '\n';
        co_return kExitError;
    }
    out << "disconnecting\n";
    out.flush();
    co_await vpn->disableVpn();
    // Waits at most 50 × 100 ms = 5 s for the Disconnected status, and returns kExitOk even if
    // that status never comes.
    for (int i = 0; i < 50 && vpn->currentStatus() != ConnectionStatus::Disconnected; ++i) {
        co_await scheduler->delay(std::chrono::milliseconds(100));
    }
    co_return kExitOk;
}

// The core's log file of this data folder, across its rotation: the running client's
// (window or connect) or the last one's. Read from the file rather than asked over the
// command channel, which belongs to the process whose core it is.
QCoro::Task<int> logs(ServiceRegistry &r, QTextStream &out, QTextStream &err) {
    // Needs a data folder and either the current log or its rotated ".1" file; with neither
    // present, nothing is read and kExitError is returned.
    const QString base = co_await r.get<Preferences>()->basePath();
    const QString log = QStringLiteral("singbox.log");
    if (base.isEmpty() || (!QFileInfo::exists(base + QLatin1Char('/') + log) &&
                           !QFileInfo::exists(base + QLatin1Char('/') + log + QStringLiteral(".1")))) {
        err << "nimbractl: the core has written no log here yet (start it with nimbractl connect)\n";
        co_return kExitError;
    }
    // Reads the tail through FFISingboxService's static reader, which takes the folder and file
    // name, so the core is never started.
    const QString lines = FFISingboxService::readLogTail(base, log);
    out << lines;
    // Adds a final newline when the tail lacks one, so the shell prompt starts on its own line.
    if (!lines.endsWith(QLatin1Char('\n'))) out << '\n';
    co_return kExitOk;
}

}  // namespace

QString tunUnavailableAdvice(const QString &detail) {
    return QStringLiteral("The tunnel device could not be created: %1\n"
                          "Run as root, or give the helper the network capability (setcap cap_net_admin+ep), or switch the "
                          "tunnel mode to system proxy (complete-configuration accounts only; share-link servers need the tunnel).")
        .arg(detail);
}

// Takes the text after the marker, or the whole error if there is no marker, keeps its first line
// and trims it. For example, "start: tun unavailable: permission denied\nmore" gives "permission
// denied". Empty input falls back to a fixed phrase.
QString tunUnavailableDetail(const QString &coreError) {
    static const QString kMarker = QStringLiteral("tun unavailable: ");
    const qsizetype at = coreError.indexOf(kMarker);
    const QString detail = (at >= 0 ? coreError.mid(at + kMarker.size()) : coreError).section(QLatin1Char('\n'), 0, 0).trimmed();
    return detail.isEmpty() ? QStringLiteral("no detail was given") : detail;
}

QString tunnelLostNotice(const QString &cause) {
    return QStringLiteral("Tunnel lost: %1; disconnected so that no traffic goes around it.").arg(cause);
}

QString secureStorageResetNotice(const QString &movedTo) {
    return QStringLiteral("nimbractl: the saved account data could not be read (its key is missing from the system keystore "
                          "or does not match) and was kept as %1; link the account again.")
        .arg(movedTo);
}

// The pending notice is taken from preferences and printed once. Any failure to open the storage
// ends the task without output.
QCoro::Task<> tellSecureStorageReset(ServiceRegistry &registry, QTextStream &err) {
    std::optional<QString> movedTo;
    try {
        auto taking = registry.get<Preferences>()->takeSecureStorageResetNotice();
        movedTo = co_await std::move(taking);
    } catch (const std::exception &) {
        co_return;  // a storage that cannot be opened was already reported by the command
    }
    if (movedTo) err << secureStorageResetNotice(*movedTo) << '\n';
}

// The --json, --refresh and --reveal flags are found anywhere in args; link, select, favorite and
// unfavorite need exactly two arguments, or they fall through to the usage text.
QCoro::Task<int> runCtlCommand(ServiceRegistry &registry, QStringList args, QTextStream &out, QTextStream &err) {
    const QString command = args.value(0);
    const bool json = args.contains(QStringLiteral("--json"));
    try {
        if (command == QLatin1String("link") && args.size() == 2) co_return co_await link(registry, args[1], out);
        if (command == QLatin1String("status")) co_return co_await status(registry, json, out);
        if (command == QLatin1String("servers"))
            co_return co_await servers(registry, args.contains(QStringLiteral("--refresh")), json, out);
        if (command == QLatin1String("select") && args.size() == 2) co_return co_await select(registry, args[1], out, err);
        if ((command == QLatin1String("favorite") || command == QLatin1String("unfavorite")) && args.size() == 2) {
            auto prefs = registry.get<Preferences>();
            if (command == QLatin1String("favorite")) co_await prefs->addFavoriteVpnConfig(args[1]);
            else co_await prefs->removeFavoriteVpnConfig(args[1]);
            // Appends "d" to the command, which prints "favorited ID" or "unfavorited ID". The id
            // is stored without checking that such a server exists.
            out << command << "d " << args[1] << '\n';
            co_return kExitOk;
        }
        if (command == QLatin1String("config")) {
            co_return co_await config(registry, json, args.contains(QStringLiteral("--reveal")), out, err);
        }
        if (command == QLatin1String("ping")) co_return co_await ping(registry, json, out);
        if (command == QLatin1String("connect")) co_return co_await connect(registry, out, err);
        if (command == QLatin1String("logs")) co_return co_await logs(registry, out, err);
        if (command == QLatin1String("unlink")) {
            // The use case's cached data is dropped before the stored URL is removed.
            registry.get<AbstractSubscriptionUseCase>()->clearCache();
            co_await registry.get<Preferences>()->removeSubscriptionUrl();
            out << "unlinked\n";
            co_return kExitOk;
        }
    } catch (const std::exception &) {
        // describeException turns the caught exception into the single error line.
        err << "nimbractl: " << describeException(std::current_exception()) << '\n';
        co_return kExitError;
    }
    // Reached by an unknown command or a wrong argument count; exceptions return earlier.
    err << ctlUsage();
    co_return kExitUsage;
}

}  // namespace nimbra
