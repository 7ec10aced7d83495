#pragma once

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/utils/signal.h"
#include "domain/ping_result.h"
#include "features/singbox/socket_service.h"
#include "domain/status_message.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QMap>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class Logger;

// The commands of the core's command channel, by wire code.
enum class CommandType : quint8 { log = 0, status = 1, vpnState = 2, ping = 3, tcpPing = 4, pingAll = 5 };

// A value that is completed once (a later completion is ignored) and can be awaited.
template <typename T>
class Completer {
public:
    Completer() { state_->promise.start(); }
    void complete(T value) {
        if (std::exchange(state_->done, true)) return;
        state_->promise.addResult(std::move(value));
        state_->promise.finish();
    }
    void fail(std::exception_ptr error) {
        if (std::exchange(state_->done, true)) return;
        state_->promise.setException(error);
        state_->promise.finish();
    }
    bool isCompleted() const { return state_->done; }
    QCoro::Task<T> value() const {
        QFuture<T> future = state_->promise.future();
        co_await future;
        co_return future.result();  // rethrows the failure
    }

private:
    struct State {
        QPromise<T> promise;
        bool done = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Decodes the payload of one frame of a command; throws on an undecodable one.
QStringList parseLogMessage(const QByteArray &payload);
StatusMessage parseStatusMessage(const QByteArray &payload);
QString parseTextMessage(const QByteArray &payload);

// What all command clients share: their own connection, the command, and launching it.
class BaseCommandClient {
public:
    BaseCommandClient(std::unique_ptr<SocketService> socket, CommandType command, std::shared_ptr<Logger> logger,
                      SocketType socketType);
    virtual ~BaseCommandClient();

    // Connects when needed and sends the command (with the argument for the delay
    // commands). Errors are logged, never thrown.
    QCoro::Task<> launch(std::optional<QString> arg = std::nullopt);
    void close() { socket_->closeSocket(); }
    bool connected() const { return socket_->isConnected(); }

protected:
    // Decodes one frame with `parser`; a frame that does not decode is logged under this
    // client's command (its own line, then its type code) and the error rethrown.
    template <typename T>
    T parseMessage(const std::function<T(const QByteArray &)> &parser, const QByteArray &payload) const {
        try {
            return parser(payload);
        } catch (const std::exception &) {
            logParseFailure(std::current_exception());
            throw;
        }
    }

    std::unique_ptr<SocketService> socket_;
    CommandType command_;
    std::shared_ptr<Logger> logger_;
    SocketType socketType_;
    Lifetime lifetime_;

private:
    void logParseFailure(std::exception_ptr error) const;
};

// A client whose frames form an endless stream of decoded values (state, status).
template <typename T>
class StreamCommandClient final : public BaseCommandClient {
public:
    using Parser = std::function<T(const QByteArray &)>;
    StreamCommandClient(std::unique_ptr<SocketService> socket, CommandType command, std::shared_ptr<Logger> logger,
                        SocketType socketType, Parser parser);

    void init();
    Signal<T> &stream() { return stream_; }
    // Errors of the connection (reading or framing), passed on after they are logged.
    Signal<QString> &errors() { return errors_; }
    // A value as if the core had sent it (the states the client itself knows first).
    void addCustomEvent(const T &value) { stream_.emit(value); }

private:
    Parser parser_;
    Signal<T> stream_;
    Signal<QString> errors_;
    std::vector<Subscription> subscriptions_;
};

// A client that waits for one answer, with a time limit, then closes its connection.
template <typename T>
class OneTimeCommandClient final : public BaseCommandClient {
public:
    using Parser = std::function<T(const QByteArray &)>;
    OneTimeCommandClient(std::unique_ptr<SocketService> socket, CommandType command, std::shared_ptr<Logger> logger,
                         SocketType socketType, Parser parser, std::shared_ptr<Scheduler> scheduler,
                         std::chrono::milliseconds timeLimit);

    void init();
    QCoro::Task<T> result() const { return completer_.value(); }

private:
    void finish();

    Parser parser_;
    std::shared_ptr<Scheduler> scheduler_;
    std::chrono::milliseconds timeLimit_;
    Completer<T> completer_;
    std::vector<Subscription> subscriptions_;
    TimerHandle timer_;
};

// The delay test: partial frames go to the callback, the final one completes the result.
class PingAllCommandClient final : public BaseCommandClient {
public:
    PingAllCommandClient(std::unique_ptr<SocketService> socket, std::shared_ptr<Logger> logger, SocketType socketType,
                         std::function<void(const QString &partial)> onPartial, std::shared_ptr<Scheduler> scheduler,
                         std::chrono::milliseconds timeLimit);

    void init();
    QCoro::Task<QString> result() const { return completer_.value(); }

private:
    void finish();
    void failWith(const QString &message);

    std::function<void(const QString &)> onPartial_;
    std::shared_ptr<Scheduler> scheduler_;
    std::chrono::milliseconds timeLimit_;
    Completer<QString> completer_;
    std::vector<Subscription> subscriptions_;
    TimerHandle timer_;
};

// Creates the command clients, each on its own connection.
class AbstractCommandClientFactory {
public:
    virtual ~AbstractCommandClientFactory() = default;
    virtual std::unique_ptr<StreamCommandClient<StatusMessage>> createStatusStream(SocketType type) = 0;
    virtual std::unique_ptr<StreamCommandClient<QString>> createVpnStateStream(SocketType type) = 0;
    virtual QCoro::Task<QStringList> getLogs(SocketType type) = 0;
    virtual QCoro::Task<QString> getTcpPing(QString links, int linkCount, SocketType type) = 0;
    virtual QCoro::Task<QString> getPingAll(QString request, int linkCount, std::function<void(const QString &)> onPartial,
                                            SocketType type) = 0;
};

class CommandClientFactory final : public AbstractCommandClientFactory {
public:
    // The log lines come within this or not at all.
    static constexpr std::chrono::milliseconds kOneShotLimit{5000};

    CommandClientFactory(std::shared_ptr<Logger> logger, std::shared_ptr<Scheduler> scheduler);

    std::unique_ptr<StreamCommandClient<StatusMessage>> createStatusStream(SocketType type) override;
    std::unique_ptr<StreamCommandClient<QString>> createVpnStateStream(SocketType type) override;
    QCoro::Task<QStringList> getLogs(SocketType type) override;
    QCoro::Task<QString> getTcpPing(QString links, int linkCount, SocketType type) override;
    QCoro::Task<QString> getPingAll(QString request, int linkCount, std::function<void(const QString &)> onPartial,
                                    SocketType type) override;

    // A delay test (pingAll, and tcpPing behind it) probes 16 links at a time for at most
    // 5 s each: its limit grows with the number of links, plus a margin for connecting
    // and reporting.
    static std::chrono::milliseconds delayTestLimit(int linkCount);

private:
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<Scheduler> scheduler_;
};

// 999999 for no usable delay ("", "---", "0", no digits, or a first number of 0);
// otherwise the first run of decimal digits.
int pingDelaySortValue(const QString &delay);
// The result of the member with the smallest delay (earlier members win ties), if any
// member has a usable one.
std::optional<PingResult> fastestMemberPing(const QStringList &members, const QMap<QString, PingResult> &pings);

}  // namespace nimbra
