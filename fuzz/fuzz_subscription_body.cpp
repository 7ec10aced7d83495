// Subscription bodies come from the network: parsing one must never crash, throw or
// break the invariants the server list relies on, whatever the bytes are.
#include "core/logger/logger.h"
#include "features/servers/server_list_parser.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace nimbra;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the transport: the bytes as the body itself, or wrapped in
    // Base64 (so the decoded text, invalid UTF-8 included, reaches the line parser).
    const bool wrap = data[0] & 1;
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QString body = wrap ? QString::fromLatin1(bytes.toBase64()) : QString::fromUtf8(bytes);

    const ServerListParser parser(std::make_shared<Logger>());
    const ServerDescriptions descriptions{{QStringLiteral("Frankfurt"), QStringLiteral("Fast")}};
    const auto servers = parser.parseSubscriptionBody(body, descriptions);
    for (const auto &server : servers) {
        check(!server.ip.isEmpty());
        check(server.configurations.size() == 1);
    }

    QStringList favorites;
    if (!servers.isEmpty()) favorites.append(servers.front().ip);
    const auto all = ServerListParser::assembleServerList(servers, servers, favorites, false);
    check(all.size() == 2 * servers.size());
    const auto unique = ServerListParser::assembleServerList(servers, servers, favorites, true);
    QSet<QString> ips;
    for (const auto &server : unique) {
        check(!ips.contains(server.ip));
        ips.insert(server.ip);
        check(server.isFavorite == favorites.contains(server.ip));
    }
    check(unique.size() <= servers.size());
    return 0;
}
