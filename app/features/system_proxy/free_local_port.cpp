#include "features/system_proxy/free_local_port.h"

#include <QTcpServer>

namespace nimbra {

std::optional<int> chooseFreeLocalPort(QRandomGenerator &random, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        // The upper bound of bounded is exclusive, hence the +1.
        const int port = static_cast<int>(random.bounded(kFirstChosenMixedPort, kLastChosenMixedPort + 1));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) return port;
    }
    return std::nullopt;
}

}  // namespace nimbra
