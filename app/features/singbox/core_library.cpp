/*
 * Loads the native core from one absolute path and wraps its C exports as Qt calls. Each wrapper
 * resolves its export through symbol(), which opens the library on first use and keeps it open for
 * the object's life. It converts arguments to UTF-8 byte arrays that outlive the call and turns
 * every returned char pointer into a QString through take(), which frees the native copy.
 * Error-returning exports map a null or empty string to success, while the two pair-returning
 * exports hand both strings back. A failure to open or resolve surfaces as a nimbra::Error with
 * coreMissing or coreSymbol.
 */
#include "features/singbox/core_library.h"

#include "core/constants/app_paths.h"
#include "domain/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdlib>

#if defined(Q_OS_WIN)
#include <objbase.h>
#endif

namespace nimbra {

namespace {

// The ABI of the core's exports.
struct LinksResult {
    char *r0;
    char *r1;
};
struct TestResult {
    unsigned char r0;
    char *r1;
};
using SetupFn = char *(*)(const char *, const char *, const char *);
using StartFn = char *(*)(const char *, unsigned char);
using StopFn = char *(*)();
using LinksFn = LinksResult (*)(const char *);
using TestFn = TestResult (*)(const char *);

// Returned strings belong to the caller, allocated with the COM task allocator on
// Windows and malloc elsewhere.
void freeCoreString(char *text) {
    // Null is accepted and ignored, so callers may pass any returned field without checking it.
    if (!text) return;
#if defined(Q_OS_WIN)
    CoTaskMemFree(text);
#else
    std::free(text);
#endif
}

// Copies the UTF-8 text and frees the native string in one step, so no caller can forget the free
// or use the pointer afterwards; null yields an empty QString.
QString take(char *text) {
    if (!text) return {};
    QString copy = QString::fromUtf8(text);
    freeCoreString(text);
    return copy;
}

// An empty message counts as success just like null: both become nullopt.
std::optional<QString> errorText(char *text) {
    const QString copy = take(text);
    if (copy.isEmpty()) return std::nullopt;
    return copy;
}

QString libraryFileName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("ostrel_core.dll");
#else
    return QStringLiteral("libostrel_core.so");
#endif
}

}  // namespace

// Resolution order: NIMBRA_CORE_PATH, then the project folder with no existence check, then data/
// and the executable's folder, each only where the file exists.
QString CoreLibrary::defaultPath() {
    const QString explicitPath = qEnvironmentVariable("NIMBRA_CORE_PATH");
    if (!explicitPath.isEmpty()) return QFileInfo(explicitPath).absoluteFilePath();
    // Loaded by a host: the core sits in the same project folder as the application.
    const QString project = AppPaths::projectDir();
    if (!project.isEmpty()) return QDir(project).absoluteFilePath(libraryFileName());
    // Without a QCoreApplication instance the executable's folder is not available, so the current
    // directory is used instead.
    const QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    for (const QString &folder : {base + QStringLiteral("/data"), base}) {
        const QString candidate = QDir(folder).absoluteFilePath(libraryFileName());
        if (QFileInfo::exists(candidate)) return candidate;
    }
    // When neither candidate exists the data/ path is still returned, so the later load fails with
    // coreMissing naming that path.
    return QDir(base + QStringLiteral("/data")).absoluteFilePath(libraryFileName());
}

CoreLibrary::CoreLibrary(QString path) : path_(std::move(path)) {}

// Only a missing symbol becomes null; a library that cannot be opened still throws coreMissing.
void *CoreLibrary::optionalSymbol(const char *name) {
    try {
        return symbol(name);
    } catch (const Error &error) {
        if (error.code() == ErrorCode::coreSymbol) return nullptr;
        throw;
    }
}

void *CoreLibrary::symbol(const char *name) {
    // library_ is set only after a successful load, so a failed open is tried again on the next
    // call rather than remembered.
    if (!library_) {
        // Only this exact file: a relative or bare name would let the loader search.
        if (!QFileInfo(path_).isAbsolute() || !QFileInfo::exists(path_)) {
            throw Error(QStringLiteral("The core library %1 does not exist").arg(path_), ErrorCode::coreMissing);
        }
        auto library = std::make_unique<QLibrary>(path_);
        if (!library->load()) {
            throw Error(QStringLiteral("Cannot load the core library: ") + library->errorString(), ErrorCode::coreMissing);
        }
        library_ = std::move(library);
    }
    // Every call resolves the name again; only the loaded library is kept.
    void *address = reinterpret_cast<void *>(library_->resolve(name));
    if (!address) {
        throw Error(QStringLiteral("The core library has no symbol %1").arg(QLatin1String(name)), ErrorCode::coreSymbol);
    }
    return address;
}

std::optional<QString> CoreLibrary::setup(const QString &baseDir, const QString &workingDir, const QString &tempDir) {
    auto fn = reinterpret_cast<SetupFn>(symbol("setup"));
    const QByteArray base = baseDir.toUtf8();
    const QByteArray working = workingDir.toUtf8();
    const QByteArray temp = tempDir.toUtf8();
    // The byte arrays live until the call returns, so the core may read the pointers for the whole
    // call.
    return errorText(fn(base.constData(), working.constData(), temp.constData()));
}

std::optional<QString> CoreLibrary::start(const QString &config) {
    auto fn = reinterpret_cast<StartFn>(symbol("start"));
    const QByteArray text = config.toUtf8();
    return errorText(fn(text.constData(), 0));
}

std::optional<QString> CoreLibrary::startJson(const QString &config) {
    auto fn = reinterpret_cast<StartFn>(symbol("startJson"));
    const QByteArray text = config.toUtf8();
    return errorText(fn(text.constData(), 0));
}

std::optional<QString> CoreLibrary::stop() {
    auto fn = reinterpret_cast<StopFn>(symbol("stop"));
    return errorText(fn());
}

std::optional<QString> CoreLibrary::teardown() {
    auto fn = reinterpret_cast<StopFn>(optionalSymbol("teardown"));
    // A core without the teardown export reports success.
    if (!fn) return std::nullopt;
    return errorText(fn());
}

std::pair<QString, QString> CoreLibrary::getLinksJson(const QString &linksJson) {
    auto fn = reinterpret_cast<LinksFn>(symbol("getLinksJson"));
    const QByteArray text = linksJson.toUtf8();
    const LinksResult result = fn(text.constData());
    // Both fields are taken separately, so each native string is freed even when the other is
    // null.
    QString json = take(result.r0);
    QString error = take(result.r1);
    return {std::move(json), std::move(error)};
}

std::pair<bool, QString> CoreLibrary::testLink(const QString &link) {
    auto fn = reinterpret_cast<TestFn>(symbol("testLink"));
    const QByteArray text = link.toUtf8();
    const TestResult result = fn(text.constData());
    // Only the value 1 counts as usable; any other byte, with or without error text, reads as
    // false.
    return {result.r0 == 1, take(result.r1)};
}

}  // namespace nimbra
