#pragma once

#include "core/async/workers.h"
#include "domain/json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

// Typed settings (string, bool, int64, double, string list) under string keys in one
// JSON object file. Every write replaces the file atomically (QSaveFile), so a process
// killed mid-write leaves the old or the new file, never a torn one. Calls run in the
// order they are issued on one worker thread; each read-modify-write also holds
// "<file>.lock" so that the GUI and the command-line tool sharing a data directory
// never lose each other's updates. Nothing is cached: every getter reads the file.
//
// A missing file reads as an empty store. A file that does not parse, or whose top
// level is not an object, fails every operation (code preferencesCorrupt) rather
// than being replaced, so the user's settings are never wiped silently.
class KeyValueStore {
public:
    explicit KeyValueStore(QString filePath);
    ~KeyValueStore();
    KeyValueStore(const KeyValueStore &) = delete;
    KeyValueStore &operator=(const KeyValueStore &) = delete;

    const QString &filePath() const { return filePath_; }

    // Typed getters: std::nullopt when the key is absent; a stored value of another
    // type fails with nimbra::Error naming the key (an integer reads fine as a double).
    QCoro::Task<std::optional<QString>> getString(QString key);
    QCoro::Task<std::optional<bool>> getBool(QString key);
    QCoro::Task<std::optional<qint64>> getInt(QString key);
    QCoro::Task<std::optional<double>> getDouble(QString key);
    QCoro::Task<std::optional<QStringList>> getStringList(QString key);

    QCoro::Task<> setString(QString key, QString value);
    QCoro::Task<> setBool(QString key, bool value);
    QCoro::Task<> setInt(QString key, qint64 value);
    QCoro::Task<> setDouble(QString key, double value);
    QCoro::Task<> setStringList(QString key, QStringList value);

    QCoro::Task<> remove(QString key);
    QCoro::Task<bool> containsKey(QString key);
    // The whole map as stored.
    QCoro::Task<Json> readAll();

    // One atomic read-modify-write of the whole map on the worker thread, under the
    // inter-process lock; the file is rewritten only when the map changed. `change`
    // runs off the UI thread: it must only work on the map and its own captures.
    QCoro::Task<> update(std::function<void(Json &map)> change);

    // The same transaction, giving back what `change` returns.
    template <typename R>
    QCoro::Task<R> transact(std::function<R(Json &map)> change) {
        return worker_->run([path = filePath_, change = std::move(change)]() -> R {
            std::optional<R> result;
            modifyFile(path, [&](Json &map) { result.emplace(change(map)); });
            return std::move(*result);
        });
    }

    // Typed reading of one member of a map, as the getters do it; for transactions.
    static std::optional<QString> stringValue(const Json &map, const QString &key);
    static std::optional<bool> boolValue(const Json &map, const QString &key);
    static std::optional<qint64> intValue(const Json &map, const QString &key);
    static std::optional<double> doubleValue(const Json &map, const QString &key);
    static std::optional<QStringList> stringListValue(const Json &map, const QString &key);

private:
    static Json readFile(const QString &path);
    static void writeFile(const QString &path, const Json &map);
    static void modifyFile(const QString &path, const std::function<void(Json &)> &change);
    QCoro::Task<Json> get(QString key);  // a map holding only `key`, when stored

    QString filePath_;
    std::unique_ptr<SerialWorker> worker_;
};

}  // namespace nimbra
