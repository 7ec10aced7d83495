#include "core/logger/log_masking.h"
#include "core/logger/logger.h"

#include <gtest/gtest.h>

using namespace nimbra;

namespace {
LogRecord record(std::optional<LogLevel> level, QString message, int micro = 0) {
    LogRecord r;
    r.time = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::LocalTime);
    r.microsecond = micro;
    r.level = level;
    r.message = std::move(message);
    return r;
}
}  // namespace

TEST(LoggerExport, FormatsEveryRecordShape) {
    auto plain = record(LogLevel::info, QStringLiteral("hello"));
    auto withMicros = record(LogLevel::warning, QStringLiteral("slow"), 5);
    auto withError = record(LogLevel::error, QStringLiteral("failed"));
    withError.error = QStringLiteral("Error: boom");
    withError.stackTrace = QStringLiteral("#0 main\n#1 start");
    auto untitled = record(std::nullopt, QString());
    untitled.title = QStringLiteral("HTTP");

    EXPECT_EQ(exportLogText({plain, withMicros, withError, untitled}),
              QStringLiteral("[2026-03-04T05:06:07.089] LogLevel.info: hello\n"
                             "[2026-03-04T05:06:07.089005] LogLevel.warning: slow\n"
                             "[2026-03-04T05:06:07.089] LogLevel.error: failed\n"
                             "  Error: boom\n"
                             "#0 main\n#1 start\n"
                             "[2026-03-04T05:06:07.089] HTTP: "));
    EXPECT_EQ(exportLogText({}), QString());
}

TEST(Logger, KeepsOnlyTheNewestRecordsUpToItsCapacity) {
    Logger logger;
    for (int i = 0; i < 3005; ++i) logger.debug(QString::number(i));
    const auto history = logger.history();
    ASSERT_EQ(history.size(), 3000u);
    EXPECT_EQ(history.front().message, QStringLiteral("5"));
    EXPECT_EQ(history.back().message, QStringLiteral("3004"));
    EXPECT_EQ(history.back().level, LogLevel::debug);
}

TEST(LogMasking, HidesCredentialsButKeepsWhereTheyPointTo) {
    EXPECT_EQ(maskUrl(QStringLiteral("https://sub.example.com:8443/api/sub/AbCdEf123?token=x")),
              QStringLiteral("https://sub.example.com:8443/***"));
    EXPECT_EQ(maskUrl(QStringLiteral("vless://user-id@1.2.3.4:443?type=ws#name")),
              QStringLiteral("vless://***@1.2.3.4:443/***"));
    EXPECT_EQ(maskUrl(QStringLiteral("https://example.com")), QStringLiteral("https://example.com"));
    EXPECT_EQ(maskSecret(QStringLiteral("0123456789")), QStringLiteral("01***89"));
    EXPECT_EQ(maskSecret(QStringLiteral("short")), QStringLiteral("***"));
    EXPECT_EQ(maskUuids(QStringLiteral("id=123e4567-e89b-12d3-a456-426614174000;")),
              QStringLiteral("id=123e****-****;"));
}
