#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nimbra {

// The assets shipped beside the application, addressed by keys such as
// "assets/json/urls.json". Reads go to the folder given at construction (normally
// AppPaths::assetsDir()), so tests can point it at a folder of their own.
class AppAssets {
public:
    explicit AppAssets(QString assetsDir);

    const QString &directory() const { return dir_; }
    // Every asset key, sorted (ordinal), so listings are the same on every machine.
    QStringList list() const;
    // Throws nimbra::Error (code assetNotFound) when the asset is missing or unreadable.
    QByteArray load(const QString &key) const;
    QString loadString(const QString &key) const;  // UTF-8
    // The file behind a key ("" for a key outside "assets/").
    QString filePath(const QString &key) const;

private:
    QString dir_;
};

}  // namespace nimbra
