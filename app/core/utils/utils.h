#pragma once

#include <QString>

namespace nimbra {

// String helpers shared by the features: links, hosts and domains.
class Utils {
public:
    Utils() = delete;

    // The host of a link or bare domain ("http://" is assumed when the text starts with
    // neither "http://" nor "https://"); the text itself when the host is empty, "" when
    // the text is empty or cannot be parsed.
    static QString extractHost(const QString &text);

    // The domain key by which URL lists compare entries: the host without a leading
    // "www.". A text that cannot be parsed gives "www." + the text without its
    // "http(s)://" and "www." prefixes, so it still compares equal to itself.
    static QString extractDomain(const QString &text);
};

}  // namespace nimbra
