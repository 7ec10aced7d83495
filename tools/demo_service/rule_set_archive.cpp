/*
 * Packs every .srs file of one folder into an in-memory ZIP and tags it for HTTP revalidation.
 * buildRuleSetArchive writes the archive with libzip into a temporary folder, reads the finished
 * file back, and derives the entity tag from those bytes, so identical bytes always get the same
 * tag. etagMatches then checks an If-None-Match header against that tag.
 */
#include "rule_set_archive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

#include <list>

namespace nimbra::demo {

RuleSetArchive buildRuleSetArchive(const QString &srsDir, QString *error) {
    const QDir dir(srsDir);
    const QStringList names = dir.entryList({QStringLiteral("*.srs")}, QDir::Files, QDir::Name);
    if (names.isEmpty()) {
        *error = QStringLiteral("no .srs files in %1 (build the client first, or pass --srs-dir)").arg(srsDir);
        return {};
    }
    QTemporaryDir temp;
    // The ZIP is written inside a temporary folder. That folder is deleted when temp goes out of
    // scope at return, which is after the bytes have been read back.
    const QByteArray path = temp.filePath(QStringLiteral("rule-set.zip")).toLocal8Bit();
    int code = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) {
        *error = QStringLiteral("cannot create the rule-set archive (libzip error %1)").arg(code);
        return {};
    }
    std::list<QByteArray> contents;  // libzip reads the buffers only when the archive closes
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(file.fileName());
            zip_discard(archive);
            return {};
        }
        // std::list keeps every earlier buffer at a fixed address while more are appended, so the
        // pointers given to zip_source_buffer stay valid until zip_close. With freep 0, the bytes
        // stay owned by contents.
        contents.push_back(file.readAll());
        zip_source_t *source = zip_source_buffer(archive, contents.back().constData(), zip_uint64_t(contents.back().size()), 0);
        const QByteArray entry = "sing-geosite-rule-set/" + name.toUtf8();
        if (!source || zip_file_add(archive, entry.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            if (source) zip_source_free(source);
            *error = QStringLiteral("cannot add %1 to the archive").arg(name);
            zip_discard(archive);
            return {};
        }
    }
    if (zip_close(archive) != 0) {
        *error = QStringLiteral("cannot write the rule-set archive");
        zip_discard(archive);
        return {};
    }
    QFile zipped(QString::fromLocal8Bit(path));
    if (!zipped.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read back the rule-set archive");
        return {};
    }
    RuleSetArchive result;
    result.bytes = zipped.readAll();
    // The tag is the first 32 hex digits of the archive's SHA-256, which is 128 bits, wrapped in
    // double quotes as the header form requires.
    result.etag = '"' + QCryptographicHash::hash(result.bytes, QCryptographicHash::Sha256).toHex().left(32) + '"';
    result.entries = int(names.size());
    return result;
}

bool etagMatches(const QByteArray &ifNoneMatch, const QByteArray &etag) {
    // Example: the value W/"ab", "cd" splits into W/"ab" and "cd". The first loses its W/ prefix
    // and then matches an etag of "ab". An empty header matches nothing.
    for (QByteArray tag : ifNoneMatch.split(',')) {
        tag = tag.trimmed();
        if (tag == "*") return true;
        if (tag.startsWith("W/")) tag = tag.mid(2);
        if (tag == etag) return true;
    }
    return false;
}

}  // namespace nimbra::demo
