/*
 * Clients for the core's command channel, each on its own SocketService connection. A client is
 * first given init(), which subscribes to the socket's frame, error and close signals, and then
 * launch(), which connects and sends the command byte plus a length-prefixed argument for the
 * delay commands. Stream clients re-emit every decoded frame. One-time and ping-all clients
 * complete a Completer with the first answer, or fail it on an error, a close or the time limit,
 * and then drop their subscriptions and close the socket. CommandClientFactory builds the clients,
 * and answerOf runs the init, launch and await sequence for the one-shot requests.
 */
#include "features/singbox/command_clients.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "domain/json.h"

#include <QRegularExpression>
#include <QtEndian>

namespace nimbra {

namespace {

// Name of a command for messages such as the time-limit error; a value outside the enum gives an
// empty string.
QString commandName(CommandType command) {
    switch (command) {
    case CommandType::log: return QStringLiteral("log");
    case CommandType::status: return QStringLiteral("status");
    case CommandType::vpnState: return QStringLiteral("vpnState");
    case CommandType::ping: return QStringLiteral("ping");
    case CommandType::tcpPing: return QStringLiteral("tcpPing");
    case CommandType::pingAll: return QStringLiteral("pingAll");
    }
    return {};
}

// Reads the whole frame as one JSON document.
Json parsePayload(const QByteArray &payload) { return Json::parse(payload.constBegin(), payload.constEnd()); }

}  // namespace

QStringList parseLogMessage(const QByteArray &payload) {
    const Json json = parsePayload(payload);
    // Only a JSON array counts as a log frame; its elements are converted by jsonStringList.
    if (!json.is_array()) throw Error(QStringLiteral("Log frame is not a list"));
    return jsonStringList(json);
}

StatusMessage parseStatusMessage(const QByteArray &payload) { return StatusMessage::fromJson(parsePayload(payload)); }

QString parseTextMessage(const QByteArray &payload) {
    QString text = QString::fromUtf8(payload);
    // Round-trip check: invalid UTF-8 bytes are replaced during decoding, so re-encoding them no
    // longer matches the payload and the frame is rejected.
    if (text.toUtf8() != payload) throw Error(QStringLiteral("The frame is not UTF-8 text"));
    return text;
}

// ---- BaseCommandClient

BaseCommandClient::BaseCommandClient(std::unique_ptr<SocketService> socket, CommandType command,
                                     std::shared_ptr<Logger> logger, SocketType socketType)
    : socket_(std::move(socket)), command_(command), logger_(std::move(logger)), socketType_(std::move(socketType)) {}

// Ending the lifetime marks every token taken in launch as expired, so a launch still waiting for
// the connection returns without sending anything.
BaseCommandClient::~BaseCommandClient() { lifetime_.end(); }

QCoro::Task<> BaseCommandClient::launch(std::optional<QString> arg) {
    // Taken before the first suspension, so the check after connecting can tell whether this
    // client was destroyed in the meantime.
    const LifetimeToken alive = lifetime_.token();
    // A local copy of the logger, which the catch block uses instead of the member.
    auto logger = logger_;
    try {
        auto connecting = socket_->connectIfNeeded(socketType_);
        co_await std::move(connecting);
        if (alive.expired()) co_return;
        socket_->sendCommand(static_cast<quint8>(command_));
        const bool takesArgument =
            command_ == CommandType::ping || command_ == CommandType::tcpPing || command_ == CommandType::pingAll;
        // The argument is framed as a 4-byte big-endian byte count followed by the UTF-8 bytes, so
        // "abc" goes out as 00 00 00 03 then its three bytes. Other commands send only the command
        // byte, and any argument given to them is dropped.
        if (takesArgument && arg) {
            const QByteArray bytes = arg->toUtf8();
            QByteArray length(4, '\0');
            qToBigEndian<quint32>(static_cast<quint32>(bytes.size()), length.data());
            socket_->sendData(length + bytes);
        }
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Error launching command client"), describeException(std::current_exception()));
    }
}

void BaseCommandClient::logParseFailure(std::exception_ptr error) const {
    const QString cause = describeException(error);
    QString line;
    // Each failure is logged twice: once with the command's own line and once with its numeric
    // code, for example 4 for tcpPing.
    switch (command_) {
    case CommandType::log: line = QStringLiteral("Error parsing log message"); break;
    case CommandType::status: line = QStringLiteral("Error parsing status message"); break;
    case CommandType::vpnState: line = QStringLiteral("Error parsing VPN state message"); break;
    case CommandType::ping:
    case CommandType::tcpPing:
    case CommandType::pingAll: line = QStringLiteral("Error parsing ping message"); break;
    }
    logger_->warning(line, cause);
    logger_->warning(QStringLiteral("Error parsing message for command type %1").arg(static_cast<int>(command_)), cause);
}

// ---- StreamCommandClient

template <typename T>
StreamCommandClient<T>::StreamCommandClient(std::unique_ptr<SocketService> socket, CommandType command,
                                            std::shared_ptr<Logger> logger, SocketType socketType, Parser parser)
    : BaseCommandClient(std::move(socket), command, std::move(logger), std::move(socketType)), parser_(std::move(parser)) {}

template <typename T>
void StreamCommandClient<T>::init() {
    // A second call finds the subscriptions already in place and adds none.
    if (!subscriptions_.empty()) return;
    subscriptions_.push_back(socket_->frames().listen([this](const QByteArray &payload) {
        try {
            // An undecodable frame is logged, by parseMessage and again here, and then dropped;
            // the stream keeps running.
            stream_.emit(parseMessage(parser_, payload));
        } catch (const std::exception &) {
            logger_->warning(QStringLiteral("Error parsing message"), describeException(std::current_exception()));
        }
    }));
    subscriptions_.push_back(socket_->errors().listen([this](const QString &error) {
        logger_->warning(QStringLiteral("Stream error"), error);
        errors_.emit(error);
    }));
    // A close is only logged; nothing is emitted on stream_ or errors_.
    subscriptions_.push_back(socket_->closed().listen(
        [this](const bool &) { logger_->info(QStringLiteral("Socket data stream closed")); }));
}

// The member templates are defined in this file, so only these explicitly instantiated types are
// available to other files.
template class StreamCommandClient<StatusMessage>;
template class StreamCommandClient<QString>;

// ---- OneTimeCommandClient

template <typename T>
OneTimeCommandClient<T>::OneTimeCommandClient(std::unique_ptr<SocketService> socket, CommandType command,
                                              std::shared_ptr<Logger> logger, SocketType socketType, Parser parser,
                                              std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeLimit)
    : BaseCommandClient(std::move(socket), command, std::move(logger), std::move(socketType)),
      parser_(std::move(parser)),
      scheduler_(std::move(scheduler)),
      timeLimit_(timeLimit) {}

template <typename T>
void OneTimeCommandClient<T>::finish() {
    // Clearing the subscriptions and cancelling the timer come before closing the socket, so the
    // listeners and the time-limit callback are dropped first.
    subscriptions_.clear();
    timer_.cancel();
    // The answer is in: this connection has nothing more to say.
    socket_->closeSocket();
}

template <typename T>
void OneTimeCommandClient<T>::init() {
    if (!subscriptions_.empty()) return;
    // Whichever comes first among an answer, an error, a close and the time limit settles the
    // result; fail does nothing once the result is settled.
    const auto fail = [this](const QString &message) {
        if (completer_.isCompleted()) return;
        completer_.fail(std::make_exception_ptr(Error(message)));
        finish();
    };
    subscriptions_.push_back(socket_->frames().listen([this, fail](const QByteArray &payload) {
        if (completer_.isCompleted()) return;
        try {
            // A frame that decodes completes the result, and one that does not fails it, so the
            // first frame always settles a one-time client.
            completer_.complete(parseMessage(parser_, payload));
            finish();
        } catch (const std::exception &) {
            const QString error = describeException(std::current_exception());
            logger_->warning(QStringLiteral("Error parsing message"), error);
            fail(error);
        }
    }));
    subscriptions_.push_back(socket_->errors().listen([this, fail](const QString &error) {
        logger_->warning(QStringLiteral("Stream error"), error);
        fail(error);
    }));
    subscriptions_.push_back(socket_->closed().listen(
        [fail](const bool &) { fail(QStringLiteral("Stream closed before receiving result")); }));
    // The timer starts at init, before launch connects, so the connection time counts toward the
    // limit. For example, a tcpPing on 40 links fails after 25000 ms with "No answer to the
    // tcpPing command within 25000 ms".
    timer_ = scheduler_->singleShot(timeLimit_, [this, fail] {
        fail(QStringLiteral("No answer to the %1 command within %2 ms").arg(commandName(command_)).arg(timeLimit_.count()));
    });
}

template class OneTimeCommandClient<QStringList>;
template class OneTimeCommandClient<QString>;

// ---- PingAllCommandClient

PingAllCommandClient::PingAllCommandClient(std::unique_ptr<SocketService> socket, std::shared_ptr<Logger> logger,
                                           SocketType socketType, std::function<void(const QString &)> onPartial,
                                           std::shared_ptr<Scheduler> scheduler, std::chrono::milliseconds timeLimit)
    : BaseCommandClient(std::move(socket), CommandType::pingAll, std::move(logger), std::move(socketType)),
      onPartial_(std::move(onPartial)),
      scheduler_(std::move(scheduler)),
      timeLimit_(timeLimit) {}

void PingAllCommandClient::finish() {
    subscriptions_.clear();
    timer_.cancel();
    socket_->closeSocket();
}

// The same one-time guard as OneTimeCommandClient's fail: only the first failure or completion
// counts.
void PingAllCommandClient::failWith(const QString &message) {
    if (completer_.isCompleted()) return;
    completer_.fail(std::make_exception_ptr(Error(message)));
    finish();
}

void PingAllCommandClient::init() {
    if (!subscriptions_.empty()) return;
    subscriptions_.push_back(socket_->frames().listen([this](const QByteArray &payload) {
        if (completer_.isCompleted()) return;
        try {
            // The frame is text first, as for every delay command, then a JSON object.
            parseMessage<QString>(parseTextMessage, payload);
            const Json frame = parsePayload(payload);
            if (!frame.is_object()) throw Error(QStringLiteral("The frame is not an object"));
            // The data member is passed on as JSON text; a frame without it yields the text null.
            const QString data = frame.contains("data") ? dumpJson(frame["data"]) : QStringLiteral("null");
            // Partial frames go to the callback and keep the client waiting, and they do not
            // restart the time limit. Any other type, or no type at all, makes the frame final.
            if (jsonString(frame, "type") == QStringLiteral("partial")) {
                if (onPartial_) onPartial_(data);
                return;
            }
            completer_.complete(data);
            finish();
        } catch (const std::exception &) {
            const QString error = describeException(std::current_exception());
            logger_->warning(QStringLiteral("Error parsing ping_all frame"), error);
            failWith(error);
        }
    }));
    subscriptions_.push_back(socket_->errors().listen([this](const QString &error) {
        logger_->warning(QStringLiteral("Stream error"), error);
        failWith(error);
    }));
    subscriptions_.push_back(socket_->closed().listen(
        [this](const bool &) { failWith(QStringLiteral("Stream closed before receiving ping_all result")); }));
    // The limit covers the whole test, partial frames included.
    timer_ = scheduler_->singleShot(timeLimit_, [this] {
        failWith(QStringLiteral("No ping_all result within %1 ms").arg(timeLimit_.count()));
    });
}

// ---- CommandClientFactory

CommandClientFactory::CommandClientFactory(std::shared_ptr<Logger> logger, std::shared_ptr<Scheduler> scheduler)
    : logger_(std::move(logger)), scheduler_(std::move(scheduler)) {}

std::chrono::milliseconds CommandClientFactory::delayTestLimit(int linkCount) {
    // Links are counted in rounds of 16, with at least one round. For example, 40 links give
    // (40+15)/16 = 3 rounds and 10000 + 3*5000 = 25000 ms, while 0 links still give 15000 ms.
    const int rounds = std::max(1, (linkCount + 15) / 16);
    return std::chrono::milliseconds(10'000 + rounds * 5'000);
}

// The stream is returned neither initialised nor launched; the caller runs init and launch and
// keeps the client alive while it listens.
std::unique_ptr<StreamCommandClient<StatusMessage>> CommandClientFactory::createStatusStream(SocketType type) {
    return std::make_unique<StreamCommandClient<StatusMessage>>(std::make_unique<SocketService>(logger_),
                                                                CommandType::status, logger_, type, parseStatusMessage);
}

std::unique_ptr<StreamCommandClient<QString>> CommandClientFactory::createVpnStateStream(SocketType type) {
    return std::make_unique<StreamCommandClient<QString>>(std::make_unique<SocketService>(logger_), CommandType::vpnState,
                                                          logger_, type, parseTextMessage);
}

namespace {

// The common run of a request: listen first so no frame is lost, send the command, then
// wait for the client's answer.
template <typename T, typename Client>
QCoro::Task<T> answerOf(std::unique_ptr<Client> client, std::optional<QString> arg) {
    client->init();
    auto launching = client->launch(arg);
    co_await std::move(launching);
    // launch logs and swallows its own errors, so a failed connection shows up only here, where it
    // becomes an exception.
    if (!client->connected()) throw Error(QStringLiteral("The command channel is not reachable"));
    auto answer = client->result();
    // The client lives in this coroutine's frame until the answer arrives, and is destroyed with
    // it.
    co_return co_await std::move(answer);
}

}  // namespace

QCoro::Task<QStringList> CommandClientFactory::getLogs(SocketType type) {
    // The client is moved into answerOf, which owns it for the request. The log request has no
    // argument and uses the fixed kOneShotLimit.
    return answerOf<QStringList>(
        std::make_unique<OneTimeCommandClient<QStringList>>(std::make_unique<SocketService>(logger_), CommandType::log, logger_,
                                                            type, parseLogMessage, scheduler_, kOneShotLimit),
        std::nullopt);
}

// links is sent as the argument; linkCount only sets the size of the time limit.
QCoro::Task<QString> CommandClientFactory::getTcpPing(QString links, int linkCount, SocketType type) {
    return answerOf<QString>(std::make_unique<OneTimeCommandClient<QString>>(std::make_unique<SocketService>(logger_),
                                                                             CommandType::tcpPing, logger_, type,
                                                                             parseTextMessage, scheduler_,
                                                                             delayTestLimit(linkCount)),
                             std::move(links));
}

QCoro::Task<QString> CommandClientFactory::getPingAll(QString request, int linkCount,
                                                       std::function<void(const QString &)> onPartial, SocketType type) {
    return answerOf<QString>(std::make_unique<PingAllCommandClient>(std::make_unique<SocketService>(logger_), logger_, type,
                                                                    std::move(onPartial), scheduler_,
                                                                    delayTestLimit(linkCount)),
                             std::move(request));
}

// ---- delay ordering

int pingDelaySortValue(const QString &delay) {
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const auto match = digits.match(delay);
    // A delay with no digits, such as "---", sorts last.
    if (!match.hasMatch()) return 999999;
    bool ok = false;
    const int value = match.captured(0).toInt(&ok);
    // A number too large for int, or 0, also sorts last; "120 ms" gives 120.
    if (!ok || value == 0) return 999999;
    return value;
}

std::optional<PingResult> fastestMemberPing(const QStringList &members, const QMap<QString, PingResult> &pings) {
    std::optional<PingResult> best;
    int bestValue = 999999;
    for (const QString &member : members) {
        const auto it = pings.constFind(member);
        if (it == pings.cend()) continue;
        const int value = pingDelaySortValue(it->delay);
        // The first member found is taken even at 999999 and is replaced only by a strictly
        // smaller value, so earlier members win ties.
        if (!best || value < bestValue) {
            best = *it;
            bestValue = value;
        }
    }
    // Members that are found but have no usable delay give nullopt, the same as finding no member.
    if (!best || bestValue == 999999) return std::nullopt;
    return best;
}

}  // namespace nimbra
