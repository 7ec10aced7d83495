#pragma once

#include "core/async/lifetime.h"
#include "domain/error.h"
#include "domain/fetched_url.h"
#include "domain/json.h"
#include "core/utils/subscription.h"
#include "features/singbox/command_clients.h"
#include "domain/connection_status.h"
#include "features/singbox/core_library.h"
#include "domain/ping_result.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AbstractPlatformChannel;
class Logger;
class Preferences;
class Scheduler;

// The core's own state, as its state stream names it.
enum class SingboxStatus { SingboxStopped, SingboxStarting, SingboxStarted, SingboxStopping };
// "Disconnected", "Connecting", "Connected", "Disconnecting"; throws on anything else.
SingboxStatus singboxStatusFromEvent(const QString &text);
ConnectionStatus mapSingboxStatus(SingboxStatus status);

// The parsed delay payload of a test (partial or final).
QMap<QString, PingResult> parseDelayPayload(const QString &payload, Logger &logger);

// A start step of the window (the core service's init) and of the command line: the
// support folder (the data folder when none is given) is created and stored as the base
// directory that the core and its configuration's files live under. Returns it.
QCoro::Task<QString> storeBaseDirectory(std::shared_ptr<Preferences> preferences, QString supportDir);

// The bridge to the native core: setup, start and stop off the UI thread, the state
// stream, delay tests and the log readers.
class SingboxService {
public:
    virtual ~SingboxService() = default;
    virtual QCoro::Task<> init() = 0;
    virtual QCoro::Task<> start(QString config) = 0;
    virtual QCoro::Task<> startJson(QString config) = 0;
    virtual QCoro::Task<> stop() = 0;
    // Ends what init brought up (the core's configuration, command channel and threads)
    // for a process that is done with the core; nothing when init never ran. Never raises.
    virtual QCoro::Task<> teardown() { co_return; }
    // Follows the core's state; launches the state client.
    [[nodiscard]] virtual Subscription subscribeToVpnState(std::function<void(SingboxStatus)> onStatus,
                                                          std::function<void(const QString &)> onError) = 0;
    virtual std::optional<SingboxStatus> getVpnState() = 0;
    virtual QCoro::Task<QMap<QString, PingResult>> getPingAll(QStringList links, QString bearer, int port,
                                                              QString probeUrl) = 0;
    virtual void setPingListener(std::function<void(const QMap<QString, PingResult> &)> listener) = 0;
    virtual QCoro::Task<QMap<QString, QString>> getTcpPing(QStringList links) = 0;
    virtual Json getLinksOutboundsMap(const QStringList &links) = 0;
    virtual void testLink(const QString &link) = 0;
    virtual QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString url, QMap<QString, QString> headers) = 0;
    virtual QCoro::Task<QString> getSingboxLog() = 0;
    virtual QCoro::Task<QString> getStderrLog() = 0;
    virtual QCoro::Task<QString> getNativeLog() = 0;
    virtual QCoro::Task<QString> getActualLogs() = 0;
    virtual QString getLogcat() = 0;
};

class FFISingboxService final : public SingboxService {
public:
    static constexpr qint64 kLogTailBytes = 524'288;

    struct Dependencies {
        std::shared_ptr<AbstractCommandClientFactory> clients;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<AbstractPlatformChannel> platform;
        QString corePath = CoreLibrary::defaultPath();
        QString supportDir;  // the application-support folder when empty
        SocketType socket = commandSocket();
    };
    explicit FFISingboxService(Dependencies dependencies);
    ~FFISingboxService() override;

    QCoro::Task<> init() override;
    QCoro::Task<> start(QString config) override;
    QCoro::Task<> startJson(QString config) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> teardown() override;
    [[nodiscard]] Subscription subscribeToVpnState(std::function<void(SingboxStatus)> onStatus,
                                                  std::function<void(const QString &)> onError) override;
    std::optional<SingboxStatus> getVpnState() override { return std::nullopt; }
    QCoro::Task<QMap<QString, PingResult>> getPingAll(QStringList links, QString bearer, int port, QString probeUrl) override;
    void setPingListener(std::function<void(const QMap<QString, PingResult> &)> listener) override;
    QCoro::Task<QMap<QString, QString>> getTcpPing(QStringList links) override;
    Json getLinksOutboundsMap(const QStringList &links) override;
    void testLink(const QString &link) override;
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString url, QMap<QString, QString> headers) override;
    QCoro::Task<QString> getSingboxLog() override;
    QCoro::Task<QString> getStderrLog() override;
    QCoro::Task<QString> getNativeLog() override;
    QCoro::Task<QString> getActualLogs() override;
    QString getLogcat() override { return QStringLiteral("(not available on this platform)"); }

    // The log file rules, across the core's rotation (`name`.1, then `name`): whole up to
    // 512 KiB, else the last 512 KiB with a note.
    static QString readLogTail(const QString &basePath, const QString &name);

private:
    QCoro::Task<> startWith(bool json, QString config);
    QCoro::Task<std::optional<QString>> callCore(std::function<std::optional<QString>(CoreLibrary &)> call);

    // Why the command channel may not be used now: a setup that failed or found the port
    // taken, or a listener there that is not this process's; none when it is the core's.
    std::optional<Error> channelProblem() const;

    Dependencies d_;
    std::unique_ptr<CoreLibrary> uiLibrary_;
    bool coreSetUp_ = false;
    // The error every use of the core answers with after a setup that left it unusable.
    std::optional<Error> channelRefusal_;
    std::unique_ptr<StreamCommandClient<StatusMessage>> statusClient_;
    std::unique_ptr<StreamCommandClient<QString>> vpnStateClient_;
    std::shared_ptr<std::function<void(const QMap<QString, PingResult> &)>> pingListener_ =
        std::make_shared<std::function<void(const QMap<QString, PingResult> &)>>();
    Lifetime lifetime_;
};

}  // namespace nimbra
