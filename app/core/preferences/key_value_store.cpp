/*
 * Stores settings in one JSON file. Every file operation is a static function that takes the path,
 * so the lambdas sent to the serial worker capture only copies of the path and key and never touch
 * the store object. Typed getters fetch a one-member map through get() on the worker, then check
 * its type with the static *Value readers once the coroutine resumes. Setters, remove() and
 * update() all pass a closure that changes the map to modifyFile. modifyFile reads the file under
 * the inter-process lock, applies the change and writes the file back only when the map differs.
 */
#include "core/preferences/key_value_store.h"

#include "domain/error.h"
#include "core/utils/inter_process_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <limits>

namespace nimbra {

namespace {

// Integers are tested before the general number case, so 5 is reported as "an integer" and only
// 5.5 as "a double". Any kind not matched above is reported as an object.
QString typeName(const Json &value) {
    if (value.is_string()) return QStringLiteral("a string");
    if (value.is_boolean()) return QStringLiteral("a boolean");
    if (value.is_number_integer()) return QStringLiteral("an integer");
    if (value.is_number()) return QStringLiteral("a double");
    if (value.is_array()) return QStringLiteral("a list");
    if (value.is_null()) return QStringLiteral("null");
    return QStringLiteral("an object");
}

// For example, "launchCount" holding "5" and read as an integer gives: The preference
// "launchCount" holds a string, not an integer.
[[noreturn]] void wrongType(const QString &key, const Json &value, const char *expected) {
    throw Error(QStringLiteral("The preference \"%1\" holds %2, not %3").arg(key, typeName(value), QLatin1String(expected)),
                ErrorCode::preferenceType);
}

// The returned pointer points into `map`, so it stays valid only while that map is alive and
// unchanged.
const Json *member(const Json &map, const QString &key) {
    auto it = map.find(toUtf8(key));
    return it == map.end() ? nullptr : &*it;
}

}  // namespace

// Each store owns its own worker, so two stores on the same file are ordered only by the file
// lock, not by a shared queue.
KeyValueStore::KeyValueStore(QString filePath)
    : filePath_(std::move(filePath)), worker_(std::make_unique<SerialWorker>()) {}

KeyValueStore::~KeyValueStore() = default;

std::optional<QString> KeyValueStore::stringValue(const Json &map, const QString &key) {
    const Json *value = member(map, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrongType(key, *value, "a string");
    return fromUtf8(value->get<std::string>());
}

std::optional<bool> KeyValueStore::boolValue(const Json &map, const QString &key) {
    const Json *value = member(map, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) wrongType(key, *value, "a boolean");
    return value->get<bool>();
}

std::optional<qint64> KeyValueStore::intValue(const Json &map, const QString &key) {
    const Json *value = member(map, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer()) wrongType(key, *value, "an integer");
    // Values beyond int64 cannot be written by this store; read them as the nearest.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                  : static_cast<qint64>(u);
    }
    return value->get<qint64>();
}

std::optional<double> KeyValueStore::doubleValue(const Json &map, const QString &key) {
    const Json *value = member(map, key);
    if (!value) return std::nullopt;
    // is_number also accepts integers, and get<double> converts them, so a stored 3 reads as 3.0.
    if (!value->is_number()) wrongType(key, *value, "a double");
    return value->get<double>();
}

std::optional<QStringList> KeyValueStore::stringListValue(const Json &map, const QString &key) {
    const Json *value = member(map, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(key, *value, "a string list");
    QStringList list;
    for (const auto &item : *value) {
        // A single non-text item fails the whole read, so ["a", 1] gives no partial list.
        if (!item.is_string()) wrongType(key, *value, "a string list");
        list.append(fromUtf8(item.get<std::string>()));
    }
    return list;
}

Json KeyValueStore::readFile(const QString &path) {
    QFile file(path);
    // Absence is checked before opening, so a file that was never written is an empty map, while
    // one that exists but cannot be opened is an error.
    if (!file.exists()) return Json::object();
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Cannot read the preferences file %1: %2").arg(path, file.errorString()),
                    ErrorCode::preferencesRead);
    }
    const QByteArray bytes = file.readAll();
    Json map;
    try {
        map = Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception &e) {
        throw Error(QStringLiteral("The preferences file %1 is damaged: %2").arg(path, QString::fromUtf8(e.what())),
                    ErrorCode::preferencesCorrupt);
    }
    if (!map.is_object()) {
        throw Error(QStringLiteral("The preferences file %1 is damaged: its top level is not an object").arg(path),
                    ErrorCode::preferencesCorrupt);
    }
    return map;
}

void KeyValueStore::writeFile(const QString &path, const Json &map) {
    // The result of mkpath is not checked; a directory that cannot be made shows up as the open
    // failure below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Tab-indented, non-ASCII characters written as is, and invalid UTF-8 in strings replaced with
    // U+FFFD instead of making dump throw.
    const std::string text = map.dump(1, '\t', false, Json::error_handler_t::replace);
    // QSaveFile puts the new file in place only on commit(), so a failed open, short write or
    // failed commit leaves the previous file untouched.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !file.commit()) {
        throw Error(QStringLiteral("Cannot write the preferences file %1: %2").arg(path, file.errorString()),
                    ErrorCode::preferencesWrite);
    }
}

void KeyValueStore::modifyFile(const QString &path, const std::function<void(Json &)> &change) {
    // The lock is taken before the read and released at the end of the scope, after the write.
    // Another process therefore cannot write between this read and this write.
    const InterProcessLock lock(path, ErrorCode::preferencesLocked);
    Json map = readFile(path);
    // The copy lets no-op changes skip the write. For example, setting a key to the value it
    // already holds, or removing an absent key, leaves the file untouched.
    const Json before = map;
    change(map);
    if (!map.is_object()) throw Error(QStringLiteral("A preferences update replaced the map by a non-object"));
    if (map != before) writeFile(path, map);
}

QCoro::Task<Json> KeyValueStore::get(QString key) {
    // Only the one member crosses back to the UI thread.
    return worker_->run([path = filePath_, key = toUtf8(key)] {
        const Json map = readFile(path);
        Json single = Json::object();
        // An absent key yields an empty object, which the typed readers turn into std::nullopt.
        if (auto it = map.find(key); it != map.end()) single[key] = *it;
        return single;
    });
}

QCoro::Task<std::optional<QString>> KeyValueStore::getString(QString key) {
    // The type check runs after the worker result arrives, so a wrong-type Error surfaces from
    // this co_await.
    co_return stringValue(co_await get(key), key);
}

QCoro::Task<std::optional<bool>> KeyValueStore::getBool(QString key) {
    co_return boolValue(co_await get(key), key);
}

QCoro::Task<std::optional<qint64>> KeyValueStore::getInt(QString key) {
    co_return intValue(co_await get(key), key);
}

QCoro::Task<std::optional<double>> KeyValueStore::getDouble(QString key) {
    co_return doubleValue(co_await get(key), key);
}

QCoro::Task<std::optional<QStringList>> KeyValueStore::getStringList(QString key) {
    co_return stringListValue(co_await get(key), key);
}

QCoro::Task<> KeyValueStore::setString(QString key, QString value) {
    // map[key] replaces whatever was stored under the key, whatever its type.
    return update([key = toUtf8(key), value = toUtf8(value)](Json &map) { map[key] = value; });
}

QCoro::Task<> KeyValueStore::setBool(QString key, bool value) {
    return update([key = toUtf8(key), value](Json &map) { map[key] = value; });
}

QCoro::Task<> KeyValueStore::setInt(QString key, qint64 value) {
    return update([key = toUtf8(key), value](Json &map) { map[key] = static_cast<std::int64_t>(value); });
}

QCoro::Task<> KeyValueStore::setDouble(QString key, double value) {
    return update([key = toUtf8(key), value](Json &map) { map[key] = value; });
}

QCoro::Task<> KeyValueStore::setStringList(QString key, QStringList value) {
    return update([key = toUtf8(key), value = toJsonArray(value)](Json &map) { map[key] = value; });
}

QCoro::Task<> KeyValueStore::remove(QString key) {
    // Erasing an absent key changes nothing, so no write follows.
    return update([key = toUtf8(key)](Json &map) { map.erase(key); });
}

QCoro::Task<bool> KeyValueStore::containsKey(QString key) {
    // This reads the whole file. A key holding null still counts as present.
    return worker_->run([path = filePath_, key = toUtf8(key)] { return readFile(path).contains(key); });
}

QCoro::Task<Json> KeyValueStore::readAll() {
    return worker_->run([path = filePath_] { return readFile(path); });
}

QCoro::Task<> KeyValueStore::update(std::function<void(Json &map)> change) {
    // The closure is moved into the worker task and runs there inside modifyFile.
    return worker_->run([path = filePath_, change = std::move(change)] { modifyFile(path, change); });
}

}  // namespace nimbra
