#pragma once

#include <QString>

#include <optional>

namespace nimbra {

// The last check before an event parameter leaves the machine. No event is meant to carry
// a server's address or an account's link; this catches a value that does anyway.
//
// What a value looks like when it may not be sent: "an address" (an IPv4 or IPv6 address,
// or a host with a port), "a link" (a share link, or a web link with user info, a path, a
// query or a fragment, as subscription links have; also a domain followed by a path).
// Nothing when it may be sent: plain words, numbers (a server's hash id), bare domains.
std::optional<QString> sensitiveAnalyticsValue(const QString &value);

// The value as a log line may show it: a link keeps its scheme alone, anything else its
// first and last two characters.
QString maskedAnalyticsValue(const QString &value);

}  // namespace nimbra
