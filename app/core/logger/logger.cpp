/*
 * Keeps log records in a bounded, mutex-guarded deque and formats them for export. The level
 * methods go through log, which stamps the time, and then add. add appends the record, drops the
 * oldest records beyond capacity and calls the listener outside the lock. history returns a copy,
 * and formatLogRecord and exportLogText turn records into text.
 */
#include "core/logger/logger.h"

#include <chrono>

namespace nimbra {

QString logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return QStringLiteral("debug");
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::error: return QStringLiteral("error");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("info");
}

// A zero or negative capacity falls back to 3000.
Logger::Logger(int capacity) : capacity_(capacity > 0 ? capacity : kDefaultCapacity) {}

void Logger::debug(const QString &message, std::optional<QString> error, std::optional<QString> stack) {
    log(LogLevel::debug, message, std::move(error), std::move(stack));
}
void Logger::info(const QString &message, std::optional<QString> error, std::optional<QString> stack) {
    log(LogLevel::info, message, std::move(error), std::move(stack));
}
void Logger::warning(const QString &message, std::optional<QString> error, std::optional<QString> stack) {
    log(LogLevel::warning, message, std::move(error), std::move(stack));
}
void Logger::error(const QString &message, std::optional<QString> error, std::optional<QString> stack) {
    log(LogLevel::error, message, std::move(error), std::move(stack));
}

void Logger::log(LogLevel level, const QString &message, std::optional<QString> error,
                 std::optional<QString> stack) {
    const auto now = std::chrono::system_clock::now();
    // The microseconds since the epoch are split into milliseconds for the QDateTime and a 0..999
    // remainder: 5123456 µs gives 5123 ms and microsecond 456.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    LogRecord record;
    record.time = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    record.microsecond = static_cast<int>(micros % 1000);
    record.level = level;
    record.message = message;
    record.error = std::move(error);
    record.stackTrace = std::move(stack);
    add(std::move(record));
}

void Logger::add(LogRecord record) {
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        // A copy is stored because the record is still passed to the listener after the lock is
        // released.
        records_.push_back(record);
        while (static_cast<int>(records_.size()) > capacity_) records_.pop_front();
        // The listener is copied under the lock and called after it is released. This lets a
        // listener log or call setListener without deadlocking; it runs on the thread that logged.
        listener = listener_;
    }
    if (listener) listener(record);
}

std::vector<LogRecord> Logger::history() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can read it without holding the lock.
    return {records_.begin(), records_.end()};
}

void Logger::clearHistory() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void Logger::setListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

QString isoLocalTime(const QDateTime &time, int microsecond) {
    const QDateTime local = time.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The microseconds are padded to three digits and appended after the milliseconds: 7 turns
    // ".345" into ".345007", while 0 adds nothing.
    if (microsecond != 0) text += QStringLiteral("%1").arg(microsecond, 3, 10, QLatin1Char('0'));
    return text;
}

QString formatLogRecord(const LogRecord &record) {
    QString text = QLatin1Char('[') + isoLocalTime(record.time, record.microsecond) + QStringLiteral("] ");
    // Records without a level show their title in its place.
    text += record.level ? QStringLiteral("LogLevel.") + logLevelName(*record.level) : record.title;
    text += QStringLiteral(": ") + record.message;
    if (record.error) text += QStringLiteral("\n  ") + *record.error;
    if (record.stackTrace) text += QLatin1Char('\n') + *record.stackTrace;
    return text;
}

QString exportLogText(const std::vector<LogRecord> &records) {
    QStringList blocks;
    blocks.reserve(static_cast<qsizetype>(records.size()));
    for (const auto &record : records) blocks.append(formatLogRecord(record));
    return blocks.join(QLatin1Char('\n'));
}

}  // namespace nimbra
