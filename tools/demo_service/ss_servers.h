#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace nimbra::demo {

struct DemoServer {
    QString name;         // with its flag, as the subscription names it: "🇩🇪 Frankfurt"
    QString protocol;     // "shadowsocks" or "vless"
    QString method;       // Shadowsocks cipher
    QString password;     // Shadowsocks password or VLESS user id
    quint16 port = 0;
    QString description;  // shown under the server in the client
};

// Real shadowsocks-libev servers on free loopback ports, one per cipher the core
// speaks, with passwords made at start. They die with this process (the parent-death
// signal), so even a killed demo leaves none behind.
class SsServers final {
public:
    SsServers() = default;
    ~SsServers();
    SsServers(const SsServers &) = delete;
    SsServers &operator=(const SsServers &) = delete;

    // Starts them all and waits until each listens; false with a reason otherwise.
    bool start(const QString &program, QString *error);
    void stop();

    // The Shadowsocks servers followed by one VLESS server on a closed port, which the
    // core does not implement: the user sees how such a server is reported.
    const QList<DemoServer> &servers() const { return servers_; }

private:
    QTemporaryDir configDir_;  // owner-only, removed with the servers
    QList<DemoServer> servers_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

// A port on 127.0.0.1 that was free a moment ago.
quint16 freeLoopbackPort();

}  // namespace nimbra::demo
