#pragma once

#include <QString>

namespace nimbra {

// Helpers that callers use before a secret reaches a log line.

// Keeps the first and last two characters of a long secret ("abcdef123" -> "ab***23");
// short secrets become "***".
QString maskSecret(const QString &secret);

// Keeps scheme, host and port of a URL and hides its path, query, fragment and any
// user info, which carry the account's credentials ("https://h/sub/TOKEN" -> "https://h/***").
QString maskUrl(const QString &url);

// Replaces every UUID inside a text (UUID credentials of share links) by a masked form.
QString maskUuids(const QString &text);

// A server's name or tag as a log line may show it. A server without a name goes by its
// whole share link or JSON outbound, credentials and all: a link keeps its scheme, host
// and port, a JSON outbound shows nothing; any other name stays as it is.
QString maskServerName(const QString &name);

}  // namespace nimbra
