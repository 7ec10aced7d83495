/*
 * Keeps the security event log and the count of checked URLs. readEventLog expects the log as JSON
 * text under one key and parses it into records. addSecurityEvent reads, prepends and rewrites the
 * log in one store update, so concurrent events are not lost.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

namespace {

QList<SecurityEventRecord> readEventLog(const Json &map) {
    QList<SecurityEventRecord> records;
    auto it = map.find(K::securityEventsLog);
    if (it == map.end() || !it->is_string()) return records;
    Json log;
    try {
        log = Json::parse(it->get<std::string>());
    } catch (const Json::exception &) {
        return records;  // a damaged log reads as empty and is replaced by the next event
    }
    if (!log.is_array()) return records;
    for (const auto &item : log) {
        if (auto record = SecurityEventRecord::fromJson(item)) records.append(*record);
    }
    return records;
}

}  // namespace

QCoro::Task<QList<SecurityEventRecord>> Preferences::securityEventsLog() { co_return readEventLog(co_await store_->readAll()); }

QCoro::Task<> Preferences::addSecurityEvent(SecurityEventType type) {
    // The time is taken before the update is queued, so it is when the call was made, not when the
    // store's worker runs the change.
    const SecurityEventRecord record{type, clock_->nowMs()};
    return store_->update([record](Json &map) {
        QList<SecurityEventRecord> log = readEventLog(map);
        log.prepend(record);
        // With 200 records stored, the new one makes 201 and the oldest, at the end, is dropped.
        if (log.size() > kSecurityEventLogCapacity) log.resize(kSecurityEventLogCapacity);
        Json array = Json::array();
        for (const auto &entry : log) array.push_back(entry.toJson());
        storeJson(map, K::securityEventsLog, array);
    });
}

QCoro::Task<> Preferences::incrementSecurityUrlsCheckedCount() {
    return store_->update([](Json &map) {
        const qint64 count = KeyValueStore::intValue(map, keyText(K::securityUrlsCheckedCount)).value_or(0);
        // Reading and writing happen in one update, so two overlapping increments add 2; an absent
        // count starts at 0.
        map[K::securityUrlsCheckedCount] = static_cast<std::int64_t>(count + 1);
    });
}

}  // namespace nimbra
