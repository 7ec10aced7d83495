/*
 * Replaces remote rule-set entries with local files under base/rule-set. A file is fetched only
 * when its cached copy is missing or older than the entry's update interval. Each download is
 * checked on a worker thread in the entry's declared format, then written atomically. On any
 * failure an existing file is reused. Entries are handled one after another, so downloads run
 * sequentially and the output keeps the input order.
 */
#include "features/vpn_config/remote_rule_sets.h"

#include "core/async/clock.h"
#include "core/async/workers.h"
#include "domain/error.h"
#include "core/utils/base_directory.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "features/srs_files/rule_set_check.h"
#include "features/vpn_config/vpn_config_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace nimbra {

RemoteRuleSets::RemoteRuleSets(std::shared_ptr<Logger> logger, std::shared_ptr<const Clock> clock,
                               SubscriptionHttpClient::Options http, QStringList schemes)
    : logger_(std::move(logger)), clock_(std::move(clock)), http_(http), schemes_(std::move(schemes)) {
    // Responses are capped at kMaxBytes even when the given options allow more; a smaller limit
    // passed by the caller stays.
    http_.maxBodyBytes = std::min(http_.maxBodyBytes, kMaxBytes);
}

QCoro::Task<Json> RemoteRuleSets::resolve(Json entries, QString base) {
    // Member copies live in the coroutine frame, so the loop never reads the object's members
    // while suspended across downloads.
    auto logger = logger_;
    auto clock = clock_;
    const SubscriptionHttpClient::Options http = http_;
    const QStringList schemes = schemes_;
    // Refused for an empty base: the files would land at the root of the file system.
    const QString directory = pathUnderBase(base, QStringLiteral("rule-set"));
    QDir().mkpath(directory);

    Json result = Json::array();
    for (const auto &entry : entries) {
        // Entries whose type is not remote, including those with no type at all, pass through
        // unchanged.
        if (jsonString(entry, "type") != QStringLiteral("remote")) {
            result.push_back(entry);
            continue;
        }
        const auto tag = jsonString(entry, "tag");
        const auto url = jsonString(entry, "url");
        // The tag names a file: it must not leave the download folder.
        if (!tag || !url || tag->isEmpty() || tag->contains(QLatin1Char('/')) || tag->contains(QLatin1Char('\\')) ||
            tag->contains(QLatin1String(".."))) {
            // Dropped without any log entry, unlike the scheme refusal below.
            continue;
        }
        const QString scheme = QUrl(*url).scheme().toLower();
        if (!schemes.contains(scheme)) {
            logger->warning(QStringLiteral("Refused rule-set %1: only https addresses are fetched (%2)")
                                .arg(*tag, scheme.isEmpty() ? QStringLiteral("no scheme") : scheme));
            continue;
        }
        const QString file = directory + QLatin1Char('/') + *tag + QStringLiteral(".srs");
        const QFileInfo info(file);
        const qint64 intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      parseUpdateInterval(jsonString(entry, "update_interval")))
                                      .count();
        const QString format = jsonString(entry, "format").value_or(QStringLiteral("binary"));
        // Example: update_interval "12h" allows 43,200,000 ms, so a file modified 13 hours ago is
        // refetched. A timestamp in the future gives a negative age and counts as fresh.
        bool usable = info.exists() && clock->nowMs() - info.lastModified().toMSecsSinceEpoch() <= intervalMs;
        if (!usable) {
            bool refused = false;
            try {
                const HttpResponse response = co_await SubscriptionHttpClient(http).get(QUrl(*url));
                // Read as the core would read it before it replaces anything: a file the
                // core cannot read would refuse the whole start, so the last good copy stays.
                const QByteArray body = response.body;
                const QString name = info.fileName();
                // Any format other than source, unknown ones included, is checked as binary.
                const RuleSetFormat kind = format == QLatin1String("source") ? RuleSetFormat::source : RuleSetFormat::binary;
                auto checking = runInWorker([name, body, kind] { checkRuleSetFile(name, body, kind); });
                // refused is true only while the check runs, so the catch can tell a rejected body
                // from a failed transfer or write.
                refused = true;
                co_await std::move(checking);
                refused = false;
                // Written through a temporary file and a rename: a broken transfer never
                // leaves a truncated file that a later start would take as a cache.
                QSaveFile out(file);
                if (!out.open(QIODevice::WriteOnly) || out.write(body) != body.size() || !out.commit()) {
                    throw Error(QStringLiteral("Unable to write %1: %2").arg(file, out.errorString()));
                }
                logger->info(QStringLiteral("Downloaded rule-set %1 → %2").arg(*tag, file));
                usable = true;
            } catch (const std::exception &) {
                // UUIDs in the error text are masked before it reaches the log.
                const QString cause = maskUuids(describeException(std::current_exception()));
                logger->warning((refused ? QStringLiteral("Refused rule-set %1: %2") : QStringLiteral("Failed to download rule-set %1: %2"))
                                    .arg(*tag, cause));
                // A file left from an earlier run keeps the entry usable, however old it is.
                if (QFileInfo::exists(file)) {
                    logger->info(QStringLiteral("Using stale cache for rule-set ") + *tag);
                    usable = true;
                }
            }
        }
        if (!usable) continue;
        // The path is written relative to base when the file lies under it, and the declared
        // format is carried over as given.
        result.push_back(Json{{"type", "local"},
                              {"tag", toUtf8(*tag)},
                              {"format", toUtf8(format)},
                              {"path", toUtf8(singboxPath(base, file))}});
    }
    co_return result;
}

}  // namespace nimbra
