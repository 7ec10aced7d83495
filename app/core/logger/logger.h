#pragma once

#include <QDateTime>
#include <QString>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace nimbra {

enum class LogLevel { debug, info, warning, error };

QString logLevelName(LogLevel level);  // "debug", "info", ...

struct LogRecord {
    QDateTime time;        // local time, millisecond precision
    int microsecond = 0;   // the microseconds within the millisecond (0..999)
    std::optional<LogLevel> level;
    QString title;         // shown instead of the level for records without one
    QString message;
    std::optional<QString> error;
    std::optional<QString> stackTrace;
};

// The application's one logger: an in-memory history of at most `capacity` records,
// nothing printed to the console. Safe to call from worker threads. It masks
// nothing by itself: callers pass secrets through the helpers of log_masking.h.
class Logger {
public:
    static constexpr int kDefaultCapacity = 3000;

    explicit Logger(int capacity = kDefaultCapacity);

    void debug(const QString &message, std::optional<QString> error = {}, std::optional<QString> stack = {});
    void info(const QString &message, std::optional<QString> error = {}, std::optional<QString> stack = {});
    void warning(const QString &message, std::optional<QString> error = {}, std::optional<QString> stack = {});
    void error(const QString &message, std::optional<QString> error = {}, std::optional<QString> stack = {});
    void log(LogLevel level, const QString &message, std::optional<QString> error = {},
             std::optional<QString> stack = {});
    void add(LogRecord record);

    std::vector<LogRecord> history() const;
    void clearHistory();
    int capacity() const { return capacity_; }

    // Called for every new record (on the logging thread); for live log views.
    using Listener = std::function<void(const LogRecord &)>;
    void setListener(Listener listener);

private:
    const int capacity_;
    mutable std::mutex mutex_;
    std::deque<LogRecord> records_;
    Listener listener_;
};

// "[" ISO-8601 local time "] " "LogLevel.<level>" ": " message, then the error on its
// own line after two blanks and the stack trace on its own line; blocks joined by "\n".
QString exportLogText(const std::vector<LogRecord> &records);
QString formatLogRecord(const LogRecord &record);
// ISO-8601 local time as the export writes it: milliseconds, microseconds only when not 0.
QString isoLocalTime(const QDateTime &time, int microsecond);

}  // namespace nimbra
