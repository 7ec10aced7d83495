#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include <zip.h>

#include <list>
#include <stdexcept>

namespace nimbra::test {

// A ZIP archive in memory, built with libzip: each entry is a name and its bytes; a
// name ending in "/" is a folder entry.
inline QByteArray buildZip(const QList<QPair<QString, QByteArray>> &entries) {
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("archive.zip")).toLocal8Bit();
    int error = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    std::list<QByteArray> keep;  // libzip reads the buffers only when the archive closes
    for (const auto &[name, bytes] : entries) {
        const QByteArray utf8 = name.toUtf8();
        if (name.endsWith(QLatin1Char('/'))) {
            zip_dir_add(archive, utf8.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        keep.push_back(bytes);
        zip_source_t *source = zip_source_buffer(archive, keep.back().constData(), keep.back().size(), 0);
        if (!source || zip_file_add(archive, utf8.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("archive not written");
    return file.readAll();
}

}  // namespace nimbra::test
