/*
 * Drives the in-process network core and its loopback command channel. Lifecycle calls go to the
 * core's C interface on a worker thread through callCore, each with a freshly opened CoreLibrary,
 * while link parsing and testing use uiLibrary_ on the calling thread. init decides whether the
 * command channel may be used and records a refusal in channelRefusal_, which start, the delay
 * tests and the log request consult before sending anything. Connection state reaches callers
 * through the VPN state stream, into which start and stop insert their own events. lifetime_
 * tokens let a coroutine that resumes after destruction return without touching members.
 */
#include "features/singbox/singbox_service.h"

#include "core/async/scheduler.h"
#include "core/async/task_utils.h"
#include "core/async/workers.h"
#include "core/constants/app_paths.h"
#include "domain/error.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "core/utils/private_files.h"
#include "features/singbox/loopback_listener.h"
#include "core/network/subscription_http_client.h"

#include <QCoro/QCoroAbstractSocket>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <tuple>

namespace nimbra {

// Only these four exact texts are accepted; any other event throws, which subscribeToVpnState
// turns into an onError call.
SingboxStatus singboxStatusFromEvent(const QString &text) {
    if (text == QLatin1String("Disconnected")) return SingboxStatus::SingboxStopped;
    if (text == QLatin1String("Connecting")) return SingboxStatus::SingboxStarting;
    if (text == QLatin1String("Connected")) return SingboxStatus::SingboxStarted;
    if (text == QLatin1String("Disconnecting")) return SingboxStatus::SingboxStopping;
    throw Error(QStringLiteral("unexpected status [%1]").arg(text));
}

ConnectionStatus mapSingboxStatus(SingboxStatus status) {
    switch (status) {
    case SingboxStatus::SingboxStopped: return ConnectionStatus::Disconnected;
    case SingboxStatus::SingboxStopping: return ConnectionStatus::Disconnecting;
    case SingboxStatus::SingboxStarted: return ConnectionStatus::Connected;
    case SingboxStatus::SingboxStarting: return ConnectionStatus::Connecting;
    }
    // Reached only for a value outside the enum's four cases.
    return ConnectionStatus::Disconnected;
}

// Every key names a link except the three diagnostic keys, which are logged and left out of the
// result. A link's delay is kept only when its method is http: delay 120 with method http gives
// (120, http), the same delay with method tcp gives (0, tcp), and a value without delay gives (0,
// empty).
QMap<QString, PingResult> parseDelayPayload(const QString &payload, Logger &logger) {
    const std::string utf8 = toUtf8(payload);
    const Json json = Json::parse(utf8);
    // A top-level value that is not an object throws; callers decide whether that is fatal.
    if (!json.is_object()) throw Error(QStringLiteral("The delay payload is not an object"));
    QMap<QString, PingResult> results;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const std::string &key = it.key();
        const Json &value = it.value();
        if (key == "_logs") {
            if (value.is_array()) {
                for (const auto &line : value) {
                    if (line.is_string()) logger.info(QStringLiteral("[PING-GO] ") + fromUtf8(line.get<std::string>()));
                }
            }
            continue;
        }
        if (key == "_log") {
            if (value.is_string()) logger.info(QStringLiteral("[PING-GO] ") + fromUtf8(value.get<std::string>()));
            continue;
        }
        if (key == "error") {
            if (value.is_string()) logger.error(QStringLiteral("[PING-GO] ") + fromUtf8(value.get<std::string>()));
            continue;
        }
        PingResult result{QStringLiteral("0"), QString()};
        if (value.is_object() && value.contains("delay")) {
            const QString method = jsonString(value, "method").value_or(QString());
            const Json &delay = value["delay"];
            // A numeric delay is rendered as JSON text, so 120 becomes the string 120.
            const QString delayText = delay.is_string() ? fromUtf8(delay.get<std::string>()) : dumpJson(delay);
            result = PingResult{method == QLatin1String("http") ? delayText : QStringLiteral("0"), method};
        }
        results.insert(fromUtf8(key), result);
    }
    return results;
}

// An empty supportDir falls back to AppPaths::dataDir(); the folder is created before the path is
// stored, and the path is returned for setup.
QCoro::Task<QString> storeBaseDirectory(std::shared_ptr<Preferences> preferences, QString supportDir) {
    const QString support = supportDir.isEmpty() ? AppPaths::dataDir() : supportDir;
    makePrivateFolder(support);
    auto storing = preferences->setBasePath(support);
    co_await std::move(storing);
    co_return support;
}

// "Port 8965 on 127.0.0.1 (the core's command channel) is taken by another program; ..."
Error portTakenError(const SocketType &socket);

namespace {

// The core's C interface answers a failure as text; its code is read here, once.
Error coreError(const QString &text) {
    // Any other text keeps the generic code; the whole message is kept either way.
    return Error(text, text.startsWith(QLatin1String("tun unavailable: ")) ? ErrorCode::tunUnavailable : ErrorCode::unspecified);
}

}  // namespace

FFISingboxService::FFISingboxService(Dependencies dependencies) : d_(std::move(dependencies)) {}

// Ending the lifetime expires every token handed out, so coroutines still suspended see alive
// expired and return without using this object.
FFISingboxService::~FFISingboxService() { lifetime_.end(); }

// The job captures the path and the call by value and builds its own CoreLibrary on the worker, so
// it shares no library object with uiLibrary_ or with other jobs.
QCoro::Task<std::optional<QString>> FFISingboxService::callCore(std::function<std::optional<QString>(CoreLibrary &)> call) {
    // A fresh worker opens the library for itself: a blocking native call never holds
    // the UI thread.
    const QString path = d_.corePath;
    auto job = [path, call = std::move(call)]() {
        CoreLibrary library(path);
        return call(library);
    };
    auto running = runInWorker(std::move(job));
    co_return co_await std::move(running);
}

// Stores the support folder, calls setup on a worker, then checks who listens on the command port
// before the channel is used.
QCoro::Task<> FFISingboxService::init() {
    const LifetimeToken alive = lifetime_.token();
    auto logger = d_.logger;
    const SocketType socket = d_.socket;
    // Starts as Unknown, so a failure before the port is checked still leads to a refusal in the
    // catch below.
    LoopbackListener listener = LoopbackListener::Unknown;
    try {
        // getLinksOutboundsMap and testLink also create this object lazily when init has not.
        uiLibrary_ = std::make_unique<CoreLibrary>(d_.corePath);
        auto storing = storeBaseDirectory(d_.preferences, d_.supportDir);
        const QString support = co_await std::move(storing);
        const QString temp = QDir::tempPath();
        auto setup = callCore([support, temp](CoreLibrary &core) { return core.setup(support, support, temp); });
        const std::optional<QString> error = co_await std::move(setup);
        // After destruction nothing more is recorded.
        if (alive.expired()) co_return;
        // coreSetUp_ is set only after a clean setup, so teardown only reaches a core that was set
        // up.
        if (!error) coreSetUp_ = true;
        // Delay tests send every link and the control secret over the channel: it is used
        // only when the socket listening there is this process's own, which the core's is.
        listener = loopbackListener(socket.port);
        // A listener of unreported owner where the core could not listen is not the core.
        if (listener == LoopbackListener::OtherProgram || (error && listener == LoopbackListener::UnknownOwner)) {
            // Another owner always refuses; an unreported owner refuses only when setup failed;
            // any other setup error throws its own error; no listener at all throws. Only
            // ThisProcess, or Unknown or UnknownOwner after a clean setup, pass. A copy is thrown,
            // so the stored refusal stays for later calls.
            channelRefusal_ = portTakenError(socket);
            throw *channelRefusal_;
        }
        // The core names a start that found no TUN device to be had, so the user can be
        // told what to do about it.
        if (error) throw coreError(*error);
        // Reached after a clean setup: nothing listening still means the channel is down.
        if (listener == LoopbackListener::None) throw Error(QStringLiteral("The core's command channel does not listen on %1:%2").arg(socket.host).arg(socket.port));
    } catch (const std::exception &) {
        // A core that is not up (nor up already in this process) answers nothing on the
        // channel, and whatever does must not be asked.
        if (!channelRefusal_ && !coreSetUp_ && listener != LoopbackListener::ThisProcess) {
            // A refusal is recorded only when none exists yet, setup did not succeed and the port
            // is not this process's own; a failed setup whose listener is this process's keeps the
            // channel usable.
            channelRefusal_ = Error(QStringLiteral("The core is not set up: ") + describeException(std::current_exception()));
        }
        logger->error(QStringLiteral("Failed to setup: ") + describeException(std::current_exception()));
        // The error is rethrown after logging, so the caller sees the setup failure.
        throw;
    }
    if (alive.expired()) co_return;
    try {
        // Client creation failures are logged but not rethrown, so init can finish with a null
        // vpnStateClient_; start, stop and subscribeToVpnState check for that.
        statusClient_ = d_.clients->createStatusStream(d_.socket);
        vpnStateClient_ = d_.clients->createVpnStateStream(d_.socket);
        statusClient_->init();
        vpnStateClient_->init();
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to init command clients: ") + describeException(std::current_exception()));
    }
}

QCoro::Task<> FFISingboxService::teardown() {
    // exchange clears the flag first, so a second teardown, or one after a failed setup, does
    // nothing.
    if (!std::exchange(coreSetUp_, false)) co_return;
    auto logger = d_.logger;
    try {
        auto ending = callCore([](CoreLibrary &core) { return core.teardown(); });
        const std::optional<QString> error = co_await std::move(ending);
        // Errors from the core are logged only, not rethrown.
        if (error) throw Error(*error);
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to tear the core down: ") + describeException(std::current_exception()));
    }
}

Subscription FFISingboxService::subscribeToVpnState(std::function<void(SingboxStatus)> onStatus,
                                                    std::function<void(const QString &)> onError) {
    // Without a client the caller is told once that the core is stopped and gets an empty
    // subscription.
    if (!vpnStateClient_) {
        d_.logger->error(QStringLiteral("Failed to watch status: Vpn state stream is null"));
        onStatus(SingboxStatus::SingboxStopped);
        return {};
    }
    // Both subscriptions are held in shared pointers owned by the returned Subscription's cancel
    // action, so cancelling it ends both listeners.
    auto states = std::make_shared<Subscription>(vpnStateClient_->stream().listen([onStatus, onError](const QString &text) {
        try {
            onStatus(singboxStatusFromEvent(text));
        } catch (const std::exception &) {
            if (onError) onError(describeException(std::current_exception()));
        }
    }));
    // Errors of the connection itself (a broken frame, a socket error) reach the caller too.
    auto errors = std::make_shared<Subscription>(vpnStateClient_->errors().listen([onError](const QString &error) {
        if (onError) onError(error);
    }));
    // The stream is launched only after both listeners are attached.
    spawn(vpnStateClient_->launch());
    return Subscription([states, errors] {
        states->cancel();
        errors->cancel();
    });
}

QCoro::Task<> FFISingboxService::startWith(bool json, QString config) {
    const LifetimeToken alive = lifetime_.token();
    auto logger = d_.logger;
    auto scheduler = d_.scheduler;
    try {
        // A recorded refusal stops the start before any event is added or the core is called.
        if (channelRefusal_) throw Error(*channelRefusal_);
        if (!vpnStateClient_) throw Error(QStringLiteral("Vpn State client is null"));
        // Connecting is added before the 800 ms pause, so the state shows the start before the
        // core call begins; on success no further custom event is added here.
        vpnStateClient_->addCustomEvent(QStringLiteral("Connecting"));
        auto waiting = scheduler->delay(std::chrono::milliseconds(800));
        co_await std::move(waiting);
        auto starting = callCore([json, config](CoreLibrary &core) { return json ? core.startJson(config) : core.start(config); });
        const std::optional<QString> error = co_await std::move(starting);
        // The core names a start that found no TUN device to be had, so the user can be
        // told what to do about it.
        if (error) throw coreError(*error);
    } catch (const std::exception &) {
        const QString text = describeException(std::current_exception());
        logger->error((json ? QStringLiteral("Failed to start with JSON config: ") : QStringLiteral("Failed to start: ")) + text);
        // On any failure the state is set back to Disconnected, unless this object is gone, and
        // the error is rethrown.
        if (!alive.expired() && vpnStateClient_) vpnStateClient_->addCustomEvent(QStringLiteral("Disconnected"));
        throw;
    }
}

QCoro::Task<> FFISingboxService::start(QString config) { return startWith(false, std::move(config)); }
QCoro::Task<> FFISingboxService::startJson(QString config) { return startWith(true, std::move(config)); }

QCoro::Task<> FFISingboxService::stop() {
    const LifetimeToken alive = lifetime_.token();
    auto logger = d_.logger;
    try {
        if (!vpnStateClient_) throw Error(QStringLiteral("Vpn State client is null"));
        // Unlike start, stop does not consult channelRefusal_, and its errors are logged instead
        // of thrown.
        vpnStateClient_->addCustomEvent(QStringLiteral("Disconnecting"));
        auto stopping = callCore([](CoreLibrary &core) { return core.stop(); });
        const std::optional<QString> error = co_await std::move(stopping);
        // The core names a start that found no TUN device to be had, so the user can be
        // told what to do about it.
        if (error) throw coreError(*error);
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to stop: ") + describeException(std::current_exception()));
    }
    // Disconnected is added whether or not the core call failed, as long as the object and the
    // client still exist.
    if (!alive.expired() && vpnStateClient_) vpnStateClient_->addCustomEvent(QStringLiteral("Disconnected"));
}

Error portTakenError(const SocketType &socket) {
    return Error(QStringLiteral("Port %1 on %2 (the core's command channel) is taken by another program; "
                                "the core cannot start and nothing is sent to that port. "
                                "Close the program that uses it, then start again.")
                     .arg(socket.port)
                     .arg(socket.host),
                 ErrorCode::commandPortTaken);
}

// A refusal from init wins; otherwise the port is checked again on every call.
std::optional<Error> FFISingboxService::channelProblem() const {
    if (channelRefusal_) return channelRefusal_;
    switch (loopbackListener(d_.socket.port)) {
    case LoopbackListener::ThisProcess:
    case LoopbackListener::UnknownOwner:  // no owner to compare: the setup's word counts
    case LoopbackListener::Unknown:
        return std::nullopt;
    case LoopbackListener::OtherProgram: return portTakenError(d_.socket);
    case LoopbackListener::None: break;
    }
    // Reached only for None: nothing listens on the port.
    return Error(QStringLiteral("The core's command channel does not listen on %1:%2").arg(d_.socket.host).arg(d_.socket.port));
}

// The listener lives in a shared holder, so a delay test already running sees a listener set
// later.
void FFISingboxService::setPingListener(std::function<void(const QMap<QString, PingResult> &)> listener) {
    *pingListener_ = std::move(listener);
}

QCoro::Task<QMap<QString, PingResult>> FFISingboxService::getPingAll(QStringList links, QString bearer, int port,
                                                                       QString probeUrl) {
    auto logger = d_.logger;
    auto clients = d_.clients;
    auto listener = pingListener_;
    const SocketType socket = d_.socket;
    // Not even the TCP fallback: it too would hand the links to whoever holds the port.
    if (const std::optional<Error> problem = channelProblem()) throw *problem;
    Json request = Json::object();
    // group_names and links are JSON texts inside string fields, not arrays.
    request["group_names"] = "[\"mainSelector\"]";
    request["probe_url"] = toUtf8(probeUrl);
    request["links"] = toUtf8(dumpJson(toJsonArray(links)));
    request["bearer"] = toUtf8(bearer);
    request["port"] = port;
    request["force_background_box"] = false;
    request["auto_detect_interface"] = false;
    request["keepalive"] = true;
    // Shared with onPartial and read only for the log line after the stream ends.
    auto counters = std::make_shared<std::pair<int, int>>(0, 0);  // frames, delivered results
    // A partial frame that cannot be parsed is logged and skipped without ending the stream; an
    // empty partial is not passed to the listener.
    std::function<void(const QString &)> onPartial = [logger, listener, counters](const QString &text) {
        ++counters->first;
        try {
            const auto partial = parseDelayPayload(text, *logger);
            if (partial.isEmpty()) return;
            counters->second += static_cast<int>(partial.size());
            if (*listener) (*listener)(partial);
        } catch (const std::exception &) {
            logger->warning(QStringLiteral("Unreadable partial delay result"), describeException(std::current_exception()));
        }
    };
    std::optional<QString> finalPayload;
    try {
        auto testing = clients->getPingAll(dumpJson(request), static_cast<int>(links.size()), onPartial, socket);
        finalPayload = co_await std::move(testing);
        logger->info(QStringLiteral("[Ping] stream: %1 frames, %2 results delivered, listener=%3")
                         .arg(counters->first)
                         .arg(counters->second)
                         .arg(*listener ? QStringLiteral("true") : QStringLiteral("false")));
        // The final payload is parsed inside the try, so an unreadable final answer also falls
        // back to TCP.
        co_return parseDelayPayload(*finalPayload, *logger);
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Failed to get proxy ping, falling back to TCP: ") +
                        describeException(std::current_exception()));
    }
    // Fallback results carry an empty method; getTcpPing checks the channel again and gives an
    // empty map on any failure.
    auto tcp = getTcpPing(links);
    const QMap<QString, QString> delays = co_await std::move(tcp);
    QMap<QString, PingResult> results;
    for (auto it = delays.cbegin(); it != delays.cend(); ++it) results.insert(it.key(), PingResult{it.value(), QString()});
    co_return results;
}

QCoro::Task<QMap<QString, QString>> FFISingboxService::getTcpPing(QStringList links) {
    auto logger = d_.logger;
    auto clients = d_.clients;
    const SocketType socket = d_.socket;
    const std::optional<Error> problem = channelProblem();
    try {
        if (problem) throw *problem;
        auto asking = clients->getTcpPing(dumpJson(toJsonArray(links)), static_cast<int>(links.size()), socket);
        const QString text = co_await std::move(asking);
        const std::string utf8 = toUtf8(text);
        const Json json = Json::parse(utf8);
        if (!json.is_object()) throw Error(QStringLiteral("The TCP delay answer is not an object"));
        QMap<QString, QString> delays;
        for (auto it = json.begin(); it != json.end(); ++it) {
            // A non-string delay is kept as its JSON text, so 85 becomes the string 85.
            delays.insert(fromUtf8(it.key()), it->is_string() ? fromUtf8(it->get<std::string>()) : dumpJson(*it));
        }
        co_return delays;
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to get TCP ping: ") + describeException(std::current_exception()));
    }
    // Every failure, including a channel problem, ends in an empty map instead of an exception.
    co_return QMap<QString, QString>();
}

Json FFISingboxService::getLinksOutboundsMap(const QStringList &links) {
    try {
        // Loaded lazily on the calling thread when init did not create it.
        if (!uiLibrary_) uiLibrary_ = std::make_unique<CoreLibrary>(d_.corePath);
        const auto [json, error] = uiLibrary_->getLinksJson(dumpJson(toJsonArray(links)));
        // A non-empty error text wins over any JSON returned with it; every failure ends as an
        // empty object.
        if (!error.isEmpty()) throw Error(error);
        // An empty answer is an empty map, not a parse error.
        if (json.isEmpty()) return Json::object();
        Json map = parseJson(json);
        if (!map.is_object()) throw Error(QStringLiteral("The outbound map is not an object"));
        return map;
    } catch (const std::exception &) {
        d_.logger->error(QStringLiteral("Failed to get links outbounds map: ") + describeException(std::current_exception()));
        return Json::object();
    }
}

void FFISingboxService::testLink(const QString &link) {
    try {
        if (!uiLibrary_) uiLibrary_ = std::make_unique<CoreLibrary>(d_.corePath);
        const auto [usable, error] = uiLibrary_->testLink(link);
        // The core's error text takes precedence over the usable flag; both failures are logged
        // and rethrown.
        if (!error.isEmpty()) throw Error(error);
        if (!usable) throw Error(QStringLiteral("Test link failed"));
    } catch (const std::exception &) {
        d_.logger->error(QStringLiteral("Failed to test link: ") + describeException(std::current_exception()));
        throw;
    }
}

QCoro::Task<FetchedUrl> FFISingboxService::fetchUrlViaVpn(QString url, QMap<QString, QString> headers) {
    SubscriptionHttpClient::Options options;
    options.acceptAnyStatus = true;
    QList<QPair<QByteArray, QByteArray>> raw;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) raw.append({it.key().toUtf8(), it.value().toUtf8()});
    auto fetching = SubscriptionHttpClient(options).get(QUrl(url), raw);
    const HttpResponse response = co_await std::move(fetching);
    FetchedUrl result;
    result.body = QString::fromUtf8(response.body);
    result.statusCode = response.status;
    for (auto it = response.headers.cbegin(); it != response.headers.cend(); ++it) {
        // Headers with empty values are left out of the result.
        if (!it.value().isEmpty()) result.responseHeaders.insert(QString::fromUtf8(it.key()), QString::fromUtf8(it.value()));
    }
    co_return result;
}

// Reads at most kLogTailBytes from the end of the two files together, older first so the text
// stays in order. With a 1024-byte limit, a 300-byte current file and a 2000-byte older one give
// the last 724 bytes of the older file followed by all 300 of the current.
QString FFISingboxService::readLogTail(const QString &basePath, const QString &name) {
    if (basePath.isEmpty()) return QStringLiteral("(basePath is not set yet)");
    try {
        // The core keeps one older file beside the one it writes: the two read as one log.
        QFile older(basePath + QLatin1Char('/') + name + QStringLiteral(".1"));
        QFile current(basePath + QLatin1Char('/') + name);
        if (!current.exists() && !older.exists()) return QStringLiteral("(%1 not found)").arg(name);
        const qint64 olderLength = older.exists() ? older.size() : 0;
        const qint64 currentLength = current.exists() ? current.size() : 0;
        const qint64 length = olderLength + currentLength;
        if (length == 0) return QStringLiteral("(%1 is empty)").arg(name);
        // The current file is served first from the budget; only what it leaves over comes from
        // the older one.
        const qint64 fromCurrent = std::min(currentLength, kLogTailBytes);
        const qint64 fromOlder = std::min(olderLength, kLogTailBytes - fromCurrent);
        QByteArray tail;
        for (auto [file, size, take] : {std::tuple(&older, olderLength, fromOlder), std::tuple(&current, currentLength, fromCurrent)}) {
            if (take <= 0) continue;
            if (!file->open(QIODevice::ReadOnly)) throw Error(file->errorString());
            if (!file->seek(size - take)) throw Error(file->errorString());
            tail += file->read(take);
        }
        if (length <= kLogTailBytes) return QString::fromUtf8(tail);
        // Sizes in the notice are whole KB, rounded down.
        return QStringLiteral("(truncated: last %1 KB of %2 KB)\n").arg(kLogTailBytes / 1024).arg(length / 1024) +
               QString::fromUtf8(tail);
    } catch (const std::exception &error) {
        // Errors become text in the returned log instead of exceptions.
        return QStringLiteral("(error reading %1: %2)").arg(name, QString::fromUtf8(error.what()));
    }
}

QCoro::Task<QString> FFISingboxService::getSingboxLog() {
    const QString base = co_await d_.preferences->basePath();
    co_return readLogTail(base, QStringLiteral("singbox.log"));
}

QCoro::Task<QString> FFISingboxService::getStderrLog() {
    const QString base = co_await d_.preferences->basePath();
    co_return readLogTail(base, QStringLiteral("stderr.log"));
}

QCoro::Task<QString> FFISingboxService::getNativeLog() {
    auto platform = d_.platform;
    try {
        auto asking = platform->invokeMethod(QStringLiteral("get_native_log"));
        const QVariant answer = co_await std::move(asking);
        // A null answer from the platform channel gives an empty string.
        co_return answer.isNull() ? QString() : answer.toString();
    } catch (const std::exception &) {
        co_return QStringLiteral("(error reading windows_native.log: %1)").arg(describeException(std::current_exception()));
    }
}

QCoro::Task<QString> FFISingboxService::getActualLogs() {
    auto logger = d_.logger;
    auto clients = d_.clients;
    const SocketType socket = d_.socket;
    // Nothing is sent when channelProblem reports a refusal, another owner or no listener.
    if (const std::optional<Error> problem = channelProblem()) {
        logger->info(QStringLiteral("The core's log is not asked for: ") + problem->message());
        co_return QString();
    }
    {
        // A connection probe with a 500 ms limit runs first; if it fails, an empty log is returned
        // without asking the clients.
        QTcpSocket probe;
        probe.connectToHost(socket.host, socket.port);
        const bool reachable = co_await qCoro(&probe).waitForConnected(std::chrono::milliseconds(500));
        if (!reachable) {
            logger->info(QStringLiteral("TCP socket is not available, VPN is likely not running: ") + probe.errorString());
            co_return QString();
        }
        probe.abort();
    }
    try {
        auto asking = clients->getLogs(socket);
        const QStringList lines = co_await std::move(asking);
        // Lines are joined with newlines and one more is appended, so the text always ends in a
        // newline, even for an empty list.
        co_return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to get actual logs: ") + describeException(std::current_exception()));
    }
    co_return QString();
}

}  // namespace nimbra
