#pragma once

#include "core/platform/platform_channel.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVariant>

#include <functional>

namespace nimbra::test {

// The host's side of the platform channel for tests: each method answers what the test
// scripted (a value, or an error reply); unknown methods are not implemented, as with
// the real host. Every call is recorded.
class FakePlatformChannel final : public AbstractPlatformChannel {
public:
    using Handler = std::function<QVariant(const QVariant &arguments)>;

    void answer(const QString &method, QVariant value) {
        handlers_[method] = [value](const QVariant &) { return value; };
    }
    void handle(const QString &method, Handler handler) { handlers_[method] = std::move(handler); }
    void fail(const QString &method, const QString &code, const QString &message) {
        handlers_[method] = [code, message](const QVariant &) -> QVariant { throw PlatformChannelError(code, message); };
    }

    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) override {
        calls.append({method, arguments});
        const auto it = handlers_.constFind(method);
        if (it == handlers_.cend()) {
            throw PlatformChannelError(QString::fromLatin1(kNotImplementedCode), QStringLiteral("not implemented"));
        }
        co_return it.value()(arguments);
    }

    QList<QPair<QString, QVariant>> calls;

private:
    QMap<QString, Handler> handlers_;
};

}  // namespace nimbra::test
