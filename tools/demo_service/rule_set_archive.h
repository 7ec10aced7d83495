#pragma once

#include <QByteArray>
#include <QString>

namespace nimbra::demo {

// The site-category bundle as the public rule-set branch is published: a ZIP whose
// entries sit in one top folder ("sing-geosite-rule-set/geosite-<id>.srs"), with an
// entity tag derived from its bytes.
struct RuleSetArchive {
    QByteArray bytes;
    QByteArray etag;  // quoted, as sent in the ETag header
    int entries = 0;
};

// Zips every .srs file of the folder (sorted by name); fails with a reason when the
// folder has none.
RuleSetArchive buildRuleSetArchive(const QString &srsDir, QString *error);

// Whether an If-None-Match header value names this tag (weak or strong, lists, "*").
bool etagMatches(const QByteArray &ifNoneMatch, const QByteArray &etag);

}  // namespace nimbra::demo
