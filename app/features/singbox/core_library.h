#pragma once

#include <QLibrary>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace nimbra {

// The native network core, opened by absolute path only: a library of the same name
// planted in the working directory or on the search path is never picked up. Symbols
// are resolved at first use; every string the core returns is copied and freed with
// the platform allocator the core used.
class CoreLibrary {
public:
    // NIMBRA_CORE_PATH when set; otherwise the core in the host's project folder, or
    // without a host beside the application's data (data/ next to the executable, or
    // the executable's own folder).
    static QString defaultPath();

    explicit CoreLibrary(QString path = defaultPath());
    const QString &path() const { return path_; }

    // Each returns the core's error text, or nothing on success. Throws nimbra::Error
    // when the library or the symbol cannot be loaded.
    std::optional<QString> setup(const QString &baseDir, const QString &workingDir, const QString &tempDir);
    std::optional<QString> start(const QString &config);
    std::optional<QString> startJson(const QString &config);
    std::optional<QString> stop();
    // Ends the core for this process: its configuration, command channel and threads.
    // An optional export: a core without it is left to end with the process.
    std::optional<QString> teardown();
    // (JSON text, error text)
    std::pair<QString, QString> getLinksJson(const QString &linksJson);
    // (usable, error text)
    std::pair<bool, QString> testLink(const QString &link);

private:
    void *symbol(const char *name);
    // Null when the core does not export the name.
    void *optionalSymbol(const char *name);

    QString path_;
    std::unique_ptr<QLibrary> library_;
};

}  // namespace nimbra
