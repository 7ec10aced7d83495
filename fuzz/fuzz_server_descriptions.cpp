// The x-server-descriptions header comes from the network: decoding it must never
// crash or throw, only give an empty map for anything malformed.
#include "core/logger/logger.h"
#include "features/servers/server_list_parser.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace nimbra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the shape: the bytes as the header itself, or "base64:" and
    // the Base64 of the bytes, so the fuzzer works on the JSON inside directly.
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QString header = (data[0] & 1) ? QStringLiteral("base64:") + QString::fromLatin1(bytes.toBase64())
                                         : QString::fromUtf8(bytes);

    const ServerListParser parser(std::make_shared<Logger>());
    const ServerDescriptions descriptions = parser.decodeServerDescriptions(header);
    // Names are stored trimmed, so lookups by a trimmed fragment find them.
    for (auto it = descriptions.cbegin(); it != descriptions.cend(); ++it) {
        if (it.key() != it.key().trimmed()) std::abort();
    }
    return 0;
}
