#pragma once

#include <QString>

#include <optional>

namespace nimbra {

// The parts of a URI reference, read leniently the way the client's link and domain
// helpers need them: only the authority is validated strictly (host characters, port,
// bracketed IPv6 literal); path, query and fragment are kept as written.
struct Uri {
    QString scheme;                  // without ":"; empty for a relative reference
    bool hasAuthority = false;       // "//" followed the scheme
    QString userInfo;                // percent-encoded, as written
    QString host;                    // percent-decoded, ASCII letters lower-cased, IPv6 without brackets
    std::optional<int> port;
    QString path;
    std::optional<QString> query;
    std::optional<QString> fragment;

    // std::nullopt when the text cannot be a URI: a bad scheme, a host with characters that
    // cannot appear there, a malformed escape in the host, a non-numeric or out-of-range
    // port, or an unterminated or invalid "[...]" IPv6 literal.
    static std::optional<Uri> parse(const QString &text);
};

// Decodes %XX escapes as UTF-8; std::nullopt on a malformed escape or invalid UTF-8.
std::optional<QString> percentDecode(const QString &text);

}  // namespace nimbra
