#pragma once

#include "core/preferences/display_settings.h"
#include "domain/protocol_type.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra {

// String helpers shared by the features: links, hosts and domains.
class Utils {
public:
    Utils() = delete;

    // The host of a link or bare domain ("http://" is assumed when the text starts with
    // neither "http://" nor "https://"); the text itself when the host is empty, "" when
    // the text is empty or cannot be parsed.
    static QString extractHost(const QString &text);
    // A TCP port written as decimal text (1 to 65535), or nothing.
    static std::optional<int> parsePort(const QString &text);

    // The domain key by which URL lists compare entries: the host without a leading
    // "www.". A text that cannot be parsed gives "www." + the text without its
    // "http(s)://" and "www." prefixes, so it still compares equal to itself.
    static QString extractDomain(const QString &text);
    // The ProtocolType whose name equals the link's scheme (the text before the first
    // "://", the whole text without one) exactly; throws nimbra::Error
    // "Unsupported protocol: <scheme>" otherwise.
    static ProtocolType extractProtocol(const QString &link);

    // The scheme prefix of a preferred protocol; auto, vless and no preference give "vless://".
    static QString getProtocolPrefix(std::optional<Protocols> protocol);

    // The name under which the core knows a server's outbound: the "tag" of a JSON
    // outbound (the text itself when it has none or cannot be read), otherwise extractTag.
    static QString extractTagFromUrl(const QString &url);

    // The percent-decoded text after the last "#" (undecoded when decoding fails), or the
    // whole link when it has no "#".
    static QString extractTag(const QString &link);

    // The member tags of a JSON "urltest" outbound; empty for anything else.
    static QStringList extractGroupMembers(const QString &url);

    // The letter shown for a host: the first character, upper-cased, of the part that is
    // most likely the site's name ("mail.google.com" -> "G"); "?" for "".
    static QString getHostFirstLetter(const QString &host);

    static bool isUrlValid(const QString &text);
    static bool isEmailValid(const QString &text);
};

}  // namespace nimbra
